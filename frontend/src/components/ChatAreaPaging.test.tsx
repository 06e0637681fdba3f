import { act, cleanup, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../lib/backend', async () => (await import('../lib/testing')).backendModule);
import { fake } from '../lib/testing';
import type { Chat, Message } from '../lib/types';
import { ChatArea } from './ChatArea';

const JID = '5511999998888@s.whatsapp.net';
const chat: Chat = {
  jid: JID, name: 'Ana', unread_count: 0, is_group: false, is_pinned: false, is_archived: false, is_muted: false, timestamp: 0,
};
const msg = (n: number): Message => ({
  id: 'm' + n, chat_jid: JID, sender: JID, content: 'n' + n, type: 'text', timestamp: 1_765_000_000 + n,
  from_me: false, is_read: true, is_starred: false,
});
// 120 messages, served the way the backend pages them: oldest first, offset from the newest end.
const all = Array.from({ length: 120 }, (_, i) => msg(i + 1));
function pageOf(limit: number, offset: number) {
  const end = Math.max(0, all.length - offset);
  const messages = all.slice(Math.max(0, end - limit), end);
  return { messages, has_more: messages.length === limit };
}

let observed: ((entries: { isIntersecting: boolean }[]) => void)[] = [];
class FakeObserver {
  constructor(private cb: (entries: { isIntersecting: boolean }[]) => void) {}
  observe() {
    observed.push(this.cb);
  }
  disconnect() {
    observed = observed.filter((c) => c !== this.cb);
  }
}

const rowIds = () => [...document.querySelectorAll('[id^="msg-"]')].map((e) => e.id.slice(4));
const reachTop = () => act(() => observed.forEach((cb) => cb([{ isIntersecting: true }])));

let hold: Promise<void> | null = null;
beforeEach(() => {
  fake.reset();
  observed = [];
  hold = null;
  vi.stubGlobal('IntersectionObserver', FakeObserver);
  fake.answer = (m, args) => {
    if (!m.endsWith('.GetMessages')) return undefined;
    const page = pageOf(args[1] as number, args[2] as number);
    return hold ? hold.then(() => page) : page;
  };
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('ChatArea paging', () => {
  it('loads older pages in front until there are no more', async () => {
    render(<ChatArea chat={chat} onClose={() => {}} onToggleGroupInfo={() => {}} />);
    await waitFor(() => expect(rowIds()).toHaveLength(50));
    expect(rowIds()[0]).toBe('m71');

    let release: () => void = () => {};
    hold = new Promise((r) => (release = r));
    reachTop();
    reachTop();
    expect(fake.argsOf('GetMessages')).toEqual([[JID, 50, 0], [JID, 50, 50]]);
    await act(async () => release());
    await waitFor(() => expect(rowIds()).toHaveLength(100));
    expect(rowIds()[0]).toBe('m21');
    expect(rowIds().at(-1)).toBe('m120');

    hold = null;
    reachTop();
    await waitFor(() => expect(rowIds()).toHaveLength(120));
    expect(fake.argsOf('GetMessages').at(-1)).toEqual([JID, 50, 100]);
    reachTop();
    expect(fake.argsOf('GetMessages')).toHaveLength(3);
  });
});
