import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../lib/backend', async () => (await import('../lib/testing')).backendModule);
import { fake } from '../lib/testing';
import type { InstanceInfo } from '../lib/types';
import { instanceStore } from '../stores/instanceStore';
import { Root } from './Root';

const info = (name: string, extra: Partial<InstanceInfo> = {}): InstanceInfo => ({
  name, running: true, active: false, epoch: 1, waStatus: 'qr', crmStatus: '', ...extra,
});

beforeEach(() => {
  fake.reset();
  fake.answer = (m) => {
    if (m.endsWith('.List')) return [info('default', { active: true, epoch: 1 }), info('b', { epoch: 2 })];
    if (m.endsWith('.SingleMode')) return false;
    if (m.endsWith('.GetConnectionStatus')) return { status: 'disconnected' };
    return undefined;
  };
});
afterEach(cleanup);

describe('root', () => {
  it('counts background messages on the inactive instance and rebuilds the main area on a switch', async () => {
    render(<Root />);
    await screen.findByTestId('instance-b');
    await screen.findByText('Conecte sua conta do WhatsApp para continuar');
    const statusCalls = () => fake.argsOf('GetConnectionStatus').length;
    const before = statusCalls();

    act(() => {
      fake.emit('wa:message', { instance: 'b', payload: { id: 'x', chat_jid: 'c@s.whatsapp.net' } });
      fake.emit('wa:message', { instance: 'default', payload: { id: 'y', chat_jid: 'c@s.whatsapp.net' } });
    });
    expect(screen.getByTestId('badge-b').textContent).toBe('1');
    expect(screen.queryByTestId('badge-default')).toBeNull();
    // A badge changes nothing else: the main area is not rebuilt.
    expect(statusCalls()).toBe(before);

    act(() => fake.emit('manager:instances', [info('default', { epoch: 1 }), info('b', { active: true, epoch: 2 })]));
    await waitFor(() => expect(statusCalls()).toBe(before + 1));
    expect(screen.queryByTestId('badge-b')).toBeNull();
    expect(instanceStore.getSnapshot()).toMatchObject({ active: 'b', activeEpoch: 2 });

    // The same name with a new epoch (deleted and re-created) is rebuilt too.
    act(() => fake.emit('manager:instances', [info('b', { active: true, epoch: 5 })]));
    await waitFor(() => expect(statusCalls()).toBe(before + 2));
  });
});
