// The page's one bridge to the application, opened on first use.
import { BridgeClient, bridgeURL } from './bridge';

export { BridgeClient, CONNECTION_LOST, bridgeURL, reconnectDelay } from './bridge';
export type { BridgeOptions, BridgeSocket, EventHandler } from './bridge';

let client: BridgeClient | null = null;

function bridge(): BridgeClient {
  if (!client) client = new BridgeClient({ url: bridgeURL(window.location) });
  return client;
}

/** Calls a bound method, e.g. call('manager.Service.List', []). */
export function call(method: string, args: unknown[] = []): Promise<unknown> {
  return bridge().call(method, args);
}

/** Listens to an event ("manager:instances", "wa:message"…); returns the unsubscribe function. */
export function subscribe(event: string, handler: (data: unknown) => void): () => void {
  return bridge().subscribe(event, handler);
}

/** Runs `handler` whenever the connection comes back after a drop. */
export function onReconnect(handler: () => void): () => void {
  return bridge().onReconnect(handler);
}
