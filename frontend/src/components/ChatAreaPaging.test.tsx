import { act, cleanup, configure, fireEvent, render, screen, waitFor } from '@testing-library/react';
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
// Even messages are the account's own, sent and not yet delivered.
const msg = (n: number): Message => ({
  id: 'm' + n, chat_jid: JID, sender: JID, content: 'n' + n, type: 'text', timestamp: 1_765_000_000 + n,
  from_me: n % 2 === 0, is_read: n % 2 === 1, is_starred: false, ...(n % 2 === 0 ? { delivery_status: 'sent' } : {}),
});
// The stored messages, served the way the backend pages them: oldest first, offset from the newest end.
let all: Message[] = [];
function pageOf(limit: number, offset: number) {
  const end = Math.max(0, all.length - offset);
  const messages = all.slice(Math.max(0, end - limit), end);
  return { messages, has_more: messages.length === limit };
}

// Like a browser's observer: reports the current state once when it starts observing (later than
// the call), then only changes, which the tests send with reachTop.
let observed: ((entries: { isIntersecting: boolean }[]) => void)[] = [];
let markerVisible = false;
class FakeObserver {
  constructor(private cb: (entries: { isIntersecting: boolean }[]) => void) {}
  observe() {
    observed.push(this.cb);
    setTimeout(() => {
      if (observed.includes(this.cb)) act(() => this.cb([{ isIntersecting: markerVisible }]));
    });
  }
  disconnect() {
    observed = observed.filter((c) => c !== this.cb);
  }
}

const tick = (id: string) => document.querySelector(`#msg-${id} [data-tick]`)?.getAttribute('data-tick');
const receipt = (ids: string[], type: string) =>
  act(() => fake.emit('wa:receipt', { instance: 'default', payload: { chat: JID, ids, type, actor_jid: 'x@s.whatsapp.net', timestamp: 1 } }));
const rowIds = () => [...document.querySelectorAll('[id^="msg-"]')].map((e) => e.id.slice(4));
const reachTop = () => act(() => observed.forEach((cb) => cb([{ isIntersecting: true }])));

