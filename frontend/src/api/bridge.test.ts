import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BridgeClient, CONNECTION_LOST, bridgeURL, reconnectDelay, type BridgeSocket } from './bridge';

class FakeSocket implements BridgeSocket {
  readyState = 0;
  sent: unknown[] = [];
  closed = false;
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  constructor(readonly url: string) {}
  send(data: string) {
    if (this.readyState !== 1) throw new Error('send on a socket that is not open');
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.closed = true;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  drop() {
    this.readyState = 3;
    this.onerror?.({});
    this.onclose?.({});
  }
  deliver(msg: unknown) {
    this.onmessage?.({ data: typeof msg === 'string' ? msg : JSON.stringify(msg) });
  }
}

function setup() {
  const sockets: FakeSocket[] = [];
  const client = new BridgeClient({
    url: 'ws://127.0.0.1:4000/bridge',
    createSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
  });
  return { client, sockets, last: () => sockets[sockets.length - 1] };
}

describe('bridge client', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('sends calls made before the socket opens once it opens, and settles them by id', async () => {
    const { client, last } = setup();
    expect(last().url).toBe('ws://127.0.0.1:4000/bridge');
    const list = client.call('manager.Service.List');
    const active = client.call('manager.Service.SetActive', ['nope']);
    expect(last().sent).toEqual([]);
    last().open();
    expect(last().sent).toEqual([
      { id: 1, method: 'manager.Service.List', args: [] },
      { id: 2, method: 'manager.Service.SetActive', args: ['nope'] },
    ]);
    // Answers in any order.
    last().deliver({ id: 2, error: 'unknown instance' });
    last().deliver({ id: 1, result: [{ name: 'default' }] });
    await expect(list).resolves.toEqual([{ name: 'default' }]);
    await expect(active).rejects.toThrow('unknown instance');

    const later = client.call('manager.Service.ActiveName');
    expect(last().sent[2]).toEqual({ id: 3, method: 'manager.Service.ActiveName', args: [] });
    last().deliver({ id: 3, result: null });
    await expect(later).resolves.toBeNull();
  });

  it('delivers events to every subscriber until it unsubscribes', () => {
    const { client, last } = setup();
    last().open();
    const a = vi.fn();
    const b = vi.fn();
    const offA = client.subscribe('manager:instances', a);
    client.subscribe('manager:instances', b);
    const other = vi.fn();
    client.subscribe('wa:message', other);

    last().deliver({ event: 'manager:instances', data: [{ name: 'default' }] });
    expect(a).toHaveBeenCalledWith([{ name: 'default' }]);
    expect(b).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();

    offA();
    offA();
    last().deliver({ event: 'manager:instances', data: [] });
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(2);
  });

  it('keeps delivering when a handler throws and ignores frames it cannot read', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { client, last } = setup();
    last().open();
    const good = vi.fn();
    client.subscribe('x', () => {
      throw new Error('handler bug');
    });
    client.subscribe('x', good);
    last().deliver('not json');
    last().deliver('null');
    last().deliver({ id: 99, result: 1 });
    last().deliver({ event: 'x', data: 7 });
    expect(good).toHaveBeenCalledWith(7);
  });

  it('reconnects after a drop, fails the calls in flight and resends the queued ones', async () => {
    const { client, sockets, last } = setup();
    const reconnected = vi.fn();
    client.onReconnect(reconnected);
    last().open();
    expect(reconnected).not.toHaveBeenCalled();
    const inFlight = client.call('manager.Service.List');
    const events = vi.fn();
    client.subscribe('manager:instances', events);

    last().drop();
    await expect(inFlight).rejects.toThrow(CONNECTION_LOST);
    const queued = client.call('manager.Service.ActiveName');

    // No new socket before the back-off has passed.
    vi.advanceTimersByTime(reconnectDelay(0) - 1);
    expect(sockets).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(sockets).toHaveLength(2);

    // That attempt fails too: the next one waits longer.
    last().drop();
    vi.advanceTimersByTime(reconnectDelay(1) - 1);
    expect(sockets).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(sockets).toHaveLength(3);

    last().open();
    expect(reconnected).toHaveBeenCalledTimes(1);
    expect(last().sent).toEqual([{ id: 2, method: 'manager.Service.ActiveName', args: [] }]);
    last().deliver({ id: 2, result: 'default' });
    await expect(queued).resolves.toBe('default');

    // Subscriptions outlive the socket.
    last().deliver({ event: 'manager:instances', data: [] });
    expect(events).toHaveBeenCalledTimes(1);

    // After a successful open the back-off starts again from the shortest wait.
    last().drop();
    vi.advanceTimersByTime(reconnectDelay(0));
    expect(sockets).toHaveLength(4);
  });

  it('stops for good on close', async () => {
    const { client, sockets, last } = setup();
    last().open();
    const waiting = client.call('manager.Service.List');
    client.close();
    await expect(waiting).rejects.toThrow('bridge closed');
    expect(sockets[0].closed).toBe(true);
    vi.advanceTimersByTime(60_000);
    expect(sockets).toHaveLength(1);
    await expect(client.call('manager.Service.List')).rejects.toThrow('bridge closed');
  });

  it('waits 250 ms doubling up to 5 s between attempts', () => {
    const table: [number, number][] = [
      [0, 250],
      [1, 500],
      [2, 1000],
      [3, 2000],
      [4, 4000],
      [5, 5000],
      [40, 5000],
    ];
    for (const [attempt, ms] of table) expect(reconnectDelay(attempt)).toBe(ms);
  });

  it('derives the bridge address from the page address', () => {
    expect(bridgeURL({ protocol: 'http:', host: '127.0.0.1:4567' })).toBe('ws://127.0.0.1:4567/bridge');
    expect(bridgeURL({ protocol: 'https:', host: 'h:1' })).toBe('wss://h:1/bridge');
  });
});
