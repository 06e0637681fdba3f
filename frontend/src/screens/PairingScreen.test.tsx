import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../lib/backend', async () => (await import('../lib/testing')).backendModule);
import { fake } from '../lib/testing';
import type { InstanceInfo } from '../lib/types';
import { backTarget, PairingScreen } from './PairingScreen';

const connects = () => fake.argsOf('whatsapp.Service.Connect').length;

beforeEach(() => fake.reset());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('pairing screen', () => {
  it('connects at once and draws the received code as a QR symbol', async () => {
    render(<PairingScreen />);
    expect(connects()).toBe(1);
    expect(screen.getByText('Gerando QR Code...')).toBeTruthy();
    act(() => fake.emit('wa:qr-code', { instance: 'default', payload: { code: '2@abc,def,ghi' } }));
    await waitFor(() => expect(screen.getByTestId('qr-code').querySelector('svg')).not.toBeNull());
    const svg = screen.getByTestId('qr-code').querySelector('svg')!;
    expect(svg.getAttribute('width')).toBe('240');
    expect(svg.innerHTML).toContain('#111b21');
    expect(screen.getByText('O QR Code é atualizado automaticamente a cada 25 segundos')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Atualizar QR Code' }));
    expect(connects()).toBe(2);
  });

  it('ignores the code of another instance', () => {
    render(<PairingScreen />);
    act(() => fake.emit('wa:qr-code', { instance: 'other', payload: { code: 'x' } }));
    expect(screen.queryByTestId('qr-code')).toBeNull();
  });

  it('connects again about every 21.5 seconds while no code arrives', async () => {
    vi.useFakeTimers();
    render(<PairingScreen />);
    expect(connects()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(connects()).toBe(1);
    expect(screen.getByText('Inicializando...')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1_500));
    expect(connects()).toBe(2);
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    await act(() => vi.advanceTimersByTimeAsync(1_500));
    expect(connects()).toBe(3);
  });

  it('stops retrying after an error until "Tentar novamente"', async () => {
    vi.useFakeTimers();
    fake.answer = () => {
      throw new Error('connect: dial failed');
    };
    render(<PairingScreen />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('connect: dial failed')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(connects()).toBe(1);
    fake.answer = () => undefined;
    fireEvent.click(screen.getByRole('button', { name: 'Tentar novamente' }));
    expect(connects()).toBe(2);
  });

  it('goes back to idle on "wa:disconnected" and reconnects after a pause', async () => {
    vi.useFakeTimers();
    render(<PairingScreen />);
    act(() => fake.emit('wa:qr-code', { instance: 'default', payload: { code: 'c1' } }));
    act(() => fake.emit('wa:disconnected', { instance: 'default', payload: { status: 'disconnected' } }));
    expect(connects()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(1_500));
    expect(connects()).toBe(2);
  });
});

describe('back button target', () => {
  const i = (name: string, running: boolean, waStatus = ''): InstanceInfo => ({
    name, running, active: false, epoch: 1, waStatus, crmStatus: '',
  });
  it.each([
    [[i('a', true, 'qr'), i('b', true, 'connected')], 'b'],
    [[i('a', false), i('b', true, 'qr')], 'b'],
    [[i('a', false), i('b', false)], 'a'],
    [[], undefined],
  ])('case %#', (list, want) => expect(backTarget([i('me', true, 'connected'), ...list], 'me')?.name).toBe(want));
});
