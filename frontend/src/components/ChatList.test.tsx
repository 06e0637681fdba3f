import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../lib/backend', async () => (await import('../lib/testing')).backendModule);
import { fake } from '../lib/testing';
import type { Chat } from '../lib/types';
import { ChatList, filterChats } from './ChatList';

const chat = (jid: string, extra: Partial<Chat> = {}): Chat => ({
  jid, name: '', unread_count: 0, is_group: false, is_pinned: false, is_archived: false, is_muted: false, timestamp: 0, ...extra,
});

const chats = [
  chat('1@s.whatsapp.net', { name: 'Ana', unread_count: 150, last_message: {
    id: 'x', chat_jid: '1@s.whatsapp.net', sender: '1@s.whatsapp.net', content: '', type: 'image', timestamp: 1, from_me: false,
    is_read: false, is_starred: false } }),
  chat('2@g.us', { name: 'Equipe', is_group: true, is_pinned: true, last_message: {
    id: 'y', chat_jid: '2@g.us', sender: 'me', content: 'Bom dia', type: 'text', timestamp: 1, from_me: true, is_read: false,
    is_starred: false, delivery_status: 'delivered' } }),
  chat('5511999998888@s.whatsapp.net'),
];

beforeEach(() => {
  fake.reset();
  fake.answer = (m) => (m.endsWith('.GetChats') ? chats : undefined);
});
afterEach(cleanup);

describe('chat list', () => {
  it('renders previews, counts and ticks', async () => {
    render(<ChatList onSelect={() => {}} />);
    const ana = await screen.findByTestId('chat-1@s.whatsapp.net');
    expect(ana.textContent).toContain('📷 Foto');
    expect(ana.textContent).toContain('99+');
    const team = screen.getByTestId('chat-2@g.us');
    expect(team.textContent).toContain('Bom dia');
    expect(screen.getByRole('img', { name: 'Entregue' })).toBeTruthy();
    const empty = screen.getByTestId('chat-5511999998888@s.whatsapp.net');
    expect(empty.textContent).toContain('+5511999998888');
    expect(empty.textContent).toContain('Sem mensagens');
    expect(fake.argsOf('GetChats')[0]).toEqual([50, 0]);
  });

  it('reloads on list updates and messages of the active instance', async () => {
    render(<ChatList onSelect={() => {}} />);
    await screen.findByTestId('chat-2@g.us');
    act(() => fake.emit('wa:chat-list-update', { instance: 'default', payload: null }));
    act(() => fake.emit('wa:message', { instance: 'other', payload: {} }));
    act(() => fake.emit('wa:message', { instance: 'default', payload: {} }));
    expect(fake.argsOf('GetChats')).toHaveLength(3);
  });

  it('filters by chip and search text', async () => {
    expect(filterChats(chats, '', 'unread').map((c) => c.jid)).toEqual(['1@s.whatsapp.net']);
    expect(filterChats(chats, '', 'groups').map((c) => c.jid)).toEqual(['2@g.us']);
    expect(filterChats(chats, 'BOM', 'all').map((c) => c.jid)).toEqual(['2@g.us']);
    render(<ChatList onSelect={() => {}} />);
    await screen.findByTestId('chat-2@g.us');
    fireEvent.change(screen.getByRole('textbox'), { target: { value: 'zzz' } });
    expect(screen.getByText('Nenhuma conversa encontrada')).toBeTruthy();
  });

  it('acts from the row menu and reloads', async () => {
    render(<ChatList onSelect={() => {}} />);
    fireEvent.contextMenu(await screen.findByTestId('chat-2@g.us'));
    expect(screen.queryByRole('menuitem', { name: 'Marcar como lida' })).toBeNull();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Desafixar' }));
    await waitFor(() => expect(fake.argsOf('GetChats')).toHaveLength(2));
    expect(fake.argsOf('PinChat')).toEqual([['2@g.us', false]]);

    fireEvent.contextMenu(screen.getByTestId('chat-1@s.whatsapp.net'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Marcar como lida' }));
    await waitFor(() => expect(fake.argsOf('MarkChatRead')).toEqual([['1@s.whatsapp.net']]));
  });
});
