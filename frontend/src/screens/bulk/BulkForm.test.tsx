import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../../lib/backend', async () => (await import('../../lib/testing')).backendModule);
import { buildConfig } from '../../lib/bulk';
import { fake } from '../../lib/testing';
import type { BulkRecipient, ContactList, ManagedContact, Tag } from '../../lib/types';
import { contact, pageOf } from '../contacts/testData';
import { BulkForm, reviewWarnings } from './BulkForm';
import { job } from './testData';

type Answer = (method: string, args: unknown[]) => unknown;

// The contact book: 250 contacts; tag 7 holds 450 others; list 3 holds 300, list 4 none.
const book = Array.from({ length: 250 }, (_, i) => contact(i + 1));
const tagged = Array.from({ length: 450 }, (_, i) => contact(1000 + i, { name: `Tag ${i}`, company: 'ACME', email: `t${i}@x` }));
const listed = Array.from({ length: 300 }, (_, i) => contact(2000 + i, { name: `Lista ${i}` }));
const tags: Tag[] = [{ id: 7, name: 'VIP', color: '#f00', contact_count: 450 }];
const lists: ContactList[] = [
  { id: 3, name: 'Clientes', type: 'static', contact_count: 300, created_at: '', updated_at: '' },
  { id: 4, name: 'Vazia', type: 'static', contact_count: 0, created_at: '', updated_at: '' },
  { id: 5, name: 'Quebrada', type: 'static', contact_count: 2, created_at: '', updated_at: '' },
];

// Pages as the contact book answers them: a page size over 200 becomes 50.
function paged(rows: ManagedContact[], page: number, asked: number) {
  const size = asked > 200 ? 50 : asked;
  return pageOf(rows.slice((page - 1) * size, page * size), page, rows.length, size);
}

function backend(method: string, args: unknown[]): unknown {
  switch (method) {
    case 'contacts.Service.GetTags':
      return tags;
    case 'contacts.Service.GetLists':
      return lists;
    case 'contacts.Service.GetContacts': {
      const tagIds = args[1] as number[];
      return paged(tagIds.includes(7) ? tagged : tagIds.length ? [] : book, args[6] as number, args[7] as number);
    }
    case 'contacts.Service.GetListContacts':
      if (args[0] === 5) throw new Error('get list contacts: database is locked');
      return paged(args[0] === 3 ? listed : [], args[1] as number, args[2] as number);
    case 'bulk.Service.CreateJob':
      return job('novo');
    default:
      return undefined;
  }
}

function answerWith(extra: Answer) {
  fake.answer = (m, a) => {
    const r = extra(m, a);
    return r === undefined ? backend(m, a) : r;
  };
}

const noon = () => new Date(2024, 4, 1, 12, 0, 0);
const message = () => screen.getByRole('textbox', { name: /^Mensagem/ });
const count = () => screen.getByTestId('recipient-count').textContent;
const createArgs = () => fake.argsOf('bulk.Service.CreateJob');
const reviewRows = () =>
  within(screen.getByRole('list', { name: 'Mensagem de cada destinatário' })).getAllByRole('listitem').map((li) => li.textContent);
const warnings = () =>
  screen.queryByRole('list', { name: 'Avisos' }) ? within(screen.getByRole('list', { name: 'Avisos' })).getAllByRole('listitem').map((li) => li.textContent) : [];

function renderForm() {
  const onCreated = vi.fn();
  const onClose = vi.fn();
  render(<BulkForm onClose={onClose} onCreated={onCreated} now={noon} />);
  return { onCreated, onClose };
}

