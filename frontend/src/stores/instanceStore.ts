// The page's instance store. Each operation builds a new state object so that
// useSyncExternalStore sees every change; nothing is mutated in place.
import { useSyncExternalStore } from 'react';
import type { InstanceInfo } from '../lib/types';

export interface InstanceState {
  active: string;
  activeEpoch: number;
  single: boolean;
  loaded: boolean;
  instances: InstanceInfo[];
  badges: Readonly<Record<string, number>>;
}

export const BADGE_EVENTS: readonly string[] = ['wa:message', 'crm:confirmation-required', 'crm:work-available'];

export function initialInstanceState(): InstanceState {
  return { active: 'default', activeEpoch: 0, single: false, loaded: false, instances: [], badges: {} };
}

function withoutBadge(badges: Readonly<Record<string, number>>, name: string): Readonly<Record<string, number>> {
  if (!(name in badges)) return badges;
  const next = { ...badges };
  delete next[name];
  return next;
}

export function createInstanceStore(initial: InstanceState = initialInstanceState()) {
  let state = initial;
  const listeners = new Set<() => void>();

  function replace(next: InstanceState) {
    state = next;
    for (const l of [...listeners]) l();
  }

  return {
    subscribe(listener: () => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    getSnapshot(): InstanceState {
      return state;
    },
    getActive(): string {
      return state.active;
    },
    isSingle(): boolean {
      return state.single;
    },
    setSingle(single: boolean) {
      if (state.single !== single) replace({ ...state, single });
    },
    setInstances(list: InstanceInfo[]) {
      const instances = Array.isArray(list) ? [...list] : [];
      const activeEntry = instances.find((i) => i.active);
      const active = activeEntry ? activeEntry.name : state.active;
      const activeEpoch = activeEntry ? (activeEntry.epoch ?? 0) : state.activeEpoch;
      replace({ ...state, instances, active, activeEpoch, loaded: true, badges: withoutBadge(state.badges, active) });
    },
    noteBackgroundEvent(instance: string, event: string) {
      if (!BADGE_EVENTS.includes(event)) return;
      replace({ ...state, badges: { ...state.badges, [instance]: (state.badges[instance] ?? 0) + 1 } });
    },
    clearBadge(name: string) {
      if (name in state.badges) replace({ ...state, badges: withoutBadge(state.badges, name) });
    },
  };
}

export type InstanceStore = ReturnType<typeof createInstanceStore>;

/** The one store of the page. */
export const instanceStore = createInstanceStore();

export function useInstanceStore(store: InstanceStore = instanceStore): InstanceState {
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}
