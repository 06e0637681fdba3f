// Records exchanged with the backend, by their JSON keys.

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

export interface MessageReaction {
  emoji: string;
  sender: string;
  timestamp: number;
}

export interface Message {
  id: string;
  chat_jid: string;
  sender: string;
  sender_name?: string;
  content: string;
  type: string;
  timestamp: number;
  from_me: boolean;
  is_read: boolean;
  delivery_status?: string;
  is_starred: boolean;
  is_edited?: boolean;
  is_forwarded?: boolean;
  reply_to?: string;
  media_url?: string;
  media_mime?: string;
  media_size?: number;
  media_sha256?: string;
  media_file_name?: string;
  media_transfer_status?: string;
  ptt?: boolean;
  caption?: string;
  latitude?: number;
  longitude?: number;
  reactions?: MessageReaction[];
  poll_question?: string;
  poll_options?: string[];
}

export interface Chat {
  jid: string;
  name: string;
  phone?: string;
  last_message?: Message;
  unread_count: number;
  is_group: boolean;
  is_pinned: boolean;
  is_archived: boolean;
  is_muted: boolean;
  avatar?: string;
  timestamp: number;
}

export interface PaginatedMessages {
  messages: Message[] | null;
  has_more: boolean;
}

export interface MessageActivity {
  chat_jid: string;
  message_id: string;
  activity: string;
  actor_jid?: string;
  timestamp: number;
  source: string;
  /** "edited": the text that edit replaced. */
  content?: string;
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

export interface StatusEntry {
  id: string;
  type: string;
  content: string;
  media_url?: string;
  timestamp: number;
  background_color?: string;
}

export interface StatusContact {
  jid: string;
  name: string;
  avatar?: string;
  statuses: StatusEntry[] | null;
}

export interface Tag {
  id: number;
  name: string;
  color: string;
  contact_count?: number;
  created_at?: string;
}

export interface ManagedContact {
  id: number;
  phone: string;
  jid?: string;
  name: string;
  email?: string;
  company?: string;
  notes?: string;
  city?: string;
  state?: string;
  country: string;
  source: string;
  is_valid_phone: boolean;
  is_valid_email?: boolean;
  opt_in_whatsapp: boolean;
  opt_in_email: boolean;
  opt_in_sms: boolean;
  opt_in_date?: string;
  opt_out_date?: string;
  rfm_recency?: number;
  rfm_frequency?: number;
  rfm_engagement?: number;
  rfm_segment?: string;
  last_interaction_at?: string;
  created_at: string;
  updated_at: string;
  tags?: Tag[];
}

export interface ContactList {
  id: number;
  name: string;
  description?: string;
  type: string;
  filters_json?: string;
  contact_count?: number;
  created_at: string;
  updated_at: string;
}

export interface Interaction {
  id: number;
  contact_id: number;
  channel: string;
  direction: string;
  type: string;
  content_preview?: string;
  metadata_json?: string;
  created_at: string;
}

export interface PaginatedContacts {
  contacts: ManagedContact[] | null;
  total: number;
  page: number;
  limit: number;
  has_more: boolean;
}

export interface ImportError {
  row: number;
  phone: string;
  reason: string;
}

export interface ImportResult {
  total_rows: number;
  imported: number;
  duplicates: number;
  errors: number;
  error_details: ImportError[] | null;
}

/** Payload of "contacts:import-progress". */
export interface ImportProgress {
  done: number;
  total: number;
}

/** A campaign's pacing and options, as the form sends it. */
export interface BulkConfig {
  delay_base: number;
  delay_jitter: number;
  daily_limit: number;
  window_start: number;
  window_end: number;
  typing_sim: boolean;
  fingerprint: boolean;
  dry_run: boolean;
  retry_max: number;
  retry_backoff: number;
  chars_per_sec: number;
}

export interface BulkRecipient {
  phone: string;
  fields?: Record<string, string>;
}

export interface BulkResult {
  id: number;
  job_id: string;
  phone: string;
  status: string;
  message: string;
  error?: string;
  sent_at?: string;
  attempts: number;
  fields_json?: string;
}

export interface BulkJob {
  id: string;
  status: string;
  template: string;
  config: BulkConfig;
  media_path?: string;
  media_mime?: string;
  media_field?: string;
  current_index: number;
  total: number;
  sent_count: number;
  failed_count: number;
  skipped_count: number;
  error?: string;
  recipients?: BulkResult[];
  created_at: string;
  started_at?: string;
  completed_at?: string;
}

/** Payload of "wa:bulk-progress". */
export interface BulkProgress {
  job_id: string;
  status: string;
  current_index: number;
  total: number;
  sent_count: number;
  failed_count: number;
  skipped_count: number;
  current_phone?: string;
  error?: string;
}
