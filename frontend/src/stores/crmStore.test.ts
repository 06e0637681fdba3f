import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../lib/backend', async () => (await import('../lib/testing')).backendModule);
import { DEFAULT_CRM_ORIGIN } from '../lib/crm';
import { fake } from '../lib/testing';
import { ACTION_FAILED, createCrmStore, LOAD_FAILED, type CrmStore } from './crmStore';
import { instanceStore } from './instanceStore';

// The active instance of these tests is the instance store's initial one.
const ACTIVE = 'default';

const linked = {
  status: 'crm_connected',
  origin: 'https://a.example',
  tenant: { id: 1, name: 'Loja' },
  instance: { id: 2, name: 'Vendas', phone: '*****8888' },
  queue: { waiting: 2, confirmed: 0, sending: 0, sent: 5, failed: 1 },
};

const preview = (items: string[], deliveryId = 'd1') => ({
  deliveryId,
  tenant: { id: 1, name: 'Loja' },
  instance: { id: 2, name: 'Vendas' },
  total: items.length,
  items: items.map((id) => ({ clientMessageId: id, recipient: '*****1111', kind: 'text', preview: id })),
});

/** A promise with its resolve and reject at hand. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * Runs every continuation of already settled promises: they are all microtasks, which run before
 * the next macrotask whatever the machine's load.
 */
const drainMicrotasks = () => new Promise((r) => setTimeout(r, 0));

let store: CrmStore;
let stop: () => void;
let backendState: unknown;

function startStore() {
  store = createCrmStore();
  stop = store.start();
}

beforeEach(() => {
  expect(instanceStore.getActive()).toBe(ACTIVE);
  fake.reset();
  backendState = linked;
  fake.answer = (m) => (m === 'crm.Service.GetState' ? structuredClone(backendState) : undefined);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  stop?.();
  vi.restoreAllMocks();
});

describe('CRM page state and events', () => {
  it('starts disconnected at the default origin, then shows the loaded state', async () => {
    store = createCrmStore();
    expect(store.getSnapshot()).toMatchObject({ view: { status: 'disconnected', origin: DEFAULT_CRM_ORIGIN }, busy: false, actionError: '', preview: null });
    stop = store.start();
    await vi.waitFor(() => expect(store.getSnapshot().view.status).toBe('connected'));
    expect(store.getSnapshot().view.instance).toEqual({ id: 2, name: 'Vendas', phone: '*****8888' });
  });

  it("takes the active instance's state and queue events and ignores other instances'", async () => {
    startStore();
    await vi.waitFor(() => expect(store.getSnapshot().view.status).toBe('connected'));

    fake.emit('crm:state', { instance: 'other', payload: { ...linked, status: 'crm_revoked' } });
    fake.emit('crm:queue', { instance: 'other', payload: { waiting: 99 } });
    expect(store.getSnapshot().view).toMatchObject({ status: 'connected', queue: { waiting: 2 } });

    fake.emit('crm:queue', { instance: ACTIVE, payload: { waiting: 7, sending: 1, sent: 6 } });
    // Only the counters change; a counter the payload lacks is 0.
    expect(store.getSnapshot().view).toMatchObject({
      status: 'connected',
      tenant: { name: 'Loja' },
      queue: { waiting: 7, confirmed: 0, sending: 1, sent: 6, failed: 0 },
    });

    fake.emit('crm:state', { instance: ACTIVE, payload: { status: 'crm_paused', origin: 'https://a.example', queue: {} } });
    expect(store.getSnapshot().view).toEqual({
      status: 'paused', origin: 'https://a.example', queue: { waiting: 0, confirmed: 0, sending: 0, sent: 0, failed: 0 },
    });
  });

  it('keeps events that arrive while a GetState answer is on its way', async () => {
    const answer = deferred<unknown>();
    fake.answer = (m) => (m === 'crm.Service.GetState' ? answer.promise : undefined);
    startStore();
    fake.emit('crm:state', { instance: ACTIVE, payload: { ...linked, status: 'crm_paused' } });
    answer.resolve(linked);
    await drainMicrotasks();
    expect(store.getSnapshot().view.status).toBe('paused');

    // A queue event during a read keeps its counters; the rest of the answer is taken.
    const second = deferred<unknown>();
    fake.answer = (m) => (m === 'crm.Service.GetState' ? second.promise : undefined);
    const load = store.load();
    fake.emit('crm:queue', { instance: ACTIVE, payload: { waiting: 9 } });
    second.resolve({ ...linked, status: 'crm_connected' });
    await load;
    expect(store.getSnapshot().view).toMatchObject({ status: 'connected', queue: { waiting: 9, sent: 0 } });
  });

  it('shows a failed first load until a state arrives', async () => {
    fake.answer = () => {
      throw new Error('bridge closed');
    };
    startStore();
    await vi.waitFor(() => expect(store.getSnapshot().actionError).toBe(LOAD_FAILED));
    expect(store.getSnapshot().view.status).toBe('disconnected');
    fake.emit('crm:state', { instance: ACTIVE, payload: linked });
    expect(store.getSnapshot()).toMatchObject({ actionError: '', view: { status: 'connected' } });
  });

  it('stops listening when stopped, and drops an answer that comes after', async () => {
    const answer = deferred<unknown>();
    fake.answer = (m) => (m === 'crm.Service.GetState' ? answer.promise : undefined);
    startStore();
    expect(fake.subscriberCount('crm:state')).toBe(1);
    stop();
    expect(['crm:state', 'crm:queue', 'crm:confirmation-required'].map((e) => fake.subscriberCount(e))).toEqual([0, 0, 0]);
    answer.resolve(linked);
    await drainMicrotasks();
    expect(store.getSnapshot().view.status).toBe('disconnected');
  });

  it("counts the active instance's requests to confirm an origin change", () => {
    startStore();
    fake.emit('crm:confirmation-required', { instance: 'other', payload: { oldOrigin: 'a', newOrigin: 'b' } });
    expect(store.getSnapshot().originRequests).toBe(0);
    fake.emit('crm:confirmation-required', { instance: ACTIVE, payload: { oldOrigin: 'a', newOrigin: 'b' } });
    expect(store.getSnapshot().originRequests).toBe(1);
  });
});

