// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { Message } from './types';
import {
  advanceStatus, applyReceipt, isLocalMessage, mergeIncoming, mergeNewest, optimisticMessage, receiptStatus, searchMessages,
} from './messageList';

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

  it('lets an own stored text take the place of the provisional copy it stands for, never of a failed one', () => {
    const inFlight = optimisticMessage(JID, 'ok', 'q', 1000);
    const failed = { ...optimisticMessage(JID, 'ok', undefined, 2000), delivery_status: 'failed' };
    const own = (id: string, extra: Partial<Message> = {}) => msg(id, { from_me: true, content: 'ok', timestamp: 5, ...extra });
    const held = [msg('a', { timestamp: 1 }), inFlight, failed];
    expect(mergeIncoming(held, own('s1', { reply_to: 'q' })).map((m) => m.id)).toEqual(['a', 's1', failed.id]);
    expect(mergeIncoming(held, own('s1')).map((m) => m.id)).toEqual(['a', inFlight.id, failed.id, 's1']);
    expect(mergeIncoming(held, msg('s1', { content: 'ok', reply_to: 'q' })).map((m) => m.id)).toHaveLength(4);
    expect(mergeNewest(held, [own('s1', { reply_to: 'q' })]).map((m) => m.id)).toEqual(['a', failed.id, 's1']);
    expect(mergeNewest(held, [], inFlight.id).map((m) => m.id)).toEqual(['a', failed.id]);
  });

  it('merges by id and searches ignoring case', () => {
    const list = [msg('a'), msg('b', { content: 'Bom DIA' })];
    expect(mergeIncoming(list, msg('a', { content: 'x' })).map((m) => m.content)).toEqual(['x', 'Bom DIA']);
    expect(mergeIncoming(list, msg('z'))).toHaveLength(3);
    expect(searchMessages(list, 'bom dia').map((m) => m.id)).toEqual(['b']);
    expect(searchMessages(list, '')).toEqual([]);
  });
});

describe('receipts', () => {
  it.each([
    ['', 'delivered'], ['read', 'read'], ['read-self', 'read'], ['played', 'played'], ['played-self', 'played'],
    ['sender', null], ['retry', null], ['inactive', null],
  ])('receipt type %j records %j', (type, want) => expect(receiptStatus(type)).toBe(want));

  it.each([
    // current status (own message), new status, status after
    ['sent', 'delivered', 'delivered'],
    ['delivered', 'read', 'read'],
    ['read', 'delivered', 'read'],
    ['played', 'read', 'played'],
    ['pending', 'failed', 'failed'],
    ['sent', 'failed', 'sent'],
    ['failed', 'sent', 'sent'],
    ['received', 'read', 'read'],
    ['', 'delivered', 'delivered'],
    ['delivered', 'bogus', 'delivered'],
  ])('%j moved to %j is %j', (from, to, want) => {
    const isRead = from === 'read' || from === 'played';
    const moved = advanceStatus(msg('m', { from_me: true, is_read: isRead, delivery_status: from || undefined }), to);
    expect(moved.delivery_status ?? '').toBe(want);
    expect(moved.is_read).toBe(want === 'read' || want === 'played');
  });

  it('applies a receipt to the named messages only and keeps the list when nothing moved', () => {
    const list = [msg('a', { from_me: true, delivery_status: 'sent' }), msg('b', { from_me: true, delivery_status: 'sent' })];
    const next = applyReceipt(list, ['b', 'zz'], 'read');
    expect(next.map((m) => m.delivery_status)).toEqual(['sent', 'read']);
    expect(next[0]).toBe(list[0]);
    expect(applyReceipt(next, ['b'], 'delivered')).toBe(next);
  });

  it('keeps a state a receipt already moved when an older answer brings the message back', () => {
    const held = [msg('a'), msg('b', { from_me: true, delivery_status: 'read', is_read: true })];
    const fetched = [msg('b', { from_me: true, delivery_status: 'sent', is_read: false, content: 'editada' })];
    const merged = mergeNewest(held, fetched);
    expect(merged.map((m) => [m.id, m.delivery_status, m.content])).toEqual([['a', undefined, 'texto a'], ['b', 'read', 'editada']]);
  });
});
