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

/** Whether `local` is the provisional copy of the own stored message `msg`: a send not yet settled, same text. */
function standsFor(local: Message, msg: Message): boolean {
  return (
    isLocalMessage(local) &&
    local.delivery_status !== 'failed' &&
    msg.from_me &&
    msg.type === 'text' &&
    local.content === msg.content &&
    (local.reply_to ?? '') === (msg.reply_to ?? '')
  );
}

/**
 * Merges an incoming message: replaced when its id is already held, else it takes the place of the
 * provisional copy it stands for, else it is appended.
 */
export function mergeIncoming(messages: Message[], msg: Message): Message[] {
  let i = messages.findIndex((m) => m.id === msg.id);
  if (i < 0) i = messages.findIndex((m) => standsFor(m, msg));
  if (i < 0) return [...messages, msg];
  const next = [...messages];
  next[i] = msg;
  return next;
}

/** A held message changed by an edit, a reaction or a revocation; one not held is left out. */
export function replaceHeld(messages: Message[], msg: Message): Message[] {
  const i = messages.findIndex((m) => m.id === msg.id);
  if (i < 0) return messages;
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

// Delivery states move only forward along these ranks ("failed" only from "pending").
const statusRank: Record<string, number> = { pending: 0, failed: 0, sent: 1, delivered: 2, read: 3, played: 4 };
const rank = (status: string) => statusRank[status] ?? -1;

function currentStatus(msg: Message): string {
  if (msg.delivery_status) return msg.delivery_status;
  if (msg.is_read) return 'read';
  return msg.from_me ? 'sent' : 'received';
}

/** The delivery state a receipt of this type records; null for types that record none. */
export function receiptStatus(type: string): string | null {
  switch (type) {
    case '':
      return 'delivered';
    case 'read':
    case 'read-self':
      return 'read';
    case 'played':
    case 'played-self':
      return 'played';
    default:
      return null;
  }
}

/** The message moved forward to `status`; the same object when that would not move it forward. */
export function advanceStatus(msg: Message, status: string): Message {
  const current = currentStatus(msg);
  const forward = status === 'failed' ? current === 'pending' : rank(status) > rank(current);
  if (!forward) return msg;
  const read = status === 'read' || status === 'played';
  return { ...msg, delivery_status: status, ...(read ? { is_read: true } : {}) };
}

/** The held messages with a receipt applied to those it names; the same list when none moved. */
export function applyReceipt(messages: Message[], ids: string[], status: string): Message[] {
  const named = new Set(ids);
  let changed = false;
  const next = messages.map((m) => {
    if (!named.has(m.id)) return m;
    const moved = advanceStatus(m, status);
    if (moved !== m) changed = true;
    return moved;
  });
  return changed ? next : messages;
}

/** How many held messages the backend knows, which is the offset of the next older page. */
export function storedCount(messages: Message[]): number {
  return messages.reduce((n, m) => (isLocalMessage(m) ? n : n + 1), 0);
}

/**
 * Merges the newest messages as fetched into the held ones: fetched copies replace held ones by id
 * (never moving a delivery state back, as an answer may predate a receipt already applied), new
 * ones are added in time order, older pages stay, and the local copy `dropLocal` goes away.
 */
export function mergeNewest(held: Message[], fetched: Message[], dropLocal?: string): Message[] {
  const fresh = new Map(fetched.map((m) => [m.id, m]));
  const kept: Message[] = [];
  for (const m of held) {
    const f = fresh.get(m.id);
    if (!f) {
      kept.push(m);
      continue;
    }
    kept.push(m.delivery_status ? advanceStatus(f, m.delivery_status) : f);
    fresh.delete(m.id);
  }
  // A new own message retires the provisional copy it stands for, oldest first.
  for (const f of fresh.values()) {
    const i = kept.findIndex((m) => standsFor(m, f));
    if (i >= 0) kept.splice(i, 1);
  }
  const rest = kept.filter((m) => m.id !== dropLocal);
  // Array.prototype.sort is stable: equal times keep the held order, then the fetched one.
  return [...rest, ...fresh.values()].sort((a, b) => a.timestamp - b.timestamp);
}

/** An older page put in front of the held messages, without the ones already held. */
export function prependOlder(held: Message[], older: Message[]): Message[] {
  const ids = new Set(held.map((m) => m.id));
  return [...older.filter((m) => !ids.has(m.id)), ...held];
}
