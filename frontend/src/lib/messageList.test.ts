// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { Message } from './types';
import { isLocalMessage, mergeIncoming, optimisticMessage, searchMessages } from './messageList';

const JID = '5511999998888@s.whatsapp.net';
const msg = (id: string, extra: Partial<Message> = {}): Message => ({
  id, chat_jid: JID, sender: JID, content: 'texto ' + id, type: 'text', timestamp: 1_765_000_000,
  from_me: false, is_read: true, is_starred: false, ...extra,
});

describe('message list', () => {
  it('builds the optimistic message, which is local to the page', () => {
    const local = optimisticMessage(JID, 'oi', 'q1', 1_700_000_000_123);
    expect(local).toEqual({
      id: 'optimistic-1700000000123', chat_jid: JID, sender: 'me', content: 'oi', type: 'text', timestamp: 1_700_000_000,
      from_me: true, is_read: false, delivery_status: 'sent', is_starred: false, reply_to: 'q1',
    });
    expect(optimisticMessage(JID, 'oi', undefined, 1000)).not.toHaveProperty('reply_to');
    expect(isLocalMessage(local)).toBe(true);
    expect(isLocalMessage(msg('3EB0C7'))).toBe(false);
  });

  it('merges by id and searches ignoring case', () => {
    const list = [msg('a'), msg('b', { content: 'Bom DIA' })];
    expect(mergeIncoming(list, msg('a', { content: 'x' })).map((m) => m.content)).toEqual(['x', 'Bom DIA']);
    expect(mergeIncoming(list, msg('z'))).toHaveLength(3);
    expect(searchMessages(list, 'bom dia').map((m) => m.id)).toEqual(['b']);
    expect(searchMessages(list, '')).toEqual([]);
  });
});
