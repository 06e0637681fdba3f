// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import type { InstanceInfo } from '../lib/types';
import { createInstanceStore } from './instanceStore';

const info = (name: string, extra: Partial<InstanceInfo> = {}): InstanceInfo => ({
  name, running: true, active: false, epoch: 1, waStatus: 'connected', crmStatus: '', ...extra,
});

describe('instance store', () => {
  it('starts on "default" with nothing loaded', () => {
    const s = createInstanceStore().getSnapshot();
    expect(s).toMatchObject({ active: 'default', activeEpoch: 0, single: false, loaded: false, instances: [] });
  });

  it('replaces the state on every change and notifies subscribers', () => {
    const store = createInstanceStore();
    const seen = vi.fn();
    store.subscribe(seen);
    const before = store.getSnapshot();
    store.setInstances([info('a', { active: true, epoch: 3 }), info('b')]);
    const after = store.getSnapshot();
    expect(after).not.toBe(before);
    expect(before.loaded).toBe(false);
    expect(after).toMatchObject({ active: 'a', activeEpoch: 3, loaded: true });
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it('keeps the old active name and epoch when no entry is active', () => {
    const store = createInstanceStore();
    store.setInstances([info('a', { active: true, epoch: 3 })]);
    store.setInstances([info('a'), info('b')]);
    expect(store.getSnapshot()).toMatchObject({ active: 'a', activeEpoch: 3 });
  });

  it('treats a missing epoch of the active entry as 0', () => {
    const store = createInstanceStore();
    store.setInstances([{ ...info('a', { active: true }), epoch: undefined as unknown as number }]);
    expect(store.getSnapshot().activeEpoch).toBe(0);
  });

  it('changes single mode only when it differs', () => {
    const store = createInstanceStore();
    const seen = vi.fn();
    store.subscribe(seen);
    store.setSingle(false);
    expect(seen).not.toHaveBeenCalled();
    store.setSingle(true);
    expect(store.isSingle()).toBe(true);
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it('counts only background badge events', () => {
    const store = createInstanceStore();
    store.noteBackgroundEvent('b', 'wa:message');
    store.noteBackgroundEvent('b', 'crm:work-available');
    store.noteBackgroundEvent('b', 'crm:confirmation-required');
    store.noteBackgroundEvent('b', 'wa:receipt');
    store.noteBackgroundEvent('c', 'wa:chat-list-update');
    expect(store.getSnapshot().badges).toEqual({ b: 3 });
  });

  it('clears a badge by click and by a list that makes the instance active', () => {
    const store = createInstanceStore();
    store.noteBackgroundEvent('b', 'wa:message');
    store.noteBackgroundEvent('c', 'wa:message');
    const before = store.getSnapshot();
    store.clearBadge('b');
    expect(store.getSnapshot().badges).toEqual({ c: 1 });
    expect(before.badges).toEqual({ b: 1, c: 1 });

    const seen = vi.fn();
    store.subscribe(seen);
    store.clearBadge('nobody');
    expect(seen).not.toHaveBeenCalled();

    store.setInstances([info('b'), info('c', { active: true, epoch: 7 })]);
    expect(store.getSnapshot().badges).toEqual({});
  });
});
