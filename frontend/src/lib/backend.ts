// The screens' view of the bridge: bound method calls and raw event subscriptions.
import { call as bridgeCall, onReconnect, subscribe as bridgeSubscribe } from '../api';

export function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  return bridgeCall(method, args) as Promise<T>;
}

export function subscribeEvent(event: string, handler: (payload: unknown) => void): () => void {
  return bridgeSubscribe(event, handler);
}

/** Runs `handler` after the bridge came back from a drop (events may have been missed). */
export function onBridgeReconnect(handler: () => void): () => void {
  return onReconnect(handler);
}

export const wa = <T = unknown>(method: string, ...args: unknown[]) => call<T>(`whatsapp.Service.${method}`, ...args);
export const manager = <T = unknown>(method: string, ...args: unknown[]) => call<T>(`manager.Service.${method}`, ...args);
export const contacts = <T = unknown>(method: string, ...args: unknown[]) => call<T>(`contacts.Service.${method}`, ...args);
export const bulk = <T = unknown>(method: string, ...args: unknown[]) => call<T>(`bulk.Service.${method}`, ...args);
export const crm = <T = unknown>(method: string, ...args: unknown[]) => call<T>(`crm.Service.${method}`, ...args);
/** The desktop framework's own methods ("runtime.OpenFileDialog"). */
export const runtime = <T = unknown>(method: string, ...args: unknown[]) => call<T>(`runtime.${method}`, ...args);

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

/** Console line for a failed load or action: "Failed to <action>" and the error. */
export function logFailure(action: string, err: unknown): void {
  console.error(`Failed to ${action}:`, err);
}
