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

  it('opens a typed number locally without sending anything, and lists it after the first message', async () => {
    render(<MainScreen status={{ status: 'connected', name: 'Carlos Lima' }} />);
    expect(screen.getByText('CL')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Nova conversa' }));
    fireEvent.change(screen.getByPlaceholderText('5511999998888'), { target: { value: '+55 (11) 99999-8888' } });
    fireEvent.click(screen.getByRole('button', { name: 'Abrir conversa' }));
    await waitFor(() => expect(fake.argsOf('GetMessages')).toEqual([['5511999998888@s.whatsapp.net', 50, 0]]));
    expect(screen.getByText('+5511999998888')).toBeTruthy();
    expect(fake.argsOf('SendText')).toEqual([]);
    expect(fake.argsOf('MarkChatRead')).toEqual([]);

    // The first message makes the chat; no event says so, the list asks again after the send.
    const loads = fake.argsOf('GetChats').length;
    const box = screen.getByRole('textbox', { name: 'Mensagem' });
    fireEvent.change(box, { target: { value: 'Olá' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(fake.argsOf('SendText')).toEqual([['5511999998888@s.whatsapp.net', 'Olá', '']]));
    await waitFor(() => expect(fake.argsOf('GetChats')).toHaveLength(loads + 1));
  });

  it('does not reload the list after a send that failed', async () => {
    fake.answer = (m) => {
      if (m.endsWith('.GetChats')) return [{ ...ana, unread_count: 0 }];
      if (m.endsWith('.GetMessages')) return { messages: [], has_more: false };
      if (m.endsWith('.SendText')) throw new Error('not connected');
      return undefined;
    };
    render(<MainScreen status={{ status: 'connected' }} />);
    fireEvent.click(await screen.findByTestId('chat-5511988887777@s.whatsapp.net'));
    const box = await screen.findByRole('textbox', { name: 'Mensagem' });
    const loads = fake.argsOf('GetChats').length;
    fireEvent.change(box, { target: { value: 'Olá' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await screen.findByRole('button', { name: 'Tentar novamente' });
    expect(fake.argsOf('GetChats')).toHaveLength(loads);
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