describe('CRM actions', () => {
  it('are busy while running, clear the last error, and read the state again after', async () => {
    startStore();
    await vi.waitFor(() => expect(store.getSnapshot().view.status).toBe('connected'));
    const pause = deferred<unknown>();
    fake.answer = (m) => {
      if (m === 'crm.Service.Pause') return pause.promise;
      if (m === 'crm.Service.Resume') throw new Error('CRM enrollment is temporarily unavailable');
      if (m === 'crm.Service.GetState') return structuredClone(backendState);
      return undefined;
    };

    await expect(store.resume()).rejects.toThrow('CRM enrollment is temporarily unavailable');
    expect(store.getSnapshot()).toMatchObject({ busy: false, actionError: ACTION_FAILED });

    const loads = fake.argsOf('GetState').length;
    const done = store.pause();
    expect(store.getSnapshot()).toMatchObject({ busy: true, actionError: '' });
    backendState = { ...linked, status: 'crm_paused' };
    pause.resolve(null);
    await done;
    expect(fake.argsOf('GetState')).toHaveLength(loads + 1);
    expect(store.getSnapshot()).toMatchObject({ busy: false, actionError: '', view: { status: 'paused' } });
  });

  it('read the state again after a failure too', async () => {
    startStore();
    await vi.waitFor(() => expect(store.getSnapshot().view.status).toBe('connected'));
    fake.answer = (m) => {
      if (m === 'crm.Service.Disconnect') throw new Error('CRM is not enrolled');
      if (m === 'crm.Service.GetState') return { ...linked, status: 'crm_disconnected' };
      return undefined;
    };
    await expect(store.disconnect()).rejects.toThrow();
    expect(store.getSnapshot()).toMatchObject({ actionError: ACTION_FAILED, view: { status: 'disconnected' } });
  });

  it('succeed when only the read after them fails', async () => {
    startStore();
    await vi.waitFor(() => expect(store.getSnapshot().view.status).toBe('connected'));
    fake.answer = (m) => {
      if (m === 'crm.Service.GetState') throw new Error('connection to the application lost');
      return undefined;
    };
    await expect(store.pause()).resolves.toBeUndefined();
    expect(store.getSnapshot()).toMatchObject({ busy: false, actionError: '' });
  });

  it('stay busy until the last of two overlapping actions ends', async () => {
    startStore();
    const pause = deferred<unknown>();
    const review = deferred<unknown>();
    fake.answer = (m) => {
      if (m === 'crm.Service.Pause') return pause.promise;
      if (m === 'crm.Service.GetNextDeliveryPreview') return review.promise;
      if (m === 'crm.Service.GetState') return structuredClone(backendState);
      return undefined;
    };
    const a = store.pause();
    const b = store.review();
    pause.resolve(null);
    await a;
    expect(store.getSnapshot().busy).toBe(true);
    review.resolve(preview([]));
    await b;
    expect(store.getSnapshot().busy).toBe(false);
  });

  it.each([
    ['the origin unchanged', null, ['Enroll']],
    ['a new origin before enrollment', 'SetOrigin', ['SetOrigin', 'Enroll']],
    ['a confirmed new origin', 'ConfirmOriginChange', ['ConfirmOriginChange', 'Enroll']],
  ] as const)('enroll with %s', async (_, originCall, calls) => {
    startStore();
    await store.enroll('VYD1-CODE', 'Caixa', 'https://b.example/', originCall);
    const made = fake.calls.map((c) => c.method).filter((m) => m !== 'crm.Service.GetState');
    expect(made).toEqual(calls.map((c) => `crm.Service.${c}`));
    if (originCall) expect(fake.argsOf(originCall)).toEqual([['https://b.example/']]);
    expect(fake.argsOf('Enroll')[0].slice(0, 2)).toEqual(['VYD1-CODE', expect.objectContaining({ name: 'Caixa' })]);
  });

  it('enroll does not enroll when the origin change failed', async () => {
    startStore();
    fake.answer = (m) => {
      if (m === 'crm.Service.SetOrigin') throw new Error('CRM origin must use HTTPS');
      return m === 'crm.Service.GetState' ? linked : undefined;
    };
    await expect(store.enroll('VYD1-CODE', 'Caixa', 'http://b.example', 'SetOrigin')).rejects.toThrow();
    expect(fake.argsOf('Enroll')).toEqual([]);
    expect(store.getSnapshot().actionError).toBe(ACTION_FAILED);
  });
});