let hold: Promise<void> | null = null;
beforeEach(() => {
  fake.reset();
  observed = [];
  hold = null;
  markerVisible = false;
  all = Array.from({ length: 120 }, (_, i) => msg(i + 1));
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

describe('ChatArea paging while the top stays in view', () => {
  it('keeps loading older pages while the marker stays visible, until a short page', async () => {
    markerVisible = true;
    render(<ChatArea chat={chat} onClose={() => {}} onToggleGroupInfo={() => {}} />);
    await waitFor(() => expect(rowIds()).toHaveLength(120));
    expect(rowIds()[0]).toBe('m1');
    expect(fake.argsOf('GetMessages').map((a) => a[2])).toEqual([0, 50, 100]);
    reachTop();
    expect(fake.argsOf('GetMessages')).toHaveLength(3);
  });

  it('stops when a page brings nothing new, even if the backend says there is more', async () => {
    markerVisible = true;
    fake.answer = () => ({ ...pageOf(50, 0), has_more: true });
    render(<ChatArea chat={chat} onClose={() => {}} onToggleGroupInfo={() => {}} />);
    await waitFor(() => expect(fake.argsOf('GetMessages')).toHaveLength(2));
    await waitFor(() => expect(document.querySelector('.spinner')).toBeNull());
    // The observer started again after that page reports in the next task.
    await act(() => new Promise((r) => setTimeout(r)));
    reachTop();
    expect(fake.argsOf('GetMessages')).toHaveLength(2);
    expect(rowIds()).toHaveLength(50);
  });

  it('loads nothing older while the marker is out of view', async () => {
    render(<ChatArea chat={chat} onClose={() => {}} onToggleGroupInfo={() => {}} />);
    await waitFor(() => expect(rowIds()).toHaveLength(50));
    // The observer started with the first page reports in the next task.
    await act(() => new Promise((r) => setTimeout(r)));
    expect(fake.argsOf('GetMessages')).toHaveLength(1);
  });

  it('counts only stored messages in the next page\'s offset, not a text that failed to go out', async () => {
    const answer = fake.answer;
    fake.answer = (m, args) => {
      if (m.endsWith('.SendText')) throw new Error('send text: not connected');
      return answer(m, args);
    };
    render(<ChatArea chat={chat} onClose={() => {}} onToggleGroupInfo={() => {}} />);
    await waitFor(() => expect(rowIds()).toHaveLength(50));
    const box = screen.getByRole('textbox', { name: 'Mensagem' });
    fireEvent.change(box, { target: { value: 'não vai' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await screen.findByRole('button', { name: 'Tentar novamente' });
    reachTop();
    await waitFor(() => expect(rowIds()).toHaveLength(101));
    expect(fake.argsOf('GetMessages').at(-1)).toEqual([JID, 50, 50]);
  });
});

async function openWithTwoPages(c: Chat = chat) {
  render(<ChatArea chat={c} onClose={() => {}} onToggleGroupInfo={() => {}} />);
  await waitFor(() => expect(rowIds()).toHaveLength(50));
  reachTop();
  await waitFor(() => expect(rowIds()).toHaveLength(100));
}

describe('ChatArea receipts keep the older pages', () => {
  it('moves the ticks in place in a chat with one person', async () => {
    await openWithTwoPages();
    receipt(['m30', 'm110'], '');
    expect([tick('m30'), tick('m110'), tick('m112')]).toEqual(['delivered', 'delivered', 'sent']);
    receipt(['m30'], 'read');
    expect(tick('m30')).toBe('read');
    expect(rowIds()).toHaveLength(100);
    expect(fake.argsOf('GetMessages')).toHaveLength(2);
  });

  it('takes a group message\'s state from the backend, which sums up the members, back to the oldest one named', async () => {
    const group: Chat = { ...chat, jid: JID, is_group: true };
    await openWithTwoPages(group);
    // One member of several read it: the stored state is only "delivered".
    all = all.map((m) => (m.id === 'm30' ? { ...m, delivery_status: 'delivered' } : m));
    receipt(['m30'], 'read');
    await waitFor(() => expect(tick('m30')).toBe('delivered'));
    expect(fake.argsOf('GetMessages').at(-1)).toEqual([JID, 91, 0]);
    expect(rowIds()).toHaveLength(100);
    expect(rowIds()[0]).toBe('m21');
  });

  it('asks for the newest messages when a receipt names one not held yet', async () => {
    await openWithTwoPages();
    all = [...all, { ...msg(122), delivery_status: 'delivered' }];
    receipt(['m122'], '');
    await waitFor(() => expect(tick('m122')).toBe('delivered'));
    expect(fake.argsOf('GetMessages').at(-1)).toEqual([JID, 50, 0]);
    expect(rowIds()).toHaveLength(101);
    expect(rowIds()[0]).toBe('m21');
  });
});

describe('ChatArea own sends keep the older pages', () => {
  const stored: Message = { ...msg(122), id: '3EB0SENT', content: 'olá', sender: 'me@s.whatsapp.net' };
  const echo = () => act(() => fake.emit('wa:message', { instance: 'default', payload: stored }));
  const bubblesOf = (text: string) => [...document.querySelectorAll('.msg-text')].filter((e) => e.textContent === text);

  it.each([
    ['after the send returns', false],
    ['while the send is on its way', true],
  ])('shows a sent text once, with its stored id, when its wa:message comes %s', async (_, echoFirst) => {
    let release: () => void = () => {};
    const sent = new Promise<void>((r) => (release = r));
    const answer = fake.answer;
    fake.answer = (m, args) => {
      if (!m.endsWith('.SendText')) return answer(m, args);
      return sent.then(() => {
        all = [...all, stored];
      });
    };
    await openWithTwoPages();
    const box = screen.getByRole('textbox', { name: 'Mensagem' });
    fireEvent.change(box, { target: { value: 'olá' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(rowIds().at(-1)).toMatch(/^optimistic-/));
    if (echoFirst) {
      echo();
      expect(bubblesOf('olá')).toHaveLength(1);
    }
    await act(async () => release());
    await waitFor(() => expect(fake.argsOf('GetMessages')).toHaveLength(3));
    await waitFor(() => expect(rowIds().at(-1)).toBe('3EB0SENT'));
    if (!echoFirst) echo();
    expect(bubblesOf('olá')).toHaveLength(1);
    expect(rowIds()).toHaveLength(101);
    expect(rowIds()[0]).toBe('m21');
    expect(fake.argsOf('GetMessages').at(-1)).toEqual([JID, 50, 0]);
  });
});
