import { cleanup, configure, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../lib/backend', async () => (await import('../lib/testing')).backendModule);
import { fake } from '../lib/testing';
import type { Chat, Message } from '../lib/types';
import { ChatArea } from './ChatArea';

// Deadlines that only bound a hang: rendering pages of messages is slow on a busy machine.
configure({ asyncUtilTimeout: 10_000 });
vi.setConfig({ testTimeout: 30_000 });

const JID = '5511999998888@s.whatsapp.net';
const chat: Chat = {
  jid: JID, name: 'Ana', unread_count: 0, is_group: false, is_pinned: false, is_archived: false, is_muted: false, timestamp: 0,
};
const msg = (n: number): Message => ({
  id: 'm' + n, chat_jid: JID, sender: JID, content: 'n' + n, type: 'text', timestamp: 1_765_000_000 + n,
  from_me: false, is_read: true, is_starred: false,
});
let all: Message[] = [];
function pageOf(limit: number, offset: number) {
  const end = Math.max(0, all.length - offset);
  const messages = all.slice(Math.max(0, end - limit), end);
  return { messages, has_more: messages.length === limit };
}
const rowIds = () => [...document.querySelectorAll('[id^="msg-"]')].map((e) => e.id.slice(4));
const highlighted = () => [...document.querySelectorAll('.msg-row.highlight')].map((e) => e.id.slice(4));

let scrolledTo: string[] = [];
beforeEach(() => {
  fake.reset();
  all = Array.from({ length: 300 }, (_, i) => msg(i + 1));
  fake.answer = (m, args) => (m.endsWith('.GetMessages') ? pageOf(args[1] as number, args[2] as number) : undefined);
  scrolledTo = [];
  Element.prototype.scrollIntoView = function (this: Element) {
    scrolledTo.push(this.id.slice(4));
  };
});
afterEach(cleanup);

describe('ChatArea opened at a message', () => {
  const cases: { name: string; target: string; pages: unknown[][]; held: number }[] = [
    { name: 'in the first page', target: 'm280', pages: [[JID, 50, 0]], held: 50 },
    { name: 'further back', target: 'm40', pages: [[JID, 50, 0], [JID, 200, 50], [JID, 200, 250]], held: 300 },
    { name: 'one older page back', target: 'm200', pages: [[JID, 50, 0], [JID, 200, 50]], held: 250 },
  ];
  it.each(cases)('pages up to it, scrolls to it and highlights it: $name', async ({ target, pages, held }) => {
    render(<ChatArea chat={chat} focus={{ id: target, seq: 1 }} onClose={() => {}} onToggleGroupInfo={() => {}} />);
    await waitFor(() => expect(highlighted()).toEqual([target]));
    expect(scrolledTo).toContain(target);
    expect(fake.argsOf('GetMessages')).toEqual(pages);
    expect(rowIds()).toHaveLength(held);
    expect(rowIds().at(-1)).toBe('m300');
  });

  it('says nothing is there for a message the chat no longer has', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(<ChatArea chat={chat} focus={{ id: 'gone', seq: 1 }} onClose={() => {}} onToggleGroupInfo={() => {}} />);
    await waitFor(() => expect(log).toHaveBeenCalledWith('[ChatArea] message to show not found:', 'gone'));
    expect(rowIds()).toHaveLength(300);
    expect(highlighted()).toEqual([]);
    log.mockRestore();
  });
});