describe('delivery review', () => {
  it.each([
    ['a delivery with items', preview(['m1', 'm2']), true],
    ['a delivery without items', preview([]), false],
    ['items without a delivery id', preview(['m1'], ''), false],
    ['nothing', null, false],
  ])('%s becomes the preview under review: %s', async (_, answer, shown) => {
    startStore();
    fake.answer = (m) => (m === 'crm.Service.GetNextDeliveryPreview' ? answer : m === 'crm.Service.GetState' ? linked : undefined);
    await store.review();
    expect(store.getSnapshot().preview !== null).toBe(shown);
  });

  it('a failed review clears the preview and shows the error', async () => {
    startStore();
    fake.answer = (m) => (m === 'crm.Service.GetNextDeliveryPreview' ? preview(['m1']) : m === 'crm.Service.GetState' ? linked : undefined);
    await store.review();
    fake.answer = (m) => {
      if (m === 'crm.Service.GetNextDeliveryPreview') throw new Error('CRM is not enrolled');
      return m === 'crm.Service.GetState' ? linked : undefined;
    };
    await expect(store.review()).rejects.toThrow();
    expect(store.getSnapshot()).toMatchObject({ preview: null, actionError: ACTION_FAILED });
  });

  it('confirms every listed item, or rejects the delivery, and then closes the review', async () => {
    startStore();
    fake.answer = (m) => (m === 'crm.Service.GetNextDeliveryPreview' ? preview(['m1', 'm2', 'm3']) : m === 'crm.Service.GetState' ? linked : undefined);
    await store.review();
    await store.confirmDelivery();
    expect(fake.argsOf('ConfirmDelivery')).toEqual([[{ deliveryId: 'd1', itemIds: ['m1', 'm2', 'm3'] }]]);
    expect(store.getSnapshot().preview).toBeNull();

    await store.review();
    await store.rejectDelivery();
    expect(fake.argsOf('RejectDelivery')).toEqual([['d1']]);
    expect(store.getSnapshot().preview).toBeNull();
    await expect(store.confirmDelivery()).rejects.toThrow();
    expect(fake.argsOf('ConfirmDelivery')).toHaveLength(1);
  });

  it('keeps the review open when confirming or rejecting fails', async () => {
    startStore();
    fake.answer = (m) => {
      if (m === 'crm.Service.GetNextDeliveryPreview') return preview(['m1']);
      if (m === 'crm.Service.ConfirmDelivery') throw new Error('CRM executor is paused');
      if (m === 'crm.Service.RejectDelivery') throw new Error('CRM enrollment is temporarily unavailable');
      return m === 'crm.Service.GetState' ? linked : undefined;
    };
    await store.review();
    await expect(store.confirmDelivery()).rejects.toThrow();
    expect(store.getSnapshot()).toMatchObject({ preview: { deliveryId: 'd1' }, actionError: ACTION_FAILED });
    await expect(store.rejectDelivery()).rejects.toThrow();
    expect(store.getSnapshot().preview?.deliveryId).toBe('d1');
  });

  it('sends one answer when asked twice while it is on its way', async () => {
    startStore();
    const confirm = deferred<unknown>();
    fake.answer = (m) => {
      if (m === 'crm.Service.GetNextDeliveryPreview') return preview(['m1']);
      if (m === 'crm.Service.ConfirmDelivery') return confirm.promise;
      return m === 'crm.Service.GetState' ? linked : undefined;
    };
    await store.review();
    const first = store.confirmDelivery();
    const second = store.confirmDelivery();
    const third = store.rejectDelivery();
    confirm.resolve(null);
    await Promise.all([first, second, third]);
    expect(fake.argsOf('ConfirmDelivery')).toHaveLength(1);
    expect(fake.argsOf('RejectDelivery')).toEqual([]);
  });

  it('closing the review answers nothing', async () => {
    startStore();
    fake.answer = (m) => (m === 'crm.Service.GetNextDeliveryPreview' ? preview(['m1']) : m === 'crm.Service.GetState' ? linked : undefined);
    await store.review();
    store.dismissPreview();
    expect(store.getSnapshot().preview).toBeNull();
    expect([...fake.argsOf('ConfirmDelivery'), ...fake.argsOf('RejectDelivery')]).toEqual([]);
  });
});
