// The open chat's list of messages: how fetched pages, events and the user's own sends combine.
import type { Message } from './types';

const LOCAL_PREFIX = 'optimistic-';

/** The provisional copy of a text the user sent, shown until the stored message replaces it. */
export function optimisticMessage(chatJid: string, text: string, replyTo: string | undefined, nowMs: number = Date.now()): Message {
  return {
    id: `${LOCAL_PREFIX}${nowMs}`,
    chat_jid: chatJid,
    sender: 'me',
    content: text,
    type: 'text',
    timestamp: Math.floor(nowMs / 1000),
    from_me: true,
    is_read: false,
    delivery_status: 'sent',
    is_starred: false,
    ...(replyTo ? { reply_to: replyTo } : {}),
  };
}

/** A provisional copy that exists only on this page: the backend knows nothing of its id. */
export function isLocalMessage(msg: Pick<Message, 'id'>): boolean {
  return msg.id.startsWith(LOCAL_PREFIX);
}

/** Merges an incoming message: appended when new, replaced when its id is already held. */
export function mergeIncoming(messages: Message[], msg: Message): Message[] {
  const i = messages.findIndex((m) => m.id === msg.id);
  if (i < 0) return [...messages, msg];
  const next = [...messages];
  next[i] = msg;
  return next;
}

/** Sets the delivery status of one held message. */
export function withStatus(messages: Message[], id: string, status: string): Message[] {
  return messages.map((m) => (m.id === id ? { ...m, delivery_status: status } : m));
}

export function searchMessages(messages: Message[], query: string): Message[] {
  const q = query.toLowerCase();
  if (!q) return [];
  return messages.filter((m) => (m.content ?? '').toLowerCase().includes(q));
}
