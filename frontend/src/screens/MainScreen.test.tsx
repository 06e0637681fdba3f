import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../lib/backend', async () => (await import('../lib/testing')).backendModule);
import { fake } from '../lib/testing';
import type { Chat } from '../lib/types';
import { MainScreen } from './MainScreen';

const ana: Chat = {
  jid: '5511988887777@s.whatsapp.net', name: 'Ana', unread_count: 2, is_group: false, is_pinned: false, is_archived: false,
  is_muted: false, timestamp: 0,
};

beforeEach(() => {
  fake.reset();
  fake.answer = (m) => {
    if (m.endsWith('.GetChats')) return [ana];
    if (m.endsWith('.GetMessages')) return { messages: [], has_more: false };
    return undefined;
  };
});
afterEach(cleanup);

describe('main screen frame', () => {
  it('announces presence once, shows the account and opens chats', async () => {
    render(<MainScreen status={{ status: 'connected' }} />);
    expect(fake.argsOf('SetPresence')).toEqual([['available']]);
    expect(screen.getByText('ME')).toBeTruthy();
    expect(screen.getByText('Eu')).toBeTruthy();
    expect(screen.getByText('Selecione uma conversa para começar.', { exact: false })).toBeTruthy();

    fireEvent.click(await screen.findByTestId('chat-5511988887777@s.whatsapp.net'));
    expect(fake.argsOf('MarkChatRead')).toEqual([['5511988887777@s.whatsapp.net']]);
    expect(await screen.findByText('Nenhuma mensagem ainda.', { exact: false })).toBeTruthy();
  });

  it('opens a typed number locally without sending anything', async () => {
    render(<MainScreen status={{ status: 'connected', name: 'Carlos Lima' }} />);
    expect(screen.getByText('CL')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Nova conversa' }));
    fireEvent.change(screen.getByPlaceholderText('5511999998888'), { target: { value: '+55 (11) 99999-8888' } });
    fireEvent.click(screen.getByRole('button', { name: 'Abrir conversa' }));
    await waitFor(() => expect(fake.argsOf('GetMessages')).toEqual([['5511999998888@s.whatsapp.net', 50, 0]]));
    expect(screen.getByText('+5511999998888')).toBeTruthy();
    expect(fake.argsOf('SendText')).toEqual([]);
    expect(fake.argsOf('MarkChatRead')).toEqual([]);
  });

  it('switches views from the bottom navigation and back', () => {
    render(<MainScreen status={{ status: 'connected' }} />);
    fireEvent.click(screen.getByRole('button', { name: 'Contatos' }));
    expect(screen.queryByPlaceholderText('Pesquisar ou começar uma nova conversa')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Voltar' }));
    expect(screen.getByPlaceholderText('Pesquisar ou começar uma nova conversa')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Config.' }));
    expect(screen.getByText('Configurações')).toBeTruthy();
  });
});
