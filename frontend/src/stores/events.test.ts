// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
vi.mock('../lib/backend', () => ({ subscribeEvent: () => () => {} }));
import { installBadgeListener, isEnvelope, onEvent, type RawSubscribe } from './events';
import { createInstanceStore } from './instanceStore';

/** A fake event bus: emit(name, payload) reaches every subscriber of that name. */
function bus() {
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const subscribe: RawSubscribe = (event, h) => {
    if (!handlers.has(event)) handlers.set(event, new Set());
    handlers.get(event)!.add(h);
    return () => handlers.get(event)!.delete(h);
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  return { subscribe, emit };
}

describe('envelope rule', () => {
  it.each([
    [{ instance: 'a', payload: null }, true],
    [{ instance: 'a', payload: { x: 1 } }, true],
    [{ instance: 'a' }, false],
    [{ instance: 3, payload: 1 }, false],
    [[{ instance: 'a', payload: 1 }], false],
    [null, false],
    ['text', false],
  ])('isEnvelope(%j) = %s', (p, want) => expect(isEnvelope(p)).toBe(want));

  it('passes the inner payload of the active instance and drops the others', () => {
    const store = createInstanceStore();
    const { subscribe, emit } = bus();
    const handler = vi.fn();
    const off = onEvent('wa:message', handler, store, subscribe);
    emit('wa:message', { instance: 'default', payload: { id: '1' } });
    emit('wa:message', { instance: 'other', payload: { id: '2' } });
    expect(handler.mock.calls).toEqual([[{ id: '1' }]]);
    off();
    emit('wa:message', { instance: 'default', payload: { id: '3' } });
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it('follows the active name as it changes', () => {
    const store = createInstanceStore();
    const { subscribe, emit } = bus();
    const handler = vi.fn();
    onEvent('wa:chat-list-update', handler, store, subscribe);
    store.setInstances([{ name: 'b', running: true, active: true, epoch: 2, waStatus: '', crmStatus: '' }]);
    emit('wa:chat-list-update', { instance: 'default', payload: null });
    emit('wa:chat-list-update', { instance: 'b', payload: null });
    expect(handler.mock.calls).toEqual([[null]]);
  });

  it('passes bare payloads unchanged', () => {
    const { subscribe, emit } = bus();
    const handler = vi.fn();
    onEvent('manager:instances', handler, createInstanceStore(), subscribe);
    const list = [{ name: 'a' }];
    emit('manager:instances', list);
    expect(handler).toHaveBeenCalledWith(list);
  });
});

describe('background badges', () => {
  it('counts badge events of inactive instances only', () => {
    const store = createInstanceStore();
    const { subscribe, emit } = bus();
    installBadgeListener(store, subscribe);
    const instancesBefore = store.getSnapshot().instances;
    emit('wa:message', { instance: 'b', payload: {} });
    emit('wa:message', { instance: 'default', payload: {} });
    emit('crm:work-available', { instance: 'b', payload: { deliveryId: 'd' } });
    emit('crm:confirmation-required', { instance: 'c', payload: {} });
    emit('wa:receipt', { instance: 'b', payload: {} });
    const s = store.getSnapshot();
    expect(s.badges).toEqual({ b: 2, c: 1 });
    expect(s.active).toBe('default');
    expect(s.instances).toBe(instancesBefore);
  });
});
