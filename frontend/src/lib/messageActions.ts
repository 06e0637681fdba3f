// What the user can do with a message, the same for its hover buttons and its menu.
import { isLocalMessage } from './messageList';
import type { Message } from './types';

export type MessageAction = 'reply' | 'react' | 'forward' | 'copy' | 'data' | 'star' | 'edit' | 'revoke' | 'retry';

/**
 * The actions that work on `msg`, in menu order. A copy not yet stored has no id the backend knows,
 * a deleted message has no content left to act on, and a forward or an edit carries text only.
 */
export function messageActions(msg: Pick<Message, 'id' | 'type' | 'content' | 'from_me'>): MessageAction[] {
  if (isLocalMessage(msg)) return msg.content ? ['copy'] : [];
  if (msg.type === 'revoked') return ['data'];
  const text = msg.type === 'text';
  const out: MessageAction[] = ['reply', 'react'];
  if (text && msg.content) out.push('forward');
  if (msg.content) out.push('copy');
  out.push('data', 'star');
  if (msg.from_me && text) out.push('edit');
  if (msg.from_me) out.push('revoke');
  return out;
}
