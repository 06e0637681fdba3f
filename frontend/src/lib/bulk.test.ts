import { describe, expect, it, vi } from 'vitest';
import {
  applyProgress, buildConfig, contactRecipient, detailActions, formNumber, FORM_NUMBERS, isWithinWindow, jobStatus,
  listActions, loadAllContacts, parseManualNumbers, percent, placeholderIssues, recipientText, repeatedPhones,
  resultStatus, templateSnippet,
} from './bulk';
import type { BulkJob, ManagedContact, PaginatedContacts } from './types';

describe('recipient text as the backend renders it', () => {
  const cases: [string, string, Record<string, string> | undefined, string][] = [
    ['field of the same name', 'Olá {{nome}}, código {{codigo}}', { nome: 'Ana' }, 'Olá Ana, código {{codigo}}'],
    ['no fields: template unchanged', 'Olá {{nome}}', undefined, 'Olá {{nome}}'],
    ['empty fields: template unchanged', 'Olá {{name}}', {}, 'Olá {{name}}'],
    ['"name" fills {{nome}}, "company" {{empresa}}', '{{nome}} da {{empresa}}', { name: 'Ana', company: 'ACME' }, 'Ana da ACME'],
    ['"nome" fills {{name}}', 'Hi {{name}}', { nome: 'Ana' }, 'Hi Ana'],
    ['a present alias is kept', '{{nome}}/{{name}}', { name: 'Ana', nome: 'Aninha' }, 'Aninha/Ana'],
    ['case-sensitive names', '{{Nome}}', { nome: 'Ana' }, '{{Nome}}'],
    ['spaces or hyphens are no placeholders', '{{ nome }} {{no-me}}', { nome: 'Ana', 'no-me': 'x' }, '{{ nome }} {{no-me}}'],
    ['a third brace stays', '{{{nome}}}', { nome: 'Ana' }, '{Ana}'],
    ['values go in literally', '{{nome}}', { nome: '{{empresa}} $& $1', empresa: 'X' }, '{{empresa}} $& $1'],
    ['blank value fills with nothing', 'Oi {{nome}}!', { name: '' }, 'Oi !'],
    ['non-ASCII letters end a name', '{{nomé}}', { nomé: 'x' }, '{{nomé}}'],
  ];
  it.each(cases)('%s', (_, template, fields, want) => {
    expect(recipientText(template, { phone: '5511900000001', fields })).toBe(want);
  });
});

describe('placeholder warnings', () => {
  it('counts, per placeholder, recipients left with the literal text or a blank value', () => {
    const recipients = [
      { phone: '1' },
      { phone: '2', fields: { name: 'Ana', email: '', company: '' } },
      { phone: '3', fields: { name: ' ', email: 'b@x', company: 'ACME' } },
    ];
    expect(placeholderIssues('Oi {{nome}} da {{empresa}} <{{email}}> {{codigo}} {{nome}}', recipients)).toEqual([
      { name: 'nome', unfilled: 1, blank: 1 },
      { name: 'empresa', unfilled: 1, blank: 1 },
      { name: 'email', unfilled: 1, blank: 1 },
      { name: 'codigo', unfilled: 3, blank: 0 },
    ]);
  });

  it('has nothing to say when every recipient gets every value', () => {
    const r = [contactRecipient(contact({ name: 'Ana', company: 'ACME' }))];
    expect(placeholderIssues('{{nome}} {{empresa}} {{name}}', r)).toEqual([]);
    expect(placeholderIssues('sem campos', [{ phone: '1' }])).toEqual([]);
  });
});

it('manual numbers: split at lines, commas and semicolons, digits kept, pieces under 8 digits dropped', () => {
  expect(parseManualNumbers('+55 (11) 99999-8888;5521988887777,1234567\r\n\n 12345678 ; abc,')).toEqual([
    '5511999998888',
    '5521988887777',
    '12345678',
  ]);
  expect(parseManualNumbers(' \n,;1234567')).toEqual([]);
});

it('repeated phones are named once each', () => {
  expect(repeatedPhones([{ phone: '1' }, { phone: '2' }, { phone: '1' }, { phone: '1' }, { phone: '3' }])).toEqual(['1']);
});

it('a contact becomes a recipient with name, e-mail and company, missing ones empty', () => {
  expect(contactRecipient(contact({ name: 'Ana', email: 'a@x' }))).toEqual({
    phone: '5511900000001',
    fields: { name: 'Ana', email: 'a@x', company: '' },
  });
});

describe('loading every contact of a listing', () => {
  const book = Array.from({ length: 450 }, (_, i) => contact({ id: i + 1 }));
  const pager = (rows: ManagedContact[]) =>
    vi.fn(async (page: number, size: number): Promise<PaginatedContacts> => ({
      contacts: rows.slice((page - 1) * size, page * size),
      total: rows.length,
      page,
      limit: size,
      has_more: page * size < rows.length,
    }));

  it('asks pages of 200 until there is no more', async () => {
    const fetch = pager(book);
    const all = await loadAllContacts(fetch);
    expect(all.map((c) => c.id)).toEqual(book.map((c) => c.id));
    expect(fetch.mock.calls).toEqual([[1, 200], [2, 200], [3, 200]]);
  });

  it('keeps a contact seen twice once, and stops on an empty page that claims more', async () => {
    const answers: PaginatedContacts[] = [
      { contacts: [contact({ id: 1 }), contact({ id: 2 })], total: 3, page: 1, limit: 200, has_more: true },
      { contacts: [contact({ id: 2 }), contact({ id: 3 })], total: 3, page: 2, limit: 200, has_more: true },
      { contacts: [], total: 3, page: 3, limit: 200, has_more: true },
    ];
    const fetch = vi.fn(async (page: number) => answers[page - 1]);
    expect((await loadAllContacts(fetch)).map((c) => c.id)).toEqual([1, 2, 3]);
    expect(fetch).toHaveBeenCalledTimes(3);
  });

  it('fails when a page fails', async () => {
    const fetch = vi.fn(async (page: number): Promise<PaginatedContacts> => {
      if (page === 2) throw new Error('database is locked');
      return { contacts: [contact({ id: 1 })], total: 2, page, limit: 200, has_more: true };
    });
    await expect(loadAllContacts(fetch)).rejects.toThrow('database is locked');
  });
});

