import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../lib/backend', async () => (await import('../lib/testing')).backendModule);
import { fake } from '../lib/testing';
import type { StatusContact } from '../lib/types';
import { StatusScreen, StatusViewer } from './StatusScreen';

const now = Math.floor(Date.now() / 1000);
const contact: StatusContact = {
  jid: '55@s.whatsapp.net',
  name: 'Dora',
  statuses: [
    { id: 's2', type: 'image', content: 'praia', timestamp: now - 60 },
    { id: 's1', type: 'text', content: 'Bom dia!', timestamp: now - 120 },
  ],
};

beforeEach(() => fake.reset());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('status viewer', () => {
  it('advances a text status after 5 seconds and waits on an image', async () => {
    vi.useFakeTimers();
    const onClose = vi.fn();
    render(<StatusViewer contact={contact} onClose={onClose} />);
    expect(screen.getByText('Bom dia!')).toBeTruthy();
    for (let i = 0; i < 10; i++) await act(() => vi.advanceTimersByTimeAsync(500));
    expect(screen.getByText('Imagem não disponível')).toBeTruthy();
    expect(screen.getByText('praia')).toBeTruthy();
    for (let i = 0; i < 20; i++) await act(() => vi.advanceTimersByTimeAsync(500));
    expect(screen.getByText('Imagem não disponível')).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: 'ArrowRight' });
    expect(onClose).toHaveBeenCalled();
  });

  it('moves with the arrow keys and closes with Escape', () => {
    const onClose = vi.fn();
    render(<StatusViewer contact={contact} onClose={onClose} />);
    fireEvent.keyDown(window, { key: 'ArrowRight' });
    expect(screen.getByText('praia')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'ArrowLeft' });
    expect(screen.getByText('Bom dia!')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalled();
  });
});

describe('status screen', () => {
  it('lists contacts with their count and reloads on updates', async () => {
    fake.answer = (m) => (m.endsWith('.GetStatuses') ? [contact, { jid: 'x@s.whatsapp.net', name: '', statuses: [] }] : undefined);
    render(<StatusScreen onBack={() => {}} />);
    expect(await screen.findByText('Atualizações recentes')).toBeTruthy();
    expect(screen.getByText(/há 1 minuto · 2 atualizações/)).toBeTruthy();
    act(() => fake.emit('wa:status-update', { instance: 'default', payload: { sender: '55@s.whatsapp.net' } }));
    expect(fake.argsOf('GetStatuses')).toHaveLength(2);
  });

  it('posts a text status with the chosen colour', async () => {
    fake.answer = (m) => (m.endsWith('.GetStatuses') ? [] : undefined);
    render(<StatusScreen onBack={() => {}} />);
    expect(await screen.findByText('Nenhum status recente')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Status de texto' }));
    const send = screen.getByRole('button', { name: 'Enviar status' }) as HTMLButtonElement;
    expect(send.disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Cor de fundo' }));
    fireEvent.click(screen.getByRole('button', { name: '#F44336' }));
    fireEvent.change(screen.getByPlaceholderText('Digite um status...'), { target: { value: ' Promoção hoje ' } });
    fireEvent.click(send);
    await waitFor(() => expect(screen.queryByPlaceholderText('Digite um status...')).toBeNull());
    expect(fake.argsOf('PostTextStatus')).toEqual([['Promoção hoje', '#F44336']]);
  });
});