beforeEach(() => {
  fake.reset();
  fake.answer = backend;
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('new campaign form', () => {
  it('starts with the defaults and asks for a message and at least one number', async () => {
    renderForm();
    expect(screen.getByRole('heading', { name: 'Novo envio em massa' })).toBeTruthy();
    expect(screen.getByText('Mensagem (use', { exact: false }).textContent).toBe('Mensagem (use {{nome}}, {{empresa}} para personalizar)');
    expect(message().getAttribute('placeholder')).toBe('Olá {{nome}}, tudo bem? Gostaríamos de...');
    expect((screen.getByRole('radio', { name: 'Manual' }) as HTMLInputElement).checked).toBe(true);
    expect(['Delay base (s)', 'Jitter (s)', 'Limite diário'].map((l) => (screen.getByLabelText(l) as HTMLInputElement).value)).toEqual(['15', '10', '200']);
    expect((screen.getByLabelText('Simular digitação') as HTMLInputElement).checked).toBe(true);
    expect((screen.getByLabelText('Modo teste (dry run)') as HTMLInputElement).checked).toBe(false);
    expect(count()).toBe('0 destinatários');

    fireEvent.change(message(), { target: { value: '  \n ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Revisar envio' }));
    expect(screen.getByRole('alert').textContent).toBe('Mensagem obrigatória');

    fireEvent.change(message(), { target: { value: 'Oi' } });
    fireEvent.change(screen.getByLabelText('Números (1 por linha ou separados por vírgula)'), { target: { value: '1234567, 99;abc' } });
    fireEvent.click(screen.getByRole('button', { name: 'Revisar envio' }));
    expect(screen.getByRole('alert').textContent).toBe('Adicione pelo menos 1 número');
    expect(createArgs()).toEqual([]);
  });

  it('pasted numbers: one recipient per piece of 8 digits or more, reviewed with the literal placeholder warned, then created', async () => {
    const { onCreated } = renderForm();
    fireEvent.change(message(), { target: { value: 'Olá {{nome}}, tudo bem?\n' } });
    fireEvent.change(screen.getByLabelText('Números (1 por linha ou separados por vírgula)'), {
      target: { value: '+55 11 99999-8888; 5521988887777,1234567\n12345678' },
    });
    expect(count()).toBe('3 destinatários');
    fireEvent.click(screen.getByRole('button', { name: 'Revisar envio' }));

    expect(screen.getByRole('heading', { name: 'Revisar envio' })).toBeTruthy();
    expect(screen.getByTestId('review-summary').textContent).toContain('3 destinatários');
    expect(reviewRows()).toEqual([
      '+5511999998888Olá {{nome}}, tudo bem?',
      '+5521988887777Olá {{nome}}, tudo bem?',
      '+12345678Olá {{nome}}, tudo bem?',
    ]);
    expect(warnings()).toEqual(['{{nome}} não será preenchido para 3 destinatários: receberão "{{nome}}" escrito assim.']);

    fireEvent.click(screen.getByRole('button', { name: 'Iniciar envio' }));
    await waitFor(() => expect(onCreated).toHaveBeenCalledTimes(1));
    expect(createArgs()).toEqual([[
      'Olá {{nome}}, tudo bem?',
      [{ phone: '5511999998888' }, { phone: '5521988887777' }, { phone: '12345678' }],
      buildConfig({ delayBase: '15', delayJitter: '10', dailyLimit: '200', typingSim: true, dryRun: false }),
      '', '', '',
    ]]);
    expect(JSON.stringify(createArgs()[0][2])).toBe(
      '{"delay_base":15,"delay_jitter":10,"daily_limit":200,"window_start":8,"window_end":20,"typing_sim":true,' +
        '"fingerprint":true,"dry_run":false,"retry_max":2,"retry_backoff":30,"chars_per_sec":3}',
    );
  });

  it('raises numbers under their minimum, and a dry run reads "Iniciar teste" and is sent as one', async () => {
    renderForm();
    fireEvent.change(message(), { target: { value: 'Oi' } });
    fireEvent.change(screen.getByLabelText('Números (1 por linha ou separados por vírgula)'), { target: { value: '5511999998888' } });
    for (const [label, typed, shown] of [['Delay base (s)', '3', '5'], ['Jitter (s)', '-2', '0'], ['Limite diário', '0', '1']]) {
      const input = screen.getByLabelText(label) as HTMLInputElement;
      fireEvent.change(input, { target: { value: typed } });
      fireEvent.blur(input);
      expect(input.value, label).toBe(shown);
    }
    fireEvent.click(screen.getByLabelText('Simular digitação'));
    fireEvent.click(screen.getByLabelText('Modo teste (dry run)'));
    fireEvent.click(screen.getByRole('button', { name: 'Revisar envio' }));
    expect(screen.getByTestId('review-summary').textContent).toContain('MODO TESTE');
    fireEvent.click(screen.getByRole('button', { name: 'Iniciar teste' }));
    await waitFor(() => expect(createArgs()).toHaveLength(1));
    expect(createArgs()[0][2]).toEqual({
      delay_base: 5, delay_jitter: 0, daily_limit: 1, window_start: 8, window_end: 20, typing_sim: false,
      fingerprint: true, dry_run: true, retry_max: 2, retry_backoff: 30, chars_per_sec: 3,
    });
  });

  it('a tag: every tagged contact, page by page of 200, each with its own text', async () => {
    const { onCreated } = renderForm();
    fireEvent.change(message(), { target: { value: 'Olá {{nome}} da {{empresa}}' } });
    fireEvent.click(screen.getByRole('radio', { name: 'Tag' }));
    const select = screen.getByLabelText('Selecionar tag');
    // The tags arrive after the form opens.
    await waitFor(() =>
      expect(within(select).getAllByRole('option').map((o) => o.textContent)).toEqual(['Escolha uma tag...', 'VIP (450 contatos)']),
    );
    fireEvent.change(select, { target: { value: '7' } });
    await waitFor(() => expect(count()).toBe('450 destinatários'));
    expect(fake.argsOf('GetContacts').filter((a) => (a[1] as number[]).length > 0)).toEqual(
      [1, 2, 3].map((page) => ['', [7], '', '', '', '', page, 200]),
    );

    fireEvent.click(screen.getByRole('button', { name: 'Revisar envio' }));
    const rows = reviewRows();
    expect(rows).toHaveLength(450);
    expect(rows[0]).toBe('+55119000001000Olá Tag 0 da ACME');
    expect(rows[449]).toBe('+55119000001449Olá Tag 449 da ACME');
    expect(warnings()).toEqual(['Limite diário de 200: até 250 destinatários serão pulados e não receberão esta campanha.']);

    fireEvent.click(screen.getByRole('button', { name: 'Iniciar envio' }));
    await waitFor(() => expect(onCreated).toHaveBeenCalled());
    const sent = createArgs()[0][1] as BulkRecipient[];
    expect(sent).toHaveLength(450);
    expect(sent[3]).toEqual({ phone: '55119000001003', fields: { name: 'Tag 3', email: 't3@x', company: 'ACME' } });
  });

  it('a list: all of it page by page, "Lista vazia" for an empty one, "Erro ao carregar lista" on failure', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    renderForm();
    fireEvent.click(screen.getByRole('radio', { name: 'Lista' }));
    const select = screen.getByLabelText('Selecionar lista');
    await waitFor(() =>
      expect(within(select).getAllByRole('option').map((o) => o.textContent)).toEqual([
        'Escolha uma lista...', 'Clientes (300 contatos)', 'Vazia (0 contatos)', 'Quebrada (2 contatos)',
      ]),
    );
    fireEvent.change(select, { target: { value: '3' } });
    await waitFor(() => expect(count()).toBe('300 destinatários'));
    expect(fake.argsOf('GetListContacts')).toEqual([[3, 1, 200], [3, 2, 200]]);

    fireEvent.change(select, { target: { value: '4' } });
    expect(await screen.findByText('Lista vazia')).toBeTruthy();
    expect(count()).toBe('0 destinatários');
    fireEvent.change(select, { target: { value: '5' } });
    expect(await screen.findByText('Erro ao carregar lista')).toBeTruthy();
    expect(count()).toBe('0 destinatários');
  });

  it('a list not chosen: CreateJob gets no recipients and its error is shown', async () => {
    answerWith((m, a) => {
      if (m === 'bulk.Service.CreateJob' && (a[1] as unknown[]).length === 0) throw new Error('nenhum destinatário');
      return undefined;
    });
    const { onCreated } = renderForm();
    fireEvent.change(message(), { target: { value: 'Oi' } });
    fireEvent.click(screen.getByRole('radio', { name: 'Lista' }));
    fireEvent.click(screen.getByRole('button', { name: 'Revisar envio' }));
    expect(screen.getByText('Nenhum destinatário')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Iniciar envio' }));
    expect((await screen.findByRole('alert')).textContent).toBe('nenhum destinatário');
    expect(createArgs()[0][1]).toEqual([]);
    expect(onCreated).not.toHaveBeenCalled();
    // Back to editing keeps what was typed.
    fireEvent.click(screen.getByRole('button', { name: 'Voltar' }));
    expect((message() as HTMLTextAreaElement).value).toBe('Oi');
  });

  it('all contacts: the whole book, counted in the choice', async () => {
    renderForm();
    expect(await screen.findByRole('radio', { name: 'Contatos (250)' })).toBeTruthy();
    expect(fake.argsOf('GetContacts')).toEqual([1, 2].map((page) => ['', [], '', '', '', '', page, 200]));
    fireEvent.change(message(), { target: { value: '{{name}}: {{email}}' } });
    fireEvent.click(screen.getByRole('radio', { name: 'Contatos (250)' }));
    expect(count()).toBe('250 destinatários');
    fireEvent.click(screen.getByRole('button', { name: 'Revisar envio' }));
    expect(reviewRows()[1]).toBe('+5511900000002Cliente 2: ');
    expect(warnings()).toEqual(['{{email}} ficará vazio para 250 destinatários.', 'Limite diário de 200: até 50 destinatários serão pulados e não receberão esta campanha.']);
  });

  it('an empty book says "Nenhum contato disponível"', async () => {
    answerWith((m) => (m === 'contacts.Service.GetContacts' ? pageOf([], 1, 0, 200) : undefined));
    renderForm();
    fireEvent.click(await screen.findByRole('radio', { name: 'Contatos (0)' }));
    expect(screen.getByText('Nenhum contato disponível')).toBeTruthy();
  });

  it('a failed creation keeps the review open with the error', async () => {
    answerWith((m) => {
      if (m === 'bulk.Service.CreateJob') throw new Error('create job: disk I/O error');
      return undefined;
    });
    const { onCreated } = renderForm();
    fireEvent.change(message(), { target: { value: 'Oi' } });
    fireEvent.change(screen.getByLabelText('Números (1 por linha ou separados por vírgula)'), { target: { value: '5511999998888' } });
    fireEvent.click(screen.getByRole('button', { name: 'Revisar envio' }));
    fireEvent.click(screen.getByRole('button', { name: 'Iniciar envio' }));
    expect((await screen.findByRole('alert')).textContent).toBe('create job: disk I/O error');
    expect(screen.getByRole('button', { name: 'Iniciar envio' })).toBeTruthy();
    expect(onCreated).not.toHaveBeenCalled();
  });
});

describe('review warnings', () => {
  const cfg = buildConfig({ delayBase: '15', delayJitter: '10', dailyLimit: '2', typingSim: true, dryRun: false });
  const ana = { phone: '5511', fields: { name: 'Ana', email: '', company: 'ACME' } };
  it.each([
    ['nothing to say', 'Oi {{nome}} da {{empresa}}', [ana], 12, []],
    ['a recipient without fields keeps the text', 'Oi {{nome}}', [ana, { phone: '5522' }], 12,
      ['{{nome}} não será preenchido para 1 destinatário: receberão "{{nome}}" escrito assim.']],
    ['an unknown field', 'Código {{codigo}}', [ana], 12,
      ['{{codigo}} não será preenchido para 1 destinatário: receberão "{{codigo}}" escrito assim.']],
    ['a blank value', '{{email}}', [ana], 12, ['{{email}} ficará vazio para 1 destinatário.']],
    ['a repeated number', 'Oi', [{ phone: '5511' }, { phone: '5511' }], 12,
      ['Números repetidos receberão a mensagem mais de uma vez: +5511.']],
    ['over the daily limit', 'Oi', [{ phone: '1' }, { phone: '2' }, { phone: '3' }], 12,
      ['Limite diário de 2: até 1 destinatário será pulado e não receberá esta campanha.']],
    ['outside the window', 'Oi', [ana], 20,
      ['Fora da janela de envio (08:00–20:00): começando agora, os destinatários serão pulados.']],
    ['before the window', 'Oi', [ana], 7,
      ['Fora da janela de envio (08:00–20:00): começando agora, os destinatários serão pulados.']],
  ] as [string, string, BulkRecipient[], number, string[]][])('%s', (_, template, recipients, hour, want) => {
    expect(reviewWarnings(template, recipients, cfg, hour)).toEqual(want);
  });
});