describe('configuration', () => {
  it('sends the form values, the fixed window, retries and speed, fingerprint on', () => {
    const cfg = buildConfig({ delayBase: '20', delayJitter: '0', dailyLimit: '50', typingSim: false, dryRun: true });
    expect(JSON.stringify(cfg)).toBe(
      '{"delay_base":20,"delay_jitter":0,"daily_limit":50,"window_start":8,"window_end":20,"typing_sim":false,' +
        '"fingerprint":true,"dry_run":true,"retry_max":2,"retry_backoff":30,"chars_per_sec":3}',
    );
  });

  it.each([
    ['15', FORM_NUMBERS.delayBase, 15],
    ['4', FORM_NUMBERS.delayBase, 5],
    ['', FORM_NUMBERS.delayBase, 15],
    ['abc', FORM_NUMBERS.delayBase, 15],
    ['7.9', FORM_NUMBERS.delayBase, 7],
    ['-3', FORM_NUMBERS.delayJitter, 0],
    ['0', FORM_NUMBERS.dailyLimit, 1],
    [' 300 ', FORM_NUMBERS.dailyLimit, 300],
  ])('typed %j (default %o) is %i', (text, bounds, want) => {
    expect(formNumber(text, bounds)).toBe(want);
  });
});

it.each([
  [8, 20, 7, false], [8, 20, 8, true], [8, 20, 19, true], [8, 20, 20, false],
  [22, 6, 23, true], [22, 6, 5, true], [22, 6, 6, false], [22, 6, 12, false],
  [9, 9, 9, false], [9, 9, 3, false],
])('window %i–%i at %i:00 is open: %s', (start, end, hour, want) => {
  expect(isWithinWindow(start, end, hour)).toBe(want);
});

describe('job display', () => {
  it('maps statuses to labels and icons, unknown ones to queued and pending', () => {
    expect(['queued', 'running', 'paused', 'completed', 'failed', 'cancelled', 'odd', ''].map(jobStatus)).toEqual([
      'queued', 'running', 'paused', 'completed', 'failed', 'cancelled', 'queued', 'queued',
    ]);
    expect(['pending', 'sending', 'sent', 'failed', 'skipped', 'x'].map(resultStatus)).toEqual([
      'pending', 'pending', 'sent', 'failed', 'skipped', 'pending',
    ]);
  });

  it('offers the actions of each status', () => {
    const statuses = ['queued', 'running', 'paused', 'completed', 'failed', 'cancelled'];
    expect(Object.fromEntries(statuses.map((s) => [s, listActions(s)]))).toEqual({
      queued: ['cancel'],
      running: ['pause', 'cancel'],
      paused: ['resume', 'cancel'],
      completed: ['delete'],
      failed: ['delete'],
      cancelled: ['delete'],
    });
    expect(statuses.map(detailActions)).toEqual([[], ['pause', 'cancel'], ['resume', 'cancel'], [], [], []]);
  });

  it.each([
    [0, 0, 0], [1, 3, 33], [2, 3, 67], [3, 3, 100], [1, 200, 1], [1, 201, 0],
  ])('%i of %i is %i%%', (index, total, want) => {
    expect(percent(index, total)).toBe(want);
  });

  it('cuts the template at 60 characters, emoji counted as one', () => {
    expect(templateSnippet('Oi')).toBe('Oi...');
    expect(templateSnippet('😀'.repeat(70))).toBe('😀'.repeat(60) + '...');
  });

  it('applies a progress to the job it names only', () => {
    const j = job('a');
    const p = { job_id: 'a', status: 'paused', current_index: 4, total: 10, sent_count: 3, failed_count: 1, skipped_count: 0 };
    expect(applyProgress(j, p)).toEqual({ ...j, status: 'paused', current_index: 4, sent_count: 3, failed_count: 1, skipped_count: 0 });
    expect(applyProgress(job('b'), p)).toEqual(job('b'));
  });
});

function contact(extra: Partial<ManagedContact>): ManagedContact {
  return {
    id: 1, phone: '5511900000001', name: '', country: 'BR', source: 'manual', is_valid_phone: true,
    opt_in_whatsapp: true, opt_in_email: false, opt_in_sms: false, created_at: '', updated_at: '', ...extra,
  };
}

function job(id: string): BulkJob {
  return {
    id, status: 'running', template: 't', config: buildConfig({ delayBase: '', delayJitter: '', dailyLimit: '', typingSim: true, dryRun: false }),
    current_index: 1, total: 10, sent_count: 1, failed_count: 0, skipped_count: 0, created_at: '2024-05-01T12:00:00Z',
  };
}
