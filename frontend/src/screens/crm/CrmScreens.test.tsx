import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../../lib/backend', async () => (await import('../../lib/testing')).backendModule);
import { fake } from '../../lib/testing';
import { instanceStore } from '../../stores/instanceStore';
import { MainScreen } from '../MainScreen';

const ACTIVE = instanceStore.getActive();
const ACTION_FAILED = 'A operação não pôde ser concluída com segurança.';
const WARNING_START = 'Trocar o ambiente apaga somente o vínculo CRM local atual.';

type State = Record<string, unknown>;

const linked: State = {
  status: 'crm_connected',
  origin: 'https://a.example',
  tenant: { id: 1, name: 'Loja' },
  instance: { id: 2, name: 'Vendas', phone: '*****8888' },
  queue: { waiting: 2, confirmed: 0, sending: 0, sent: 5, failed: 1 },
};
// Something waits in the queue so that the page shows when the state has arrived.
const fresh: State = { status: 'crm_disconnected', origin: 'https://a.example', queue: { waiting: 1 } };

const items = [
  { clientMessageId: 'm1', recipient: '*****1111', recipientName: 'Ana', kind: 'text', preview: 'Olá Ana' },
  { clientMessageId: 'm2', recipient: '*****2222', kind: 'image', preview: '' },
  { clientMessageId: 'm3', recipient: '*****3333', recipientName: 'Caio', kind: 'video', preview: 'Veja o vídeo' },
];
const preview = (list = items, total = list.length) => ({
  deliveryId: 'd1', tenant: { id: 1, name: 'Loja' }, instance: { id: 2, name: 'Vendas', phone: '*****8888' }, total, items: list,
});

// What the backend answers; a test replaces a method's answer through `overrides`.
let crmState: State;
let nextPreview: unknown;
let overrides: Record<string, (args: unknown[]) => unknown>;

function backend(method: string, args: unknown[]): unknown {
  const name = method.slice(method.lastIndexOf('.') + 1);
  if (method.startsWith('crm.') && overrides[name]) return overrides[name](args);
  switch (method) {
    case 'whatsapp.Service.GetChats':
      return [];
    case 'crm.Service.GetState':
      return structuredClone(crmState);
    case 'crm.Service.GetNextDeliveryPreview':
      return structuredClone(nextPreview);
    default:
      return undefined;
  }
}

const compact = () => screen.getByTestId('crm-compact');
const card = () => screen.getByTestId('crm-card');
const enrollDialog = () => screen.getByRole('dialog', { name: 'Conectar ao Quil CRM' });
const crmCalls = () => fake.calls.filter((c) => c.method.startsWith('crm.') && !c.method.endsWith('.GetState'));
const emitState = (s: State, instance = ACTIVE) => act(() => fake.emit('crm:state', { instance, payload: s }));

/** Renders the main screen; with a waiting queue, waits until its counter shows that the state arrived. */
async function renderLoaded(state: State) {
  crmState = state;
  render(<MainScreen status={{ status: 'connected' }} />);
  const waiting = (state.queue as { waiting?: number } | undefined)?.waiting ?? 0;
  if (waiting > 0) {
    await waitFor(() => expect(within(compact()).getByTestId('crm-waiting-badge').textContent).toBe(String(waiting)));
  }
}

/** A promise with its resolve and reject at hand. */
function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

