// Event listeners with the envelope rule: events of the active instance reach
// the handler, events of other instances only count as background badges.
import { subscribeEvent } from '../lib/backend';
import type { Envelope } from '../lib/types';
import { BADGE_EVENTS, instanceStore, type InstanceStore } from './instanceStore';

export type RawSubscribe = (event: string, handler: (payload: unknown) => void) => () => void;

export function isEnvelope(payload: unknown): payload is Envelope {
  return (
    typeof payload === 'object' &&
    payload !== null &&
    !Array.isArray(payload) &&
    typeof (payload as Record<string, unknown>).instance === 'string' &&
    'payload' in payload
  );
}

/** Applies the envelope rule to one emission. */
export function routeEvent<T>(payload: unknown, activeName: string, handler: (payload: T) => void): void {
  if (isEnvelope(payload)) {
    if (payload.instance === activeName) handler(payload.payload as T);
    return;
  }
  handler(payload as T);
}

/** Envelope listener for the active instance; returns the unsubscribe function. */
export function onEvent<T = unknown>(
  event: string,
  handler: (payload: T) => void,
  store: InstanceStore = instanceStore,
  subscribe: RawSubscribe = subscribeEvent,
): () => void {
  return subscribe(event, (payload) => routeEvent(payload, store.getActive(), handler));
}

/** Counts background events of inactive instances; installed once at page start. */
export function installBadgeListener(
  store: InstanceStore = instanceStore,
  subscribe: RawSubscribe = subscribeEvent,
): () => void {
  const offs = BADGE_EVENTS.map((event) =>
    subscribe(event, (payload) => {
      if (isEnvelope(payload) && payload.instance !== store.getActive()) {
        store.noteBackgroundEvent(payload.instance, event);
      }
    }),
  );
  return () => offs.forEach((off) => off());
}
