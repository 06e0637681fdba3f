import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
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
const at = (y: number, mo: number, d: number, h = 12) => Math.floor(new Date(y, mo, d, h).getTime() / 1000);
const msg = (id: string, extra: Partial<Message> = {}): Message => ({
  id, chat_jid: JID, sender: JID, content: 'texto ' + id, type: 'text', timestamp: at(2026, 11, 14),
  from_me: false, is_read: true, is_starred: false, ...extra,
});

let page: Message[] = [];
const rowIds = () => [...document.querySelectorAll('[id^="msg-"]')].map((e) => e.id);

beforeEach(() => {
  fake.reset();
  page = [
    msg('a', { timestamp: at(2026, 11, 14, 9) }),
    msg('sys', { type: 'system' }),
    msg('empty', { content: '' }),
    msg('r', { type: 'reaction', content: '👍' }),
    msg('b', { timestamp: at(2026, 11, 14, 10), from_me: true, sender: 'me@s.whatsapp.net', delivery_status: 'delivered' }),
    msg('c', { timestamp: at(2026, 11, 15, 8) }),
  ];
  fake.answer = (m) => (m.endsWith('.GetMessages') ? { messages: page, has_more: false } : undefined);
  vi.spyOn(document, 'hasFocus').mockReturnValue(true);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function open() {
  render(<ChatArea chat={chat} onClose={() => {}} onToggleGroupInfo={() => {}} />);
  await waitFor(() => expect(rowIds().length).toBeGreaterThan(0));
}

describe('ChatArea', () => {
  it('shows only displayable messages, with a heading per local day', async () => {
    await open();
    expect(fake.argsOf('GetMessages')[0]).toEqual([JID, 50, 0]);
    expect(rowIds()).toEqual(['msg-a', 'msg-b', 'msg-c']);
    const headings = screen.getAllByRole('separator').map((e) => e.textContent);
    expect(headings).toEqual(['segunda-feira, 14 de dezembro', 'terça-feira, 15 de dezembro']);
  });

  it('shows the empty-chat note', async () => {
    page = [];
    render(<ChatArea chat={chat} onClose={() => {}} onToggleGroupInfo={() => {}} />);
    expect(await screen.findByText(/Nenhuma mensagem ainda\./)).toBeTruthy();
  });

  it('appends new messages of this chat only, never twice, and reads them', async () => {
    await open();
    act(() => fake.emit('wa:message', { instance: 'default', payload: msg('x', { chat_jid: 'other@s.whatsapp.net' }) }));
    act(() => fake.emit('wa:message', { instance: 'default', payload: msg('a', { content: 'atualizada' }) }));
    expect(rowIds()).toEqual(['msg-a', 'msg-b', 'msg-c']);
    expect(document.getElementById('msg-a')!.textContent).toContain('atualizada');
    expect(fake.argsOf('MarkChatRead')).toEqual([[JID]]);

    act(() => fake.emit('wa:message', { instance: 'default', payload: msg('d', { timestamp: at(2026, 11, 15, 9) }) }));
    expect(rowIds()).toEqual(['msg-a', 'msg-b', 'msg-c', 'msg-d']);
    expect(fake.argsOf('MarkChatRead')).toHaveLength(2);

    act(() => fake.emit('wa:message', { instance: 'default', payload: msg('e', { from_me: true }) }));
    expect(fake.argsOf('MarkChatRead')).toHaveLength(2);
  });

  it('shows edits, reactions and revocations of its held messages as they arrive', async () => {
    await open();
    const row = (id: string) => document.getElementById('msg-' + id)!;
    const react = (emoji: string, sender: string) => ({ emoji, sender, timestamp: 1 });
    act(() => fake.emit('wa:message-edited', { instance: 'default', payload: msg('a', { content: 'corrigido', is_edited: true }) }));
    act(() => fake.emit('wa:message-reaction', {
      instance: 'default', payload: msg('c', { reactions: [react('👍', 'x'), react('❤️', 'y'), react('👍', 'z')] }),
    }));
    act(() => fake.emit('wa:message-revoked', {
      instance: 'default', payload: msg('b', { type: 'revoked', content: 'Mensagem apagada', from_me: true }),
    }));
    // Another chat's change, and a change of a message not held, add nothing.
    act(() => fake.emit('wa:message-edited', { instance: 'default', payload: msg('c', { chat_jid: 'o@s.whatsapp.net', content: 'outra' }) }));
    act(() => fake.emit('wa:message-revoked', { instance: 'default', payload: msg('zz', { type: 'revoked', content: 'Mensagem apagada' }) }));

    expect(rowIds()).toEqual(['msg-a', 'msg-b', 'msg-c']);
    expect(row('a').textContent).toContain('corrigido');
    expect(row('a').textContent).toContain('editada');
    expect([...row('c').querySelectorAll('.reaction-chip')].map((c) => c.textContent)).toEqual(['👍 2', '❤️']);
    expect(row('c').textContent).toContain('texto c');
    expect(row('b').textContent).toContain('Mensagem apagada');
    expect(row('b').textContent).not.toContain('texto b');
    expect(fake.argsOf('GetMessages')).toHaveLength(1);  // applied as they came, no reload
  });

  it('does not read while the window has no focus', async () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    await open();
    act(() => fake.emit('wa:message', { instance: 'default', payload: msg('d') }));
    expect(fake.argsOf('MarkChatRead')).toEqual([]);
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    expect(fake.argsOf('MarkChatRead')).toEqual([]);
  });

  it('moves the ticks of the messages a receipt of this chat names, forward only, without asking again', async () => {
    await open();
    const tick = () => document.querySelector('#msg-b [data-tick]')!.getAttribute('data-tick');
    const receipt = (chatJid: string, type: string) =>
      act(() => fake.emit('wa:receipt', { instance: 'default', payload: { chat: chatJid, ids: ['b'], type } }));
    receipt('other@s.whatsapp.net', 'read');
    receipt(JID, 'sender');
    expect(tick()).toBe('delivered');
    receipt(JID, 'read');
    expect(tick()).toBe('read');
    receipt(JID, '');
    expect(tick()).toBe('read');
    expect(fake.argsOf('GetMessages')).toHaveLength(1);
  });

  it('sends a reply optimistically and reloads', async () => {
    let release: () => void = () => {};
    fake.answer = (m) => {
      if (m.endsWith('.GetMessages')) return { messages: page, has_more: false };
      if (m.endsWith('.SendText')) return new Promise<void>((r) => (release = r));
    };
    await open();
    fireEvent.click(document.querySelector('#msg-a button[aria-label="Responder"]')!);
    expect(screen.getByText('Respondendo ' + JID.split('@')[0])).toBeTruthy();
    const box = screen.getByRole('textbox', { name: 'Mensagem' });
    fireEvent.change(box, { target: { value: '  olá  ' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(rowIds().some((id) => id.startsWith('msg-optimistic-'))).toBe(true));
    expect(fake.argsOf('SendText')).toEqual([[JID, 'olá', 'a']]);
    expect((box as HTMLTextAreaElement).value).toBe('');
    await act(async () => release());
    await waitFor(() => expect(fake.argsOf('GetMessages')).toHaveLength(2));
    expect(rowIds().some((id) => id.startsWith('msg-optimistic-'))).toBe(false);
    expect(screen.queryByText(/^Respondendo/)).toBeNull();
  });

  it('keeps a failed text on its bubble and sends the same text again with "Tentar novamente"', async () => {
    let fail = true;
    fake.answer = (m) => {
      if (m.endsWith('.GetMessages')) return { messages: page, has_more: false };
      if (m.endsWith('.SendText') && fail) throw new Error('send text: not connected');
    };
    await open();
    fireEvent.click(document.querySelector('#msg-a button[aria-label="Responder"]')!);
    const box = screen.getByRole('textbox', { name: 'Mensagem' }) as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: 'olá' } });
    fireEvent.keyDown(box, { key: 'Enter' });

    const retry = await screen.findByRole('button', { name: 'Tentar novamente' });
    const row = retry.closest('[id^="msg-"]')!;
    expect(row.querySelector('.msg-text')!.textContent).toBe('olá');
    expect(row.querySelector('.quote')!.textContent).toContain('texto a');
    expect(within(row as HTMLElement).getByRole('img', { name: 'Falha no envio' })).toBeTruthy();
    expect(box.value).toBe('');
    expect(fake.argsOf('GetMessages')).toHaveLength(1);

    fail = false;
    fireEvent.click(retry);
    expect(screen.queryByRole('button', { name: 'Tentar novamente' })).toBeNull();
    await waitFor(() => expect(fake.argsOf('GetMessages')).toHaveLength(2));
    expect(fake.argsOf('SendText')).toEqual([[JID, 'olá', 'a'], [JID, 'olá', 'a']]);
  });

  it('edits an own message from the menu and stars another', async () => {
    await open();
    fireEvent.contextMenu(document.querySelector('#msg-b .bubble')!);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Editar' }));
    const box = screen.getByRole('textbox', { name: 'Mensagem' }) as HTMLTextAreaElement;
    expect(box.value).toBe('texto b');
    expect(screen.getByText('Editando mensagem')).toBeTruthy();
    fireEvent.change(box, { target: { value: 'texto novo' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(fake.argsOf('EditMessage')).toEqual([['b', JID, 'texto novo']]));
    await waitFor(() => expect(screen.queryByText('Editando mensagem')).toBeNull());

    fireEvent.contextMenu(document.querySelector('#msg-a .bubble')!);
    expect(screen.queryByRole('menuitem', { name: 'Editar' })).toBeNull();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Favoritar' }));
    await waitFor(() => expect(fake.argsOf('StarMessage')).toEqual([['a', JID, true]]));
    // Starring is local: the held copy changes, nothing is asked again.
    await waitFor(() => expect(document.querySelector('#msg-a [aria-label="Favoritada"]')).toBeTruthy());
  });

  it('keeps edit mode and the text when the edit fails', async () => {
    await open();
    fake.answer = (m) => {
      if (m.endsWith('.EditMessage')) throw new Error('edit: too late');
      return { messages: page, has_more: false };
    };
    fireEvent.contextMenu(document.querySelector('#msg-b .bubble')!);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Editar' }));
    const box = screen.getByRole('textbox', { name: 'Mensagem' }) as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: 'outra' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(box.value).toBe('outra'));
    expect(screen.getByText('Editando mensagem')).toBeTruthy();
  });

  it('sends the file chosen in the attach picker as its kind, and nothing when cancelled', async () => {
    let chosen = '/home/u/video.mp4';
    fake.answer = (m) => {
      if (m.endsWith('.GetMessages')) return { messages: page, has_more: false };
      if (m === 'runtime.OpenFileDialog') return chosen;
    };
    await open();
    fireEvent.click(screen.getByRole('button', { name: 'Anexar' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Vídeo' }));
    await waitFor(() => expect(fake.argsOf('SendMedia')).toEqual([[JID, 'video', '/home/u/video.mp4', '']]));
    expect(fake.argsOf('runtime.OpenFileDialog')).toEqual([['Selecionar Vídeo', 'Vídeos', '*.mp4;*.avi;*.mkv;*.mov']]);

    chosen = '';
    fireEvent.click(screen.getByRole('button', { name: 'Anexar' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Documento' }));
    await waitFor(() => expect(fake.argsOf('runtime.OpenFileDialog')).toHaveLength(2));
    expect(fake.argsOf('SendMedia')).toHaveLength(1);
  });

  it('sends the typing state and pauses 3 seconds after the last change', async () => {
    await open();
    vi.useFakeTimers();
    try {
      const box = screen.getByRole('textbox', { name: 'Mensagem' });
      fireEvent.change(box, { target: { value: 'o' } });
      fireEvent.change(box, { target: { value: 'oi' } });
      expect(fake.argsOf('SendChatPresence')).toEqual([[JID, 'composing'], [JID, 'composing']]);
      act(() => vi.advanceTimersByTime(2_999));
      expect(fake.argsOf('SendChatPresence')).toHaveLength(2);
      act(() => vi.advanceTimersByTime(1));
      expect(fake.argsOf('SendChatPresence').at(-1)).toEqual([JID, 'paused']);
    } finally {
      vi.useRealTimers();
    }
  });
});
