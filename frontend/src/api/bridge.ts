// The page's side of the bridge: one WebSocket to the application's "/bridge" carrying calls
// ({"id","method","args"} answered by {"id","result"} or {"id","error"}) and events
// ({"event","data"}). The socket is reopened whenever it drops.

/** The part of the browser's WebSocket that the client uses (tests pass a fake). */
export interface BridgeSocket {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}

export type EventHandler = (data: unknown) => void;

export interface BridgeOptions {
  url: string;
  createSocket?: (url: string) => BridgeSocket;
  /** Milliseconds to wait before reconnection attempt number `attempt` (0 for the first). */
  reconnectDelay?: (attempt: number) => number;
}

const OPEN = 1;

/** Error of a call whose connection dropped before its answer came. */
export const CONNECTION_LOST = 'connection to the application lost';

/** Back-off between reconnection attempts: 250 ms doubling up to 5 s. */
export function reconnectDelay(attempt: number): number {
  return Math.min(250 * 2 ** Math.max(0, attempt), 5000);
}

/** The bridge's address for a page served from `location`. */
export function bridgeURL(location: { protocol: string; host: string }): string {
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/bridge`;
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (err: Error) => void;
}

export class BridgeClient {
  private readonly url: string;
  private readonly createSocket: (url: string) => BridgeSocket;
  private readonly delay: (attempt: number) => number;
  private socket: BridgeSocket | null = null;
  private nextId = 1;
  /** Sent calls waiting for their answer, by id. */
  private readonly pending = new Map<number, Pending>();
  /** Frames of calls made while the socket was not open; sent on open. */
  private outbox: { id: number; frame: string }[] = [];
  private readonly handlers = new Map<string, Set<EventHandler>>();
  private readonly reconnectHandlers = new Set<() => void>();
  private attempt = 0;
  private connectedOnce = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;

  constructor(opts: BridgeOptions) {
    this.url = opts.url;
    this.createSocket = opts.createSocket ?? ((u) => new WebSocket(u) as unknown as BridgeSocket);
    this.delay = opts.reconnectDelay ?? reconnectDelay;
    this.connect();
  }

  /** Calls a bound method ("manager.Service.List"); resolves with its result, rejects with its error. */
  call(method: string, args: unknown[] = []): Promise<unknown> {
    if (this.closed) return Promise.reject(new Error('bridge closed'));
    const id = this.nextId++;
    const frame = JSON.stringify({ id, method, args });
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      if (this.socket && this.socket.readyState === OPEN) {
        this.socket.send(frame);
      } else {
        this.outbox.push({ id, frame });
      }
    });
  }

  /** Listens to an event; returns the function that stops listening. */
  subscribe(event: string, handler: EventHandler): () => void {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    return () => {
      const s = this.handlers.get(event);
      if (!s) return;
      s.delete(handler);
      if (s.size === 0) this.handlers.delete(event);
    };
  }

  /** Runs `handler` each time the socket opens again after a drop (events may have been missed). */
  onReconnect(handler: () => void): () => void {
    this.reconnectHandlers.add(handler);
    return () => this.reconnectHandlers.delete(handler);
  }

  /** Closes for good: no reconnection; waiting calls fail. */
  close(): void {
    this.closed = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const s = this.socket;
    this.socket = null;
    if (s) {
      s.onopen = s.onmessage = s.onclose = s.onerror = null;
      s.close();
    }
    this.failPending(new Error('bridge closed'));
    this.outbox = [];
  }

  private connect(): void {
    this.timer = null;
    if (this.closed) return;
    let s: BridgeSocket;
    try {
      s = this.createSocket(this.url);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = s;
    s.onopen = () => {
      this.attempt = 0;
      const queued = this.outbox;
      this.outbox = [];
      for (const q of queued) s.send(q.frame);
      if (this.connectedOnce) this.reconnectHandlers.forEach((h) => safely(h));
      this.connectedOnce = true;
    };
    s.onmessage = (ev) => this.receive(ev.data);
    s.onerror = () => {
      // A close event always follows; reconnection starts there.
    };
    s.onclose = () => {
      if (this.socket !== s) return;
      this.socket = null;
      // Calls already sent can no longer be answered: the server forgets them with the socket.
      const queuedIds = new Set(this.outbox.map((q) => q.id));
      for (const [id, p] of this.pending) {
        if (queuedIds.has(id)) continue;
        this.pending.delete(id);
        p.reject(new Error(CONNECTION_LOST));
      }
      this.scheduleReconnect();
    };
  }

  private scheduleReconnect(): void {
    if (this.closed || this.timer !== null) return;
    const wait = this.delay(this.attempt++);
    this.timer = setTimeout(() => this.connect(), wait);
  }

  private receive(raw: unknown): void {
    if (typeof raw !== 'string') return;
    let msg: unknown;
    try {
      msg = JSON.parse(raw);
    } catch {
      console.error('bridge: unreadable frame');
      return;
    }
    if (typeof msg !== 'object' || msg === null) return;
    const m = msg as Record<string, unknown>;
    if (typeof m.event === 'string') {
      const set = this.handlers.get(m.event);
      if (!set) return;
      // A copy: a handler may unsubscribe itself or others while the event is delivered.
      for (const h of [...set]) safely(() => h(m.data));
      return;
    }
    if (typeof m.id !== 'number') return;
    const p = this.pending.get(m.id);
    if (!p) return;
    this.pending.delete(m.id);
    if ('error' in m) {
      p.reject(new Error(typeof m.error === 'string' ? m.error : String(m.error)));
    } else {
      p.resolve(m.result ?? null);
    }
  }

  private failPending(err: Error): void {
    const all = [...this.pending.values()];
    this.pending.clear();
    for (const p of all) p.reject(err);
  }
}

function safely(fn: () => void): void {
  try {
    fn();
  } catch (err) {
    console.error('bridge: event handler failed:', err);
  }
}
