import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../lib/backend', async () => (await import('../lib/testing')).backendModule);
import { fake } from '../lib/testing';
import { BlockedTab } from '../screens/SettingsPanel';
import { CreateGroupDialog } from './CreateGroupDialog';
import { NewChatDialog } from './NewChatDialog';

beforeEach(() => fake.reset());
afterEach(cleanup);

describe('new chat dialog', () => {
  it('opens a local chat for a formatted number', () => {
    const onOpen = vi.fn();
    render(<NewChatDialog onClose={() => {}} onOpen={onOpen} />);
    const field = screen.getByPlaceholderText('5511999998888');
    fireEvent.change(field, { target: { value: '+55 (11) 99999-8888' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(onOpen).toHaveBeenCalledTimes(1);
    expect(onOpen.mock.calls[0][0]).toMatchObject({
      jid: '5511999998888@s.whatsapp.net', name: '5511999998888', unread_count: 0, is_group: false,
      is_pinned: false, is_archived: false, is_muted: false,
    });
    expect(fake.calls).toEqual([]);
  });

  it('refuses fewer than 8 digits', () => {
    const onOpen = vi.fn();
    render(<NewChatDialog onClose={() => {}} onOpen={onOpen} />);
    fireEvent.change(screen.getByPlaceholderText('5511999998888'), { target: { value: '123-4567' } });
    fireEvent.click(screen.getByRole('button', { name: 'Abrir conversa' }));
    expect(screen.getByRole('alert').textContent).toBe('Número inválido');
    expect(onOpen).not.toHaveBeenCalled();
  });
});

describe('create group dialog', () => {
  it('checks the name and participants, then creates and opens the group', async () => {
    fake.answer = () => ({ jid: '120363@g.us', name: 'Vendas', participant_count: 2, created_at: 1, is_admin: true });
    const onCreated = vi.fn();
    render(<CreateGroupDialog onClose={() => {}} onCreated={onCreated} />);
    const create = screen.getByRole('button', { name: 'Criar grupo' });
    fireEvent.click(create);
    expect(screen.getByRole('alert').textContent).toBe('Nome do grupo é obrigatório');
    fireEvent.change(screen.getByLabelText('Nome do grupo'), { target: { value: ' Vendas ' } });
    fireEvent.click(create);
    expect(screen.getByRole('alert').textContent).toBe('Adicione pelo menos 1 participante');

    const number = screen.getByLabelText('Número do participante');
    fireEvent.change(number, { target: { value: '1234567' } });
    fireEvent.keyDown(number, { key: 'Enter' });
    expect(screen.getByRole('alert').textContent).toBe('Número inválido');
    fireEvent.change(number, { target: { value: '+55 11 98888-7777' } });
    fireEvent.keyDown(number, { key: 'Enter' });
    fireEvent.change(number, { target: { value: '5511988887777' } });
    fireEvent.keyDown(number, { key: 'Enter' });
    expect(screen.getByRole('alert').textContent).toBe('Já adicionado');
    expect(screen.getByText('+5511988887777')).toBeTruthy();

    fireEvent.click(create);
    await waitFor(() => expect(onCreated).toHaveBeenCalled());
    expect(fake.argsOf('CreateGroup')).toEqual([['Vendas', ['5511988887777']]]);
    expect(onCreated.mock.calls[0][0]).toMatchObject({ jid: '120363@g.us', name: 'Vendas', is_group: true });
  });

  it('shows its fixed error when the backend fails', async () => {
    fake.answer = () => {
      throw new Error('create group: not connected');
    };
    render(<CreateGroupDialog onClose={() => {}} onCreated={() => {}} />);
    fireEvent.change(screen.getByLabelText('Nome do grupo'), { target: { value: 'G' } });
    fireEvent.change(screen.getByLabelText('Número do participante'), { target: { value: '5511988887777' } });
    fireEvent.click(screen.getByRole('button', { name: 'Adicionar participante' }));
    fireEvent.click(screen.getByRole('button', { name: 'Criar grupo' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Erro ao criar grupo');
  });
});

describe('blocked tab', () => {
  it('refuses 7 digits without calling the backend, blocks 8 and reloads', async () => {
    fake.answer = (m) => (m.endsWith('.GetBlocklist') ? ['5511988887777@s.whatsapp.net', '99@lid'] : undefined);
    render(<BlockedTab />);
    expect(await screen.findByText('2 contato(s) bloqueado(s)')).toBeTruthy();
    expect(screen.getByText('+5511988887777')).toBeTruthy();
    expect(screen.getByText('99')).toBeTruthy();

    const field = screen.getByLabelText('Número para bloquear');
    fireEvent.change(field, { target: { value: '123-4567' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(screen.getByRole('alert').textContent).toBe('Número inválido');
    expect(fake.argsOf('BlockContact')).toEqual([]);

    fireEvent.change(field, { target: { value: '(11) 2345-6789' } });
    fireEvent.click(screen.getByRole('button', { name: 'Bloquear' }));
    await waitFor(() => expect(fake.argsOf('GetBlocklist')).toHaveLength(2));
    expect(fake.argsOf('BlockContact')).toEqual([['1123456789']]);

    fireEvent.click(screen.getAllByRole('button', { name: 'Desbloquear' })[0]);
    await waitFor(() => expect(fake.argsOf('UnblockContact')).toEqual([['5511988887777@s.whatsapp.net']]));
  });

  it('says when nothing is blocked and when blocking fails', async () => {
    fake.answer = (m) => {
      if (m.endsWith('.BlockContact')) throw new Error('not connected');
      return [];
    };
    render(<BlockedTab />);
    expect(await screen.findByText('Nenhum contato bloqueado')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Número para bloquear'), { target: { value: '11234567890' } });
    fireEvent.click(screen.getByRole('button', { name: 'Bloquear' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Erro ao bloquear');
  });
});
