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
} from '../api/records.gen';

export interface InstanceInfo {
  name: string;
  running: boolean;
  active: boolean;
  epoch: number;
  waStatus: string;
  crmStatus: string;
  crmOrigin?: string;
  crmInstanceId?: number;
  crmInstanceName?: string;
  error?: string;
}

export interface Envelope<T = unknown> {
  instance: string;
  payload: T;
}

export interface ConnectionStatus {
  status: string;
  jid?: string;
  name?: string;
}

export interface GroupParticipant {
  jid: string;
  name: string;
  phone: string;
  is_admin: boolean;
  is_super_admin: boolean;
}

export interface GroupInfo {
  jid: string;
  name: string;
  description?: string;
  avatar?: string;
  participant_count: number;
  created_at: number;
  is_admin: boolean;
  participants?: GroupParticipant[];
}

export interface UserInfo {
  jid: string;
  name: string;
  phone: string;
  avatar?: string;
  status?: string;
  is_business: boolean;
}

export type PrivacySettings = Partial<Record<PrivacyKey, string>>;
export type PrivacyKey = 'last_seen' | 'profile_pic' | 'status' | 'read_receipt' | 'online';

/** Payload of "contacts:import-progress". */
export interface ImportProgress {
  done: number;
  total: number;
}

