import { beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('./backend', async () => (await import('./testing')).backendModule);
import {
  crmClient, DEFAULT_CRM_ORIGIN, deviceInfo, initialCrmView, isLinked, isReviewable, pageStatus, planEnrollment, toCrmView,
  toPreview, toQueue, type CrmView,
} from './crm';
import { fake } from './testing';

beforeEach(() => fake.reset());

describe('CRM status on the page', () => {
  it.each([
    ['whatsapp_required', 'whatsapp_required', false],
    ['crm_disconnected', 'disconnected', false],
    ['crm_connecting', 'connecting', false],
    ['crm_connected', 'connected', true],
    ['crm_paused', 'paused', true],
    ['crm_revoked', 'revoked', false],
    ['crm_error', 'error', false],
    ['connected', 'error', false],
    ['CRM_CONNECTED', 'error', false],
    ['', 'error', false],
    ['constructor', 'error', false],
    ['__proto__', 'error', false],
    ['toString', 'error', false],
    [undefined, 'error', false],
    [null, 'error', false],
    [3, 'error', false],
  ])('backend status %j is shown as %s (linked: %s)', (backend, page, linked) => {
    expect(pageStatus(backend)).toBe(page);
    expect(isLinked(pageStatus(backend))).toBe(linked);
  });
});

describe('page view of the CRM state', () => {
  it('keeps what the backend sent', () => {
    expect(
      toCrmView({
        status: 'crm_paused',
        origin: 'https://crm.loja.example',
        tenant: { id: 7, name: 'Loja' },
        instance: { id: 9, name: 'Vendas', phone: '*****8888' },
        queue: { waiting: 2, confirmed: 1, sending: 3, sent: 40, failed: 5 },
        error: 'CRM enrollment is temporarily unavailable',
      }),
    ).toEqual({
      status: 'paused',
      origin: 'https://crm.loja.example',
      tenant: { id: 7, name: 'Loja' },
      instance: { id: 9, name: 'Vendas', phone: '*****8888' },
      queue: { waiting: 2, confirmed: 1, sending: 3, sent: 40, failed: 5 },
      error: 'CRM enrollment is temporarily unavailable',
    });
  });

  it.each([
    ['nothing', null],
    ['an array', []],
    ['a bare text', 'crm_connected'],
    ['an object without members', {}],
  ])('from %s it is an error with the default origin and zero counters', (_, raw) => {
    expect(toCrmView(raw)).toEqual({ status: 'error', origin: DEFAULT_CRM_ORIGIN, queue: initialCrmView().queue });
  });

  it('leaves out a tenant or instance without a numeric id, and a non-text origin or error', () => {
    const view = toCrmView({
      status: 'crm_connected',
      origin: 42,
      tenant: { id: '7', name: 'Loja' },
      instance: { name: 'Vendas' },
      error: { message: 'x' },
    });
    expect(view).toEqual({ status: 'connected', origin: DEFAULT_CRM_ORIGIN, queue: toQueue(undefined) });
    expect(toCrmView({ status: 'crm_connected', tenant: { id: 0 }, instance: { id: 3, phone: 12 } })).toMatchObject({
      tenant: { id: 0, name: '' },
      instance: { id: 3, name: '' },
    });
    expect(toCrmView({ instance: { id: 3, phone: 12 } }).instance).not.toHaveProperty('phone');
  });

  it('counts a missing or non-numeric counter as 0', () => {
    expect(toQueue({ waiting: 4, sending: '2', sent: null, failed: Number.NaN })).toEqual({
      waiting: 4, confirmed: 0, sending: 0, sent: 0, failed: 0,
    });
  });

  it('starts disconnected at the default origin with nothing queued', () => {
    expect(initialCrmView()).toEqual({
      status: 'disconnected',
      origin: 'https://crm.quil.example',
      queue: { waiting: 0, confirmed: 0, sending: 0, sent: 0, failed: 0 },
    });
  });
});

describe('page view of a delivery preview', () => {
  it('fills what is missing and keeps every listed item', () => {
    const p = toPreview({
      deliveryId: 'd1',
      tenant: { name: 'Loja' },
      instance: { id: 9, name: 'Vendas' },
      items: [
        { clientMessageId: 'm1', recipient: '*****1111', recipientName: 'Ana', kind: 'text', preview: 'Oi' },
        { clientMessageId: 'm2', recipient: '*****2222', kind: 'image' },
        null,
      ],
    });
    expect(p).toEqual({
      deliveryId: 'd1',
      tenant: { id: 0, name: 'Loja' },
      instance: { id: 9, name: 'Vendas' },
      total: 0,
      items: [
        { clientMessageId: 'm1', recipient: '*****1111', recipientName: 'Ana', kind: 'text', preview: 'Oi' },
        { clientMessageId: 'm2', recipient: '*****2222', recipientName: '', kind: 'image', preview: '' },
        { clientMessageId: '', recipient: '', recipientName: '', kind: '', preview: '' },
      ],
    });
  });

  it.each([
    ['an id and an item', { deliveryId: 'd1', items: [{ clientMessageId: 'm1' }] }, true],
    ['an id and no items', { deliveryId: 'd1', items: [] }, false],
    ['an id and items that are not a list', { deliveryId: 'd1', items: { clientMessageId: 'm1' } }, false],
    ['items without an id', { deliveryId: '', items: [{ clientMessageId: 'm1' }] }, false],
    ['nothing', null, false],
  ])('a preview with %s is reviewable: %s', (_, raw, want) => {
    expect(isReviewable(toPreview(raw))).toBe(want);
  });
});

describe('origin change at enrollment', () => {
  const enrolled: CrmView = { ...initialCrmView(), status: 'connected', origin: 'https://a.example', tenant: { id: 1, name: 'T' } };
  const fresh: CrmView = { ...initialCrmView(), status: 'disconnected', origin: 'https://a.example' };

  it.each([
    ['the same origin', 'https://a.example', enrolled, false, false, { kind: 'enroll', originCall: null }],
    ['the same origin with trailing slashes and blanks', '  https://a.example// ', enrolled, false, false, { kind: 'enroll', originCall: null }],
    ['a new origin, linked, first press', 'https://b.example', enrolled, false, false, { kind: 'warn' }],
    ['a new origin, linked, confirmed', 'https://b.example', enrolled, true, false, { kind: 'enroll', originCall: 'ConfirmOriginChange' }],
    ['a new origin, not linked', 'https://b.example', fresh, false, false, { kind: 'enroll', originCall: 'SetOrigin' }],
    ['a new origin, the backend asked, first press', 'https://b.example', fresh, false, true, { kind: 'warn' }],
    ['a new origin, the backend asked, confirmed', 'https://b.example', fresh, true, true, { kind: 'enroll', originCall: 'ConfirmOriginChange' }],
    ['another letter case', 'https://A.example', fresh, false, false, { kind: 'enroll', originCall: 'SetOrigin' }],
  ] as const)('%s', (_, typed, view, confirmed, asked, want) => {
    expect(planEnrollment(typed, view, confirmed, asked)).toEqual(want);
  });
});

describe('crm facade calls', () => {
  it("enrolls with the code, this device on the browser's platform and an empty WhatsApp identity", async () => {
    const platform = vi.spyOn(navigator, 'platform', 'get').mockReturnValue('MacIntel');
    try {
      await crmClient.enroll('VYD1-AAAA', 'Caixa 2');
    } finally {
      platform.mockRestore();
    }
    expect(fake.calls).toEqual([
      {
        method: 'crm.Service.Enroll',
        args: ['VYD1-AAAA', { name: 'Caixa 2', platform: 'darwin', appVersion: '1.0.0' }, { jid: '', phone: '' }],
      },
    ]);
  });

  it.each([
    ['MacIntel', 'darwin'],
    ['Win32', 'win32'],
    ['Linux x86_64', 'linux'],
  ])('a device on %s is described as %s', (platform, want) => {
    expect(deviceInfo('PC', platform)).toEqual({ name: 'PC', platform: want, appVersion: '1.0.0' });
  });

  it('passes the other operations their arguments by the facade names', async () => {
    await crmClient.setOrigin('https://b.example/');
    await crmClient.confirmOriginChange('https://b.example');
    await crmClient.pause();
    await crmClient.resume();
    await crmClient.disconnect();
    await crmClient.confirmDelivery('d1', ['m1', 'm2']);
    await crmClient.rejectDelivery('d2');
    expect(fake.calls.map((c) => [c.method, c.args])).toEqual([
      ['crm.Service.SetOrigin', ['https://b.example/']],
      ['crm.Service.ConfirmOriginChange', ['https://b.example']],
      ['crm.Service.Pause', []],
      ['crm.Service.Resume', []],
      ['crm.Service.Disconnect', []],
      ['crm.Service.ConfirmDelivery', [{ deliveryId: 'd1', itemIds: ['m1', 'm2'] }]],
      ['crm.Service.RejectDelivery', ['d2']],
    ]);
  });

  it('maps the answers of GetState and GetNextDeliveryPreview', async () => {
    fake.answer = (m) => {
      if (m === 'crm.Service.GetState') return { status: 'crm_connected', origin: 'https://a.example', queue: { waiting: 1 } };
      if (m === 'crm.Service.GetNextDeliveryPreview') return { deliveryId: '', tenant: { id: 0, name: '' }, instance: { id: 0, name: '' }, total: 0, items: [] };
      return undefined;
    };
    expect((await crmClient.getState()).status).toBe('connected');
    expect(isReviewable(await crmClient.nextDeliveryPreview())).toBe(false);
  });

  it('fails with the backend error', async () => {
    fake.answer = () => {
      throw new Error('CRM is not enrolled');
    };
    await expect(crmClient.pause()).rejects.toThrow('CRM is not enrolled');
  });
});