beforeEach(() => {
  fake.reset();
  fake.answer = backend;
  crmState = fresh;
  nextPreview = preview();
  overrides = {};
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('CRM cards', () => {
  it.each([
    ['crm_connected', 'connected', true, 'green', ['Pausar', 'Desconectar']],
    ['crm_paused', 'paused', true, 'amber', ['Retomar', 'Desconectar']],
    ['crm_connecting', 'connecting', false, 'grey', ['Conectar ao Quil CRM']],
    ['crm_disconnected', 'disconnected', false, 'grey', ['Conectar ao Quil CRM']],
    ['whatsapp_required', 'whatsapp_required', false, 'grey', ['Conectar ao Quil CRM']],
    ['crm_revoked', 'revoked', false, 'grey', ['Conectar ao Quil CRM']],
    ['crm_error', 'error', false, 'grey', ['Conectar ao Quil CRM']],
    ['crm_rebooting', 'error', false, 'grey', ['Conectar ao Quil CRM']],
  ])('backend status %s: page status %s, linked %s, %s dot, buttons %j', async (status, page, isLinked, dot, buttons) => {
    await renderLoaded({ ...linked, status });
    await waitFor(() => expect(card().dataset.status).toBe(page));
    expect(compact().getAttribute('aria-label')).toBe(isLinked ? 'Quil CRM conectado' : 'Conectar ao Quil CRM');
    expect(compact().textContent).toContain(isLinked ? 'Vendas' : 'Não conectado');
    expect(within(compact()).getByTestId('crm-waiting-badge').textContent).toBe('2');
    expect(screen.getByTestId('crm-status-dot').dataset.colour).toBe(dot);
    expect(within(card()).getAllByRole('button').map((b) => b.textContent?.trim())).toEqual(buttons);
    expect(card().textContent?.includes('Loja · Vendas')).toBe(isLinked);
    expect(card().textContent?.includes('*****8888')).toBe(isLinked);
    expect(card().textContent?.includes('Receba filas do CRM com confirmação obrigatória antes de cada envio.')).toBe(!isLinked);
    expect(screen.queryByRole('region', { name: 'Fila Quil CRM' }) !== null).toBe(isLinked);
  });

  it('hides the waiting counter at zero, and a linked compact card opens nothing', async () => {
    await renderLoaded({ ...linked, queue: { waiting: 0 } });
    await waitFor(() => expect(card().dataset.status).toBe('connected'));
    expect(within(compact()).queryByTestId('crm-waiting-badge')).toBeNull();
    fireEvent.click(compact());
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each([
    ['crm_connected', 'Pausar', 'Pause', 'crm_paused', 'Retomar'],
    ['crm_paused', 'Retomar', 'Resume', 'crm_connected', 'Pausar'],
    ['crm_connected', 'Desconectar', 'Disconnect', 'crm_disconnected', 'Conectar ao Quil CRM'],
  ])('a %s card\'s "%s" calls %s, is disabled meanwhile, and shows the state read after', async (from, button, method, to, after) => {
    const pending = deferred();
    overrides[method] = () => pending.promise;
    await renderLoaded({ ...linked, status: from });
    const btn = await within(card()).findByRole('button', { name: button });
    fireEvent.click(btn);
    await waitFor(() => expect(fake.argsOf(`crm.Service.${method}`)).toEqual([[]]));
    expect(within(card()).getAllByRole('button').every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    crmState = { ...linked, status: to };
    pending.resolve(null);
    expect(await within(card()).findByRole('button', { name: after })).toBeTruthy();
    expect(within(card()).getAllByRole('button').some((b) => (b as HTMLButtonElement).disabled)).toBe(false);
  });

  it('shows a failed card action in the card, and a failed first load', async () => {
    overrides.Pause = () => {
      throw new Error('CRM is not enrolled');
    };
    await renderLoaded(linked);
    fireEvent.click(await within(card()).findByRole('button', { name: 'Pausar' }));
    expect((await within(card()).findByRole('alert')).textContent).toBe(ACTION_FAILED);

    cleanup();
    overrides.GetState = () => {
      throw new Error('connection to the application lost');
    };
    render(<MainScreen status={{ status: 'connected' }} />);
    expect((await within(card()).findByRole('alert')).textContent).toBe('Não foi possível carregar o estado do CRM.');
  });

  it("follows the active instance's state events and ignores other instances'", async () => {
    await renderLoaded(linked);
    await waitFor(() => expect(card().dataset.status).toBe('connected'));
    emitState({ ...linked, status: 'crm_revoked' }, 'other');
    expect(card().dataset.status).toBe('connected');
    expect(screen.getByRole('region', { name: 'Fila Quil CRM' })).toBeTruthy();
    emitState({ ...linked, status: 'crm_revoked' });
    expect(card().dataset.status).toBe('revoked');
    expect(screen.queryByRole('region', { name: 'Fila Quil CRM' })).toBeNull();
  });
});

describe('enrollment dialog', () => {
  async function openDialog(state: State = fresh) {
    await renderLoaded(state);
    fireEvent.click(compact());
    return enrollDialog();
  }
  const field = (label: string) => within(enrollDialog()).getByLabelText(label) as HTMLInputElement | HTMLTextAreaElement;
  const submitButton = () => within(enrollDialog()).getAllByRole('button').at(-1) as HTMLButtonElement;

  it('opens with the origin, an empty focused code and this device, and submits only when both are filled', async () => {
    await openDialog();
    expect(field('Ambiente CRM').value).toBe('https://a.example');
    const code = field('Código de autorização') as HTMLTextAreaElement;
    expect(document.activeElement).toBe(code);
    expect(code.rows).toBe(4);
    expect(code.placeholder).toBe('Cole o código, JSON ou link seguro');
    expect(field('Nome deste dispositivo').value).toBe('Este computador');
    expect(submitButton().textContent).toBe('Conectar');
    expect(submitButton().disabled).toBe(true);

    fireEvent.change(code, { target: { value: '   ' } });
    expect(submitButton().disabled).toBe(true);
    fireEvent.change(code, { target: { value: 'VYD1-AAAA-BBBB' } });
    expect(submitButton().disabled).toBe(false);
    fireEvent.change(field('Nome deste dispositivo'), { target: { value: ' ' } });
    expect(submitButton().disabled).toBe(true);
  });

  it('takes the default origin when the state has none', async () => {
    await openDialog({ status: 'crm_disconnected', queue: { waiting: 1 } });
    expect(field('Ambiente CRM').value).toBe('https://crm.quil.example');
  });

  it('does nothing on Enter in the code, and enrolls on Ctrl+Enter with the code, the device and no identity', async () => {
    await openDialog();
    const code = field('Código de autorização');
    fireEvent.change(code, { target: { value: 'VYD1-AAAA' } });
    fireEvent.change(field('Nome deste dispositivo'), { target: { value: 'Caixa 2' } });
    // A prevented key press inserts nothing.
    expect(fireEvent.keyDown(code, { key: 'Enter' })).toBe(false);
    expect(crmCalls()).toEqual([]);

    fireEvent.keyDown(code, { key: 'Enter', ctrlKey: true });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(crmCalls().map((c) => c.method)).toEqual(['crm.Service.Enroll']);
    const [sentCode, device, identity] = fake.argsOf('crm.Service.Enroll')[0] as [string, Record<string, string>, unknown];
    expect([sentCode, device.name, device.appVersion, identity]).toEqual(['VYD1-AAAA', 'Caixa 2', '1.0.0', { jid: '', phone: '' }]);
    expect(['linux', 'darwin', 'win32']).toContain(device.platform);
  });

  it('keeps the dialog and the code when enrollment fails, showing the error in it', async () => {
    let fail = true;
    overrides.Enroll = () => {
      if (fail) throw new Error('invalid or expired authorization code');
    };
    await openDialog();
    fireEvent.change(field('Código de autorização'), { target: { value: 'VYD1-AAAA' } });
    fireEvent.click(submitButton());
    expect((await within(enrollDialog()).findByRole('alert')).textContent).toBe(ACTION_FAILED);
    expect(field('Código de autorização').value).toBe('VYD1-AAAA');
    expect(within(card()).queryByRole('alert')).toBeNull();

    fail = false;
    fireEvent.click(submitButton());
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    // A new opening starts with an empty code.
    fireEvent.click(compact());
    expect(field('Código de autorização').value).toBe('');
  });

  it.each([
    ['the same origin with a trailing slash', fresh, 'https://a.example/', ['Enroll']],
    ['a new origin before enrollment', fresh, 'https://b.example', ['SetOrigin', 'Enroll']],
  ])('%s takes one press', async (_, state, typed, calls) => {
    await openDialog(state);
    fireEvent.change(field('Ambiente CRM'), { target: { value: typed } });
    fireEvent.change(field('Código de autorização'), { target: { value: 'VYD1-AAAA' } });
    fireEvent.click(submitButton());
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(crmCalls().map((c) => c.method)).toEqual(calls.map((m) => `crm.Service.${m}`));
    if (calls.includes('SetOrigin')) expect(fake.argsOf('crm.Service.SetOrigin')).toEqual([[typed]]);
  });

  it('a new origin for an enrolled instance takes two presses, the first only warning', async () => {
    const enrolled = { ...linked, status: 'crm_revoked' };
    await openDialog(enrolled);
    fireEvent.change(field('Ambiente CRM'), { target: { value: 'https://b.example/' } });
    fireEvent.change(field('Código de autorização'), { target: { value: 'VYD1-AAAA' } });
    fireEvent.click(submitButton());
    expect(within(enrollDialog()).getByRole('status').textContent).toContain(WARNING_START);
    expect(submitButton().textContent).toBe('Confirmar troca');
    expect(crmCalls()).toEqual([]);

    // Editing the origin withdraws the confirmation: the next press warns again.
    fireEvent.change(field('Ambiente CRM'), { target: { value: 'https://c.example' } });
    expect(within(enrollDialog()).queryByRole('status')).toBeNull();
    expect(submitButton().textContent).toBe('Conectar');
    fireEvent.click(submitButton());
    expect(submitButton().textContent).toBe('Confirmar troca');
    expect(crmCalls()).toEqual([]);

    overrides.ConfirmOriginChange = () => {
      crmState = { status: 'crm_disconnected', origin: 'https://c.example', queue: {} };
    };
    fireEvent.click(submitButton());
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(crmCalls().map((c) => [c.method, c.args[0]])).toEqual([
      ['crm.Service.ConfirmOriginChange', 'https://c.example'],
      ['crm.Service.Enroll', 'VYD1-AAAA'],
    ]);
  });

  it('asks for the second press when the backend requires confirmation the page did not know of', async () => {
    // The page's state lags: no tenant, but the backend is enrolled.
    overrides.SetOrigin = () => {
      fake.emit('crm:confirmation-required', { instance: ACTIVE, payload: { oldOrigin: 'https://a.example', newOrigin: 'https://b.example' } });
      throw new Error('CRM origin change requires confirmation');
    };
    await openDialog(fresh);
    fireEvent.change(field('Ambiente CRM'), { target: { value: 'https://b.example' } });
    fireEvent.change(field('Código de autorização'), { target: { value: 'VYD1-AAAA' } });
    fireEvent.click(submitButton());
    await waitFor(() => expect(submitButton().textContent).toBe('Confirmar troca'));
    expect(within(enrollDialog()).getByRole('status').textContent).toContain(WARNING_START);
    expect(fake.argsOf('crm.Service.Enroll')).toEqual([]);

    fireEvent.click(submitButton());
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(crmCalls().map((c) => c.method)).toEqual(['crm.Service.SetOrigin', 'crm.Service.ConfirmOriginChange', 'crm.Service.Enroll']);
  });

  it('ignores a confirmation request of another instance', async () => {
    await openDialog(fresh);
    act(() => fake.emit('crm:confirmation-required', { instance: 'other', payload: { oldOrigin: 'x', newOrigin: 'y' } }));
    fireEvent.change(field('Ambiente CRM'), { target: { value: 'https://b.example' } });
    expect(submitButton().textContent).toBe('Conectar');
  });
});

describe('queue panel and delivery confirmation', () => {
  const panel = () => screen.getByRole('region', { name: 'Fila Quil CRM' });
  const counters = () =>
    ['waiting', 'confirmed', 'sending', 'sent', 'failed'].map((k) => within(panel()).getByTestId(`crm-count-${k}`).querySelector('dd')?.textContent);

  async function openReview(answer: unknown = preview()) {
    nextPreview = answer;
    await renderLoaded(linked);
    fireEvent.click(await within(await screen.findByRole('region', { name: 'Fila Quil CRM' })).findByRole('button', { name: 'Revisar antes de enviar' }));
    return screen.findByRole('alertdialog');
  }

  it('shows the counters of every queue event of the active instance', async () => {
    await renderLoaded(linked);
    await screen.findByRole('region', { name: 'Fila Quil CRM' });
    expect(counters()).toEqual(['2', '0', '0', '5', '1']);
    expect(within(panel()).getByTestId('crm-count-sent').textContent).toContain('(confirmados)');
    expect(within(panel()).queryByRole('status')).toBeNull();

    act(() => fake.emit('crm:queue', { instance: ACTIVE, payload: { waiting: 0, confirmed: 3, sending: 1, sent: 6 } }));
    expect(counters()).toEqual(['0', '3', '1', '6', '0']);
    expect(within(panel()).getByRole('status', { name: 'Envio em andamento' })).toBeTruthy();
    expect(within(panel()).queryByRole('button', { name: 'Revisar antes de enviar' })).toBeNull();
    expect(card().dataset.status).toBe('connected');

    act(() => fake.emit('crm:queue', { instance: 'other', payload: { waiting: 50 } }));
    expect(counters()[0]).toBe('0');
  });

  it('opens no dialog for a delivery without items, nor for an event', async () => {
    nextPreview = preview([]);
    await renderLoaded(linked);
    act(() => fake.emit('crm:work-available', { instance: ACTIVE, payload: { deliveryId: 'd1' } }));
    fireEvent.click(await within(await screen.findByRole('region', { name: 'Fila Quil CRM' })).findByRole('button', { name: 'Revisar antes de enviar' }));
    await waitFor(() => expect(fake.argsOf('crm.Service.GetNextDeliveryPreview')).toHaveLength(1));
    await waitFor(() => expect((within(panel()).getByRole('button', { name: 'Revisar antes de enviar' }) as HTMLButtonElement).disabled).toBe(false));
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('lists the delivery and confirms every listed item', async () => {
    const dialog = await openReview();
    expect(dialog.getAttribute('aria-labelledby')).toBe('crm-confirm-title');
    expect(within(dialog).getByRole('heading').textContent).toBe('Confirmar envio de 3 mensagens');
    expect(within(dialog).getByTestId('crm-confirm-origin').textContent).toBe('Loja · Vendas · *****8888');
    const rows = within(dialog).getAllByRole('listitem').map((li) => li.textContent);
    expect(rows).toEqual(['Ana · *****1111Olá Ana', 'Destinatário · *****2222Mídia: image', 'Caio · *****3333Veja o vídeo']);

    fireEvent.click(within(dialog).getByRole('button', { name: 'Confirmar e iniciar 3 envios' }));
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(fake.argsOf('crm.Service.ConfirmDelivery')).toEqual([[{ deliveryId: 'd1', itemIds: ['m1', 'm2', 'm3'] }]]);
  });

  it.each([
    [1, [items[0]], 'Confirmar envio de 1 mensagem', 'Confirmar e iniciar 1 envio'],
    [3, items, 'Confirmar envio de 3 mensagens', 'Confirmar e iniciar 3 envios'],
    [150, items.slice(0, 2), 'Confirmar envio de 150 mensagens', 'Confirmar e iniciar 2 envios'],
  ])('a delivery of %i with %j reads "%s" / "%s"', async (total, list, title, button) => {
    const dialog = await openReview(preview(list, total));
    expect(within(dialog).getByRole('heading').textContent).toBe(title);
    expect(within(dialog).getByRole('button', { name: button })).toBeTruthy();
  });

  it('rejects the delivery by its id', async () => {
    const dialog = await openReview();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Recusar envio' }));
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(fake.argsOf('crm.Service.RejectDelivery')).toEqual([['d1']]);
    expect(fake.argsOf('crm.Service.ConfirmDelivery')).toEqual([]);
  });

  it('stays open with the error when confirming fails, with the buttons disabled only meanwhile', async () => {
    const pending = deferred();
    overrides.ConfirmDelivery = () => pending.promise;
    const dialog = await openReview();
    const confirm = within(dialog).getByRole('button', { name: 'Confirmar e iniciar 3 envios' }) as HTMLButtonElement;
    const reject = within(dialog).getByRole('button', { name: 'Recusar envio' }) as HTMLButtonElement;
    fireEvent.click(confirm);
    await waitFor(() => expect(confirm.disabled && reject.disabled).toBe(true));
    pending.reject(new Error('CRM executor is paused'));
    expect((await within(dialog).findByRole('alert')).textContent).toBe(ACTION_FAILED);
    expect(screen.getByRole('alertdialog')).toBe(dialog);
    await waitFor(() => expect(confirm.disabled || reject.disabled).toBe(false));
    // The card does not repeat the error the dialog shows.
    expect(within(card()).queryByRole('alert')).toBeNull();
  });

  it('closes on Escape without confirming or rejecting anything', async () => {
    const dialog = await openReview();
    // Focus is in the dialog, on no button, so the key reaches it and Enter could confirm nothing.
    expect(document.activeElement).toBe(dialog);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(crmCalls().map((c) => c.method)).toEqual(['crm.Service.GetNextDeliveryPreview']);
  });
});
