// Fixed labels of message types, delivery states and activities.
import type { Message } from './types';

const typeLabels: Record<string, [string, string]> = {
  image: ['📷', 'Foto'],
  video: ['🎬', 'Vídeo'],
  audio: ['🎵', 'Áudio'],
  document: ['📄', 'Documento'],
  file: ['📄', 'Documento'],
  sticker: ['🏷️', 'Sticker'],
  location: ['📍', 'Localização'],
  contact: ['👤', 'Contato'],
  poll: ['📊', 'Enquete'],
};

/** Preview line of a chat-list row. */
export function chatListPreview(last: Pick<Message, 'type' | 'content'> | undefined | null): string {
  if (!last) return 'Sem mensagens';
  if (last.type === 'text' || last.type === 'revoked') return last.content;
  const label = typeLabels[last.type];
  return label ? `${label[0]} ${label[1]}` : last.type;
}

/** Text quoted above a reply. Contacts, polls and other kinds quote their content. */
export function replyPreview(msg: Pick<Message, 'type' | 'content'>): string {
  if (msg.type === 'contact' || msg.type === 'poll') return msg.content;
  const label = typeLabels[msg.type];
  return label ? `${label[0]} ${label[1]}` : msg.content;
}

export type TickState = 'pending' | 'sent' | 'delivered' | 'read' | 'played' | 'failed';

export const tickLabels: Record<TickState, string> = {
  pending: 'Pendente',
  sent: 'Enviada',
  delivered: 'Entregue',
  read: 'Lida',
  played: 'Reproduzida',
  failed: 'Falha no envio',
};

export function tickState(msg: Pick<Message, 'delivery_status' | 'is_read'>): TickState {
  const s = msg.delivery_status;
  if (!s) return msg.is_read ? 'read' : 'sent';
  return s in tickLabels ? (s as TickState) : 'sent';
}

const activityLabels: Record<string, string> = {
  sent: 'Enviada',
  received: 'Recebida',
  delivered: 'Entregue',
  read: 'Lida',
  played: 'Reproduzida',
  failed: 'Falha no envio',
  edited: 'Editada',
  revoked: 'Apagada',
};

export function activityLabel(activity: string): string {
  return activityLabels[activity] ?? activity;
}

/** One tick for sent and received, two for the rest. */
export function activityTicks(activity: string): 1 | 2 {
  return activity === 'sent' || activity === 'received' ? 1 : 2;
}

export const quickReactions = ['👍', '❤️', '😂', '😮', '😢', '🙏'];

export const statusColors = [
  '#128C7E', '#075E54', '#25D366', '#34B7F1', '#ECE5DD', '#F44336',
  '#E91E63', '#9C27B0', '#673AB7', '#3F51B5', '#FF9800', '#795548',
];

export type MediaState = 'failed' | 'pending' | 'ready' | 'none';

export function mediaState(msg: Pick<Message, 'media_transfer_status' | 'media_url'>): MediaState {
  if (msg.media_transfer_status === 'failed') return 'failed';
  if (msg.media_transfer_status === 'pending' && !msg.media_url) return 'pending';
  if (msg.media_url) return 'ready';
  return 'none';
}

/** Reaction chips: one per distinct emoji, in first-seen order. */
export function reactionChips(reactions: Message['reactions']): { emoji: string; count: number }[] {
  const out: { emoji: string; count: number }[] = [];
  for (const r of reactions ?? []) {
    const chip = out.find((c) => c.emoji === r.emoji);
    if (chip) chip.count++;
    else out.push({ emoji: r.emoji, count: 1 });
  }
  return out;
}

/** Messages shown in a conversation: no system or reaction rows, no empty texts. */
export function isDisplayed(msg: Pick<Message, 'type' | 'content'>): boolean {
  if (msg.type === 'system' || msg.type === 'reaction') return false;
  return !(msg.type === 'text' && !msg.content);
}
