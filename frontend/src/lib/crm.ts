// The page's view of the CRM link: the backend's records mapped to what the screens show, the
// origin-change rule of the enrollment dialog, and the calls to the crm facade.
import type {
  CrmConfirmationRequest,
  CrmDeliveryPreview,
  CrmDeviceInfo,
  CrmInstance,
  CrmPreviewItem,
  CrmQueue,
  CrmTenant,
} from '../api/records.gen';
import { crm } from './backend';
import { platformName } from './format';

/** The CRM's own origin, used by the backend when none was chosen. */
export const DEFAULT_CRM_ORIGIN = 'https://crm.quil.example';

/** Version sent with the device description at enrollment. */
export const APP_VERSION = '1.0.0';

export type CrmPageStatus = 'whatsapp_required' | 'disconnected' | 'connecting' | 'connected' | 'paused' | 'revoked' | 'error';

export type { CrmDeliveryPreview, CrmDeviceInfo, CrmInstance, CrmPreviewItem, CrmQueue, CrmTenant };

export interface CrmView {
  status: CrmPageStatus;
  origin: string;
  tenant?: CrmTenant;
  instance?: CrmInstance;
  queue: CrmQueue;
  error?: string;
}

const STATUSES: Readonly<Record<string, CrmPageStatus>> = {
  whatsapp_required: 'whatsapp_required',
  crm_disconnected: 'disconnected',
  crm_connecting: 'connecting',
  crm_connected: 'connected',
  crm_paused: 'paused',
  crm_revoked: 'revoked',
  crm_error: 'error',
};

/** The page status of a backend status; anything unknown is an error. */
export function pageStatus(status: unknown): CrmPageStatus {
  // Own keys only: "constructor" or "toString" must not reach the object's prototype.
  return typeof status === 'string' && Object.hasOwn(STATUSES, status) ? STATUSES[status] : 'error';
}

export function isLinked(status: CrmPageStatus): boolean {
  return status === 'connected' || status === 'paused';
}

function record(v: unknown): Record<string, unknown> | null {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function toQueue(raw: unknown): CrmQueue {
  const q = record(raw) ?? {};
  return { waiting: num(q.waiting), confirmed: num(q.confirmed), sending: num(q.sending), sent: num(q.sent), failed: num(q.failed) };
}

function toTenant(raw: unknown): CrmTenant | undefined {
  const t = record(raw);
  if (!t || typeof t.id !== 'number') return undefined;
  return { id: t.id, name: text(t.name) };
}

function toInstance(raw: unknown): CrmInstance | undefined {
  const i = record(raw);
  if (!i || typeof i.id !== 'number') return undefined;
  const out: CrmInstance = { id: i.id, name: text(i.name) };
  if (typeof i.phone === 'string') out.phone = i.phone;
  return out;
}

export function initialCrmView(): CrmView {
  return { status: 'disconnected', origin: DEFAULT_CRM_ORIGIN, queue: toQueue(null) };
}

/** The page view of a `crm.State`. */
export function toCrmView(raw: unknown): CrmView {
  const s = record(raw) ?? {};
  const view: CrmView = {
    status: pageStatus(s.status),
    origin: typeof s.origin === 'string' ? s.origin : DEFAULT_CRM_ORIGIN,
    queue: toQueue(s.queue),
  };
  const tenant = toTenant(s.tenant);
  if (tenant) view.tenant = tenant;
  const instance = toInstance(s.instance);
  if (instance) view.instance = instance;
  if (typeof s.error === 'string') view.error = s.error;
  return view;
}

/** The page view of a `crm.DeliveryPreview`. */
export function toPreview(raw: unknown): CrmDeliveryPreview {
  const p = record(raw) ?? {};
  const t = record(p.tenant) ?? {};
  const i = record(p.instance) ?? {};
  const instance: CrmInstance = { id: num(i.id), name: text(i.name) };
  if (typeof i.phone === 'string') instance.phone = i.phone;
  const items = Array.isArray(p.items) ? p.items : [];
  return {
    deliveryId: text(p.deliveryId),
    tenant: { id: num(t.id), name: text(t.name) },
    instance,
    total: num(p.total),
    items: items.map((raw) => {
      const it = record(raw) ?? {};
      return {
        clientMessageId: text(it.clientMessageId),
        recipient: text(it.recipient),
        recipientName: text(it.recipientName),
        kind: text(it.kind),
        preview: text(it.preview),
      };
    }),
  };
}

/** Only a delivery with an id and something listed can be confirmed or rejected. */
export function isReviewable(p: CrmDeliveryPreview): boolean {
  return p.deliveryId !== '' && p.items.length > 0;
}

/** An origin as typed, compared without surrounding blanks and trailing slashes. */
export function trimOrigin(origin: string): string {
  return origin.trim().replace(/\/+$/, '');
}

export type EnrollStep =
  | { kind: 'warn' }
  | { kind: 'enroll'; originCall: 'SetOrigin' | 'ConfirmOriginChange' | null };

/**
 * What a press of the enrollment dialog's submit button does. A new origin for a linked instance
 * (it has a tenant, or the backend asked for confirmation) first only warns; the press after the
 * warning confirms the change, which drops the local link.
 */
export function planEnrollment(typedOrigin: string, view: CrmView, confirmed: boolean, backendAsked = false): EnrollStep {
  if (trimOrigin(typedOrigin) === view.origin) return { kind: 'enroll', originCall: null };
  const linked = view.tenant !== undefined || backendAsked;
  if (linked && !confirmed) return { kind: 'warn' };
  return { kind: 'enroll', originCall: linked ? 'ConfirmOriginChange' : 'SetOrigin' };
}

export function deviceInfo(name: string, platform?: string): CrmDeviceInfo {
  return { name, platform: platformName(platform), appVersion: APP_VERSION };
}

/** The crm facade's calls, with their answers mapped to the page's views. */
export const crmClient = {
  async getState(): Promise<CrmView> {
    return toCrmView(await crm('GetState'));
  },
  async enroll(code: string, deviceName: string): Promise<void> {
    // The backend takes the WhatsApp identity from the connected account itself.
    await crm('Enroll', code, deviceInfo(deviceName), { jid: '', phone: '' });
  },
  async setOrigin(origin: string): Promise<void> {
    await crm('SetOrigin', origin);
  },
  async confirmOriginChange(origin: string): Promise<void> {
    await crm('ConfirmOriginChange', origin);
  },
  async pause(): Promise<void> {
    await crm('Pause');
  },
  async resume(): Promise<void> {
    await crm('Resume');
  },
  async disconnect(): Promise<void> {
    await crm('Disconnect');
  },
  async nextDeliveryPreview(): Promise<CrmDeliveryPreview> {
    return toPreview(await crm('GetNextDeliveryPreview'));
  },
  async confirmDelivery(deliveryId: string, itemIds: string[]): Promise<void> {
    await crm('ConfirmDelivery', { deliveryId, itemIds } satisfies CrmConfirmationRequest);
  },
  async rejectDelivery(deliveryId: string): Promise<void> {
    await crm('RejectDelivery', deliveryId);
  },
};

export type CrmClient = typeof crmClient;
