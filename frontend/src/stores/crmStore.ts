// The CRM page state of one main screen: the active instance's CRM view, a busy flag, the last
// action's error and the delivery preview under review. Fed by GetState and the instance's
// "crm:state" / "crm:queue" events; replaced, never changed in place.
import { useSyncExternalStore } from 'react';
import { logFailure } from '../lib/backend';
import {
  crmClient, initialCrmView, isReviewable, toCrmView, toQueue, type CrmClient, type CrmDeliveryPreview, type CrmView,
} from '../lib/crm';
import { onEvent } from './events';

export const LOAD_FAILED = 'Não foi possível carregar o estado do CRM.';
export const ACTION_FAILED = 'A operação não pôde ser concluída com segurança.';

export interface CrmPageState {
  view: CrmView;
  busy: boolean;
  actionError: string;
  preview: CrmDeliveryPreview | null;
  /** How many "crm:confirmation-required" events the active instance sent while this screen lived. */
  originRequests: number;
}

export type Listen = (event: string, handler: (payload: unknown) => void) => () => void;

export function createCrmStore(client: CrmClient = crmClient, listen: Listen = onEvent) {
  let state: CrmPageState = { view: initialCrmView(), busy: false, actionError: '', preview: null, originRequests: 0 };
  const listeners = new Set<() => void>();
  let running = 0;
  let live = false;
  let offs: (() => void)[] = [];
  // Counted per event: a GetState answer must not undo an event that arrived while it was on its way.
  let stateEvents = 0;
  let queueEvents = 0;

  function replace(patch: Partial<CrmPageState>) {
    state = { ...state, ...patch };
    for (const l of [...listeners]) l();
  }

  function clearLoadError(): Partial<CrmPageState> {
    return state.actionError === LOAD_FAILED ? { actionError: '' } : {};
  }

  async function fetchState(): Promise<void> {
    const sentAfterState = stateEvents;
    const sentAfterQueue = queueEvents;
    const view = await client.getState();
    if (!live || stateEvents !== sentAfterState) return;
    const queue = queueEvents !== sentAfterQueue ? state.view.queue : view.queue;
    replace({ view: { ...view, queue }, ...clearLoadError() });
  }

  function load(): Promise<void> {
    return fetchState().catch((err) => {
      logFailure('load CRM state', err);
      if (live) replace({ actionError: LOAD_FAILED });
    });
  }

  /** Runs one action: busy meanwhile, the error cleared first and set on failure, the state read again after. */
  async function run<T>(action: string, fn: () => Promise<T>): Promise<T> {
    running++;
    replace({ busy: true, actionError: '' });
    try {
      return await fn();
    } catch (err) {
      logFailure(action, err);
      if (live) replace({ actionError: ACTION_FAILED });
      throw err;
    } finally {
      // The action's own outcome stands whether or not this read succeeds; events keep the view current.
      await fetchState().catch((err) => logFailure('reload CRM state', err));
      running--;
      replace({ busy: running > 0 });
    }
  }

  /**
   * Sends the user's answer to the delivery under review, then closes the review. While one answer
   * is on its way a second (a double click) is the same call, not another.
   */
  let answering: Promise<void> | null = null;
  function answer(action: string, send: (p: CrmDeliveryPreview) => Promise<void>): Promise<void> {
    if (answering) return answering;
    const p = state.preview;
    if (!p) return Promise.reject(new Error('no delivery under review'));
    answering = run(action, async () => {
      await send(p);
      if (live && state.preview === p) replace({ preview: null });
    }).finally(() => {
      answering = null;
    });
    return answering;
  }

  return {
    subscribe(listener: () => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    getSnapshot(): CrmPageState {
      return state;
    },

    /** Listens to the active instance's CRM events and loads the state; returns the stop function. */
    start(): () => void {
      live = true;
      offs = [
        listen('crm:state', (payload) => {
          stateEvents++;
          replace({ view: toCrmView(payload), ...clearLoadError() });
        }),
        listen('crm:queue', (payload) => {
          queueEvents++;
          replace({ view: { ...state.view, queue: toQueue(payload) } });
        }),
        listen('crm:confirmation-required', () => replace({ originRequests: state.originRequests + 1 })),
      ];
      load();
      return () => {
        live = false;
        offs.forEach((off) => off());
        offs = [];
      };
    },

    /** Reads the state again (also after the bridge came back). */
    load,

    /** Changes the origin when `originCall` says so, then enrolls with the code and device name. */
    enroll(code: string, deviceName: string, origin: string, originCall: 'SetOrigin' | 'ConfirmOriginChange' | null) {
      return run('enroll CRM', async () => {
        if (originCall === 'SetOrigin') await client.setOrigin(origin);
        else if (originCall === 'ConfirmOriginChange') await client.confirmOriginChange(origin);
        await client.enroll(code, deviceName);
      });
    },
    pause: () => run('pause CRM', () => client.pause()),
    resume: () => run('resume CRM', () => client.resume()),
    disconnect: () => run('disconnect CRM', () => client.disconnect()),

    /** Asks for the next delivery; one with an id and items becomes the preview under review. */
    review() {
      return run('load CRM delivery preview', async () => {
        let preview: CrmDeliveryPreview | null = null;
        try {
          const p = await client.nextDeliveryPreview();
          if (isReviewable(p)) preview = p;
        } finally {
          if (live) replace({ preview });
        }
      });
    },

    /** Confirms every listed item of the preview under review. */
    confirmDelivery() {
      return answer('confirm CRM delivery', (p) => client.confirmDelivery(p.deliveryId, p.items.map((i) => i.clientMessageId)));
    },

    rejectDelivery() {
      return answer('reject CRM delivery', (p) => client.rejectDelivery(p.deliveryId));
    },

    /** Closes the review without answering the CRM: nothing is confirmed or rejected. */
    dismissPreview() {
      if (state.preview) replace({ preview: null });
    },
  };
}

export type CrmStore = ReturnType<typeof createCrmStore>;

export function useCrmStore(store: CrmStore): CrmPageState {
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}
