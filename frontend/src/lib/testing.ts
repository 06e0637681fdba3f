// In-memory stand-in for lib/backend in component tests:
//   vi.mock('../lib/backend', async () => (await import('../lib/testing')).backendModule);
// Calls are recorded and answered by `fake.answer`; events are emitted with `fake.emit`.

type Answer = (method: string, args: unknown[]) => unknown;

const subscribers = new Map<string, Set<(payload: unknown) => void>>();
const reconnectHandlers = new Set<() => void>();

export const fake = {
  calls: [] as { method: string; args: unknown[] }[],
  answer: (() => undefined) as Answer,
  reset() {
    fake.calls = [];
    fake.answer = () => undefined;
    subscribers.clear();
    reconnectHandlers.clear();
  },
  /** Sends an event as the bridge would, wrapped or bare as given. */
  emit(event: string, payload: unknown) {
    for (const h of [...(subscribers.get(event) ?? [])]) h(payload);
  },
  /** Arguments of every call of `method` ("whatsapp.Service.SendText" or just "SendText"). */
  argsOf(method: string): unknown[][] {
    return fake.calls.filter((c) => c.method === method || c.method.endsWith('.' + method)).map((c) => c.args);
  },
  /** Tells the page the bridge came back after a drop. */
  reconnect() {
    for (const h of [...reconnectHandlers]) h();
  },
  subscriberCount(event: string): number {
    return subscribers.get(event)?.size ?? 0;
  },
};

function call<T>(method: string, ...args: unknown[]): Promise<T> {
  fake.calls.push({ method, args });
  try {
    return Promise.resolve(fake.answer(method, args) as T);
  } catch (err) {
    return Promise.reject(err);
  }
}

export const backendModule = {
  call,
  wa: <T>(method: string, ...args: unknown[]) => call<T>(`whatsapp.Service.${method}`, ...args),
  manager: <T>(method: string, ...args: unknown[]) => call<T>(`manager.Service.${method}`, ...args),
  contacts: <T>(method: string, ...args: unknown[]) => call<T>(`contacts.Service.${method}`, ...args),
  bulk: <T>(method: string, ...args: unknown[]) => call<T>(`bulk.Service.${method}`, ...args),
  crm: <T>(method: string, ...args: unknown[]) => call<T>(`crm.Service.${method}`, ...args),
  runtime: <T>(method: string, ...args: unknown[]) => call<T>(`runtime.${method}`, ...args),
  subscribeEvent(event: string, handler: (payload: unknown) => void): () => void {
    if (!subscribers.has(event)) subscribers.set(event, new Set());
    subscribers.get(event)!.add(handler);
    return () => subscribers.get(event)?.delete(handler);
  },
  onBridgeReconnect(handler: () => void): () => void {
    reconnectHandlers.add(handler);
    return () => reconnectHandlers.delete(handler);
  },
  errorText: (err: unknown) => (err instanceof Error ? err.message : String(err)),
  logFailure: () => {},
};
