import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../lib/backend', async () => (await import('../lib/testing')).backendModule);
import { fake } from '../lib/testing';
import type { InstanceInfo } from '../lib/types';
import { instanceStore } from '../stores/instanceStore';
import { DeleteInstanceDialog } from './DeleteInstanceDialog';
import { InstanceRail, instanceTooltip } from './InstanceRail';

const info = (name: string, extra: Partial<InstanceInfo> = {}): InstanceInfo => ({
  name, running: true, active: false, epoch: 1, waStatus: 'connected', crmStatus: 'disconnected', ...extra,
});

beforeEach(() => fake.reset());
afterEach(cleanup);

describe('delete dialog', () => {
  it('enables the button only for the exact name', () => {
    render(<DeleteInstanceDialog info={info('Vendas')} onClose={() => {}} />);
    const field = document.getElementById('delete-confirm-name') as HTMLInputElement;
    const button = screen.getByRole('button', { name: 'Excluir permanentemente' });
    expect(document.activeElement).toBe(field);
    expect((button as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field, { target: { value: 'vendas' } });
    expect((button as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(fake.calls).toEqual([]);
    fireEvent.change(field, { target: { value: '  Vendas ' } });
    expect((button as HTMLButtonElement).disabled).toBe(false);
  });

  it('deletes with the trimmed text and the force flag, and closes', async () => {
    const onClose = vi.fn();
    render(<DeleteInstanceDialog info={info('chip-01', { crmInstanceName: 'Loja' })} onClose={onClose} />);
    expect(screen.getByText(/a instância vinculada no Quil CRM \(Loja\) e o vínculo deste dispositivo;/)).toBeTruthy();
    fireEvent.change(document.getElementById('delete-confirm-name')!, { target: { value: 'chip-01 ' } });
    fireEvent.click(screen.getByRole('checkbox'));
    fireEvent.keyDown(document.getElementById('delete-confirm-name')!, { key: 'Enter' });
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(fake.argsOf('manager.Service.Delete')).toEqual([['chip-01', 'chip-01', true]]);
  });

  it('shows the failure and enables the button again', async () => {
    fake.answer = () => {
      throw new Error('CRM enrollment is temporarily unavailable');
    };
    const onClose = vi.fn();
    render(<DeleteInstanceDialog info={info('a1')} onClose={onClose} />);
    fireEvent.change(document.getElementById('delete-confirm-name')!, { target: { value: 'a1' } });
    fireEvent.click(screen.getByRole('button', { name: 'Excluir permanentemente' }));
    expect((await screen.findByRole('alert')).textContent).toContain('CRM enrollment is temporarily unavailable');
    expect((screen.getByRole('button', { name: 'Excluir permanentemente' }) as HTMLButtonElement).disabled).toBe(false);
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe('instance rail', () => {
  it('describes an instance in its tooltip', () => {
    expect(instanceTooltip(info('a', { waStatus: '' }))).toBe('a — WhatsApp parado');
    expect(instanceTooltip(info('a', { crmInstanceName: 'Loja', error: 'falhou' }))).toBe('a — WhatsApp connected · CRM Loja · falhou');
  });

  it('shows labels, dots and badges, and activates a stopped instance by starting it', async () => {
    const list = [
      info('default', { active: true, epoch: 1 }),
      info('sales_team', { epoch: 2, waStatus: 'qr' }),
      info('parada', { running: false, waStatus: '', epoch: 3 }),
    ];
    fake.answer = (m) => (m.endsWith('.List') ? list : m.endsWith('.SingleMode') ? false : undefined);
    render(<InstanceRail />);
    await screen.findByTestId('instance-rail');
    expect(screen.getByTestId('instance-sales_team').textContent).toContain('SA');
    expect(screen.getByTestId('status-dot-sales_team').style.background).toBe('rgb(242, 201, 76)');
    expect(screen.getByTestId('status-dot-default').style.background).toBe('rgb(0, 168, 132)');
    expect(screen.getByTestId('status-dot-parada').style.background).toBe('rgb(134, 150, 160)');
    expect(screen.getByTestId('instance-parada').querySelector('svg')).not.toBeNull();

    act(() => {
      for (let i = 0; i < 150; i++) instanceStore.noteBackgroundEvent('parada', 'wa:message');
    });
    expect(screen.getByTestId('badge-parada').textContent).toContain('99+');

    fireEvent.click(screen.getByTestId('instance-parada'));
    await waitFor(() => expect(screen.queryByTestId('badge-parada')).toBeNull());
    expect(fake.calls.map((c) => c.method).slice(-2)).toEqual(['manager.Service.Start', 'manager.Service.SetActive']);
  });

  it.each(['wa:connected', 'wa:disconnected', 'wa:logged-out'])('asks for the list again on "%s" of any instance', async (event) => {
    let status = 'qr';
    fake.answer = (m) => (m.endsWith('.List') ? [info('default', { active: true }), info('b', { waStatus: status })] : false);
    render(<InstanceRail />);
    await screen.findByTestId('instance-b');
    expect(screen.getByTestId('status-dot-b').style.background).toBe('rgb(242, 201, 76)');
    status = event === 'wa:connected' ? 'connected' : 'disconnected';
    act(() => fake.emit(event, { instance: 'b', payload: null }));
    const want = event === 'wa:connected' ? 'rgb(0, 168, 132)' : 'rgb(242, 201, 76)';
    await waitFor(() => expect(fake.argsOf('manager.Service.List')).toHaveLength(2));
    await waitFor(() => expect(screen.getByTestId('status-dot-b').style.background).toBe(want));
  });

  it('shows a manager failure under the rail and stops the sequence', async () => {
    fake.answer = (m) => {
      if (m.endsWith('.List')) return [info('default', { active: true }), info('b', { running: false })];
      if (m.endsWith('.Start')) throw new Error('instância "b" bloqueada');
      return false;
    };
    render(<InstanceRail />);
    fireEvent.click(await screen.findByTestId('instance-b'));
    expect((await screen.findByRole('alert')).textContent).toContain('instância "b" bloqueada');
    expect(fake.argsOf('manager.Service.SetActive')).toEqual([]);
  });

  it('creates an instance from the "+" field and closes it with Escape', async () => {
    fake.answer = (m) => (m.endsWith('.List') ? [info('default', { active: true })] : m.endsWith('.Create') ? info('chip-02') : false);
    render(<InstanceRail />);
    fireEvent.click(await screen.findByRole('button', { name: 'Nova instância' }));
    const field = screen.getByRole('textbox', { name: 'Nome da nova instância' });
    fireEvent.change(field, { target: { value: ' chip-02 ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(screen.queryByRole('textbox', { name: 'Nome da nova instância' })).toBeNull());
    expect(fake.argsOf('manager.Service.Create')).toEqual([['chip-02']]);
    expect(instanceStore.getActive()).toBe('default');

    fireEvent.click(screen.getByRole('button', { name: 'Nova instância' }));
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Nome da nova instância' }), { key: 'Escape' });
    expect(screen.getByRole('button', { name: 'Nova instância' })).toBeTruthy();
  });

  it('keeps the newest list when an answer asked earlier arrives after an event', async () => {
    // The second List (asked on a connection event while "b" was active) answers only after the
    // switch to "default" was announced.
    const stale: { resolve?: (list: InstanceInfo[]) => void } = {};
    let lists = 0;
    fake.answer = (m) => {
      if (m.endsWith('.SingleMode')) return false;
      if (!m.endsWith('.List')) return undefined;
      lists += 1;
      if (lists === 1) return [info('default'), info('b', { active: true })];
      return new Promise<InstanceInfo[]>((resolve) => (stale.resolve = resolve));
    };
    render(<InstanceRail />);
    await waitFor(() => expect(instanceStore.getActive()).toBe('b'));
    act(() => fake.emit('wa:connected', { instance: 'b', payload: null }));
    await waitFor(() => expect(stale.resolve).toBeDefined());
    act(() => fake.emit('manager:instances', [info('default', { active: true }), info('b')]));
    expect(instanceStore.getActive()).toBe('default');
    act(() => instanceStore.noteBackgroundEvent('b', 'wa:message'));
    await act(async () => stale.resolve!([info('default'), info('b', { active: true })]));
    expect(instanceStore.getActive()).toBe('default');
    expect(screen.getByTestId('badge-b').textContent).toBe('1');
  });

  it('stays hidden in single mode and after a failed first list', async () => {
    fake.answer = (m) => {
      if (m.endsWith('.SingleMode')) throw new Error('bridge down');
      return [info('default', { active: true })];
    };
    render(<InstanceRail />);
    await waitFor(() => expect(instanceStore.isSingle()).toBe(true));
    act(() => fake.emit('manager:instances', [info('default', { active: true }), info('x')]));
    expect(screen.queryByTestId('instance-rail')).toBeNull();
  });
});
