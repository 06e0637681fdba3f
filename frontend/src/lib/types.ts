// Records exchanged with the backend, by their JSON keys. Those the program describes in its field
// tables come from records.gen.ts, printed from the same tables (tools/records_ts.cpp).
export type {
  MessageReaction,
  Message,
  Chat,
  PaginatedMessages,
  MessageActivity,
  StatusEntry,
  StatusContact,
  Tag,
  ManagedContact,
  ContactList,
  Interaction,
  PaginatedContacts,
  ImportError,
  ImportResult,
  BulkConfig,
  BulkRecipient,
  BulkResult,
  BulkJob,
  BulkProgress,
  ConnectionStatus,
  GroupParticipant,
  GroupInfo,
  UserInfo,
  PrivacySettings,
  InstanceInfo,
  Envelope,
} from '../api/records.gen';
import type { PrivacySettings } from '../api/records.gen';

export type PrivacyKey = keyof PrivacySettings;

/** Payload of "contacts:import-progress". */
export interface ImportProgress {
  done: number;
  total: number;
}

