import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../../lib/backend', async () => (await import('../../lib/testing')).backendModule);
import { fake } from '../../lib/testing';
import type { BulkJob, BulkProgress } from '../../lib/types';
import { BulkScreen } from './BulkScreen';
import { defaultConfig, job, result } from './testData';

// The backend's store: what ListJobs and GetJobWithResults answer.
let store: BulkJob[] = [];

function backend(method: string, args: unknown[]): unknown {
  switch (method) {
    case 'bulk.Service.ListJobs':
      return store.map(({ recipients: _, ...j }) => ({ ...j }));
    case 'bulk.Service.GetJobWithResults': {
      const j = store.find((x) => x.id === args[0]);
      if (!j) throw new Error('get job: not found');
      return structuredClone(j);
    }
    case 'contacts.Service.GetTags':
    case 'contacts.Service.GetLists':
      return [];
    case 'contacts.Service.GetContacts':
      return { contacts: [], total: 0, page: 1, limit: 200, has_more: false };
    default:
      return undefined;
  }
}

const row = (id: string) => screen.getByTestId(`job-${id}`);
const buttonsOf = (el: HTMLElement) =>
  within(el).getAllByRole('button').slice(1).map((b) => b.textContent?.trim());
const progress = (p: Partial<BulkProgress> & { job_id: string }): BulkProgress => ({
  status: 'running', current_index: 0, total: 10, sent_count: 0, failed_count: 0, skipped_count: 0, ...p,
});
const emit = (p: BulkProgress, instance = 'default') => act(() => fake.emit('wa:bulk-progress', { instance, payload: p }));

beforeEach(() => {
  fake.reset();
  fake.answer = backend;
  store = [];
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('campaign list', () => {
  it('shows each job with its label, template, counts, percentage, a bar while running or paused, and its buttons', async () => {
    store = [
      job('run', { status: 'running', current_index: 3, total: 10, sent_count: 2, failed_count: 1, template: 'x'.repeat(80) }),
      job('pau', { status: 'paused', current_index: 1, total: 3, sent_count: 1 }),
      job('que', { status: 'queued', total: 0 }),
      job('com', { status: 'completed', current_index: 2, total: 2, sent_count: 2 }),
      job('fai', { status: 'failed', current_index: 2, total: 2, failed_count: 2 }),
      job('can', { status: 'cancelled', current_index: 1, total: 4, sent_count: 1 }),
      job('odd', { status: 'exploded', total: 5 }),
    ];
    render(<BulkScreen onBack={() => {}} />);
    expect(await screen.findByTestId('job-run')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Envio em massa' })).toBeTruthy();

    const want: Record<string, [string, string, string, string | null, boolean, string[]]> = {
      run: ['Enviando', '2/10 enviados', '30%', '1 falhas', true, ['Pausar', 'Cancelar']],
      pau: ['Pausado', '1/3 enviados', '33%', null, true, ['Retomar', 'Cancelar']],
      que: ['Na fila', '0/0 enviados', '0%', null, false, ['Cancelar']],
      com: ['Concluído', '2/2 enviados', '100%', null, false, ['Excluir']],
      fai: ['Falhou', '0/2 enviados', '100%', '2 falhas', false, ['Excluir']],
      can: ['Cancelado', '1/4 enviados', '25%', null, false, ['Excluir']],
      odd: ['Na fila', '0/5 enviados', '0%', null, false, []],
    };
    for (const [id, [label, sent, pct, fails, bar, buttons]] of Object.entries(want)) {
      const el = row(id);
      const text = el.textContent ?? '';
      expect(text, id).toContain(label);
      expect(text, id).toContain(sent);
      expect(text, id).toContain(pct);
      expect(text.includes('falhas'), id).toBe(fails !== null);
      if (fails) expect(text, id).toContain(fails);
      expect(within(el).queryAllByRole('progressbar').length, id).toBe(bar ? 1 : 0);
      expect(buttonsOf(el), id).toEqual(buttons);
    }
    expect(row('run').textContent).toContain('x'.repeat(60) + '...');
    expect(row('run').textContent).not.toContain('x'.repeat(61));
    expect(within(row('run')).getByRole('progressbar').getAttribute('aria-valuenow')).toBe('30');
  });

  it.each([
    ['running', 'Pausar', 'PauseJob'],
    ['running', 'Cancelar', 'CancelJob'],
    ['paused', 'Retomar', 'ResumeJob'],
    ['paused', 'Cancelar', 'CancelJob'],
    ['queued', 'Cancelar', 'CancelJob'],
    ['completed', 'Excluir', 'DeleteJob'],
    ['failed', 'Excluir', 'DeleteJob'],
    ['cancelled', 'Excluir', 'DeleteJob'],
  ])('a %s job\'s "%s" calls %s with its id and reloads the list', async (status, button, method) => {
    store = [job('a', { status })];
    render(<BulkScreen onBack={() => {}} />);
    fireEvent.click(within(await screen.findByTestId('job-a')).getByRole('button', { name: button }));
    await waitFor(() => expect(fake.argsOf(`bulk.Service.${method}`)).toEqual([['a']]));
    await waitFor(() => expect(fake.argsOf('bulk.Service.ListJobs')).toHaveLength(2));
    // The action's button does not open the detail.
    expect(fake.argsOf('GetJobWithResults')).toEqual([]);
  });

  it('removes a deleted job and shows a failed action', async () => {
    store = [job('a', { status: 'completed' }), job('b', { status: 'running' })];
    fake.answer = (m, a) => {
      if (m === 'bulk.Service.DeleteJob') store = store.filter((j) => j.id !== a[0]);
      if (m === 'bulk.Service.PauseJob') throw new Error('job não está rodando');
      return backend(m, a);
    };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    render(<BulkScreen onBack={() => {}} />);
    fireEvent.click(within(await screen.findByTestId('job-a')).getByRole('button', { name: 'Excluir' }));
    await waitFor(() => expect(screen.queryByTestId('job-a')).toBeNull());
    fireEvent.click(within(row('b')).getByRole('button', { name: 'Pausar' }));
    expect((await screen.findByRole('alert')).textContent).toContain('Pausar: job não está rodando');
  });

  it('with no job says so and offers to create one', async () => {
    render(<BulkScreen onBack={() => {}} />);
    expect(await screen.findByText('Nenhum envio ainda')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Criar envio' }));
    expect(screen.getByRole('dialog', { name: 'Novo envio em massa' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Fechar' }));
    fireEvent.click(screen.getByRole('button', { name: 'Novo envio' }));
    expect(screen.getByRole('dialog', { name: 'Novo envio em massa' })).toBeTruthy();
  });
});

describe('live progress', () => {
  it('updates the job it names in the list; other instances and unknown jobs change nothing', async () => {
    store = [job('a', { status: 'queued', total: 4 }), job('b', { status: 'running', total: 2, current_index: 1, sent_count: 1 })];
    render(<BulkScreen onBack={() => {}} />);
    await screen.findByTestId('job-a');
    const before = screen.getByTestId('jobs-list').innerHTML;

    emit(progress({ job_id: 'a', status: 'running', current_index: 3, total: 4, sent_count: 2, failed_count: 1 }), 'outra');
    emit(progress({ job_id: 'zzz', status: 'completed', current_index: 9, total: 9, sent_count: 9 }));
    expect(screen.getByTestId('jobs-list').innerHTML).toBe(before);

    emit(progress({ job_id: 'a', status: 'running', current_index: 3, total: 4, sent_count: 2, failed_count: 1, current_phone: '5511' }));
    const a = row('a').textContent ?? '';
    expect(a).toContain('Enviando');
    expect(a).toContain('2/4 enviados');
    expect(a).toContain('1 falhas');
    expect(a).toContain('75%');
    expect(buttonsOf(row('a'))).toEqual(['Pausar', 'Cancelar']);
    expect(row('b').textContent).toContain('1/2 enviados');

    emit(progress({ job_id: 'a', status: 'paused', current_index: 3, total: 4, sent_count: 2, failed_count: 1 }));
    expect(row('a').textContent).toContain('Pausado');
    expect(buttonsOf(row('a'))).toEqual(['Retomar', 'Cancelar']);
    emit(progress({ job_id: 'a', status: 'completed', current_index: 4, total: 4, sent_count: 3, failed_count: 1 }));
    expect(row('a').textContent).toContain('Concluído');
    expect(row('a').textContent).toContain('100%');
    expect(within(row('a')).queryByRole('progressbar')).toBeNull();
  });
});

it('reads the list and an open detail again when the bridge comes back', async () => {
  store = [job('a', { status: 'running', total: 4, recipients: [result(1)] })];
  render(<BulkScreen onBack={() => {}} />);
  await screen.findByTestId('job-a');
  // Progress sent during a drop never arrives; the store moved on.
  store[0] = { ...store[0], current_index: 2, sent_count: 2 };
  act(() => fake.reconnect());
  await waitFor(() => expect(row('a').textContent).toContain('2/4 enviados'));

  fireEvent.click(within(row('a')).getByTitle('Ver detalhes'));
  await screen.findByTestId('job-detail');
  store[0] = { ...store[0], status: 'completed', current_index: 4, sent_count: 4 };
  act(() => fake.reconnect());
  await waitFor(() => expect(screen.getByTestId('job-detail').textContent).toContain('Progresso: 4/4 (100%)'));
});

describe('campaign detail', () => {
  const full = () =>
    job('j1', {
      status: 'paused',
      template: 'Olá {{nome}}!',
      config: { ...defaultConfig, delay_base: 20, delay_jitter: 5, daily_limit: 50, typing_sim: false, dry_run: true },
      current_index: 3,
      total: 4,
      sent_count: 1,
      failed_count: 1,
      skipped_count: 1,
      error: 'algo deu errado',
      recipients: [
        result(1, { status: 'sent', message: 'Olá Ana!', sent_at: '2024-05-01T12:00:00Z', attempts: 1 }),
        result(2, { status: 'failed', message: 'Olá Bia!', error: 'número não está no WhatsApp', attempts: 1 }),
        result(3, { status: 'skipped', message: 'Olá Caio!', error: 'fora da janela de envio' }),
        result(4, { status: 'sending', message: 'Olá Davi!' }),
      ],
    });

  it('opens from the list with progress, settings and every recipient with its reason; back reloads the list', async () => {
    store = [full()];
    render(<BulkScreen onBack={() => {}} />);
    fireEvent.click(within(await screen.findByTestId('job-j1')).getByTitle('Ver detalhes'));
    expect(await screen.findByRole('heading', { name: 'Detalhes do envio' })).toBeTruthy();
    const detail = await screen.findByTestId('job-detail');
    expect(fake.argsOf('GetJobWithResults')).toEqual([['j1']]);
    const text = detail.textContent ?? '';
    for (const part of [
      'Progresso: 3/4 (75%)', 'Enviados', 'Falhas', 'Pulados', 'Template:', 'Olá {{nome}}!', 'Status: paused',
      'Delay: 20+5s', 'Limite diário: 50', 'Typing: Não', 'MODO TESTE', 'algo deu errado', 'Destinatários (4)',
    ]) {
      expect(text).toContain(part);
    }
    expect(['count-sent', 'count-failed', 'count-skipped'].map((t) => screen.getByTestId(t).textContent)).toEqual(['1', '1', '1']);
    expect(within(detail).getByRole('progressbar').getAttribute('aria-valuenow')).toBe('75');

    const rows = [1, 2, 3, 4].map((id) => screen.getByTestId(`result-${id}`));
    expect(rows.map((r) => within(r).getByRole('img').getAttribute('aria-label'))).toEqual(['Enviado', 'Falhou', 'Pulado', 'Pendente']);
    expect(rows[1].textContent).toContain('+5511900000002');
    expect(rows[1].textContent).toContain('failed');
    expect(rows[1].textContent).toContain('número não está no WhatsApp');
    expect(rows[1].getAttribute('title')).toBe('número não está no WhatsApp');
    expect(rows[2].textContent).toContain('fora da janela de envio');
    expect(rows[0].textContent).toContain('Olá Ana!');
    expect(rows[0].getAttribute('title')).toBeNull();

    // Paused: "Retomar" and "Cancelar" in the header.
    const header = screen.getByRole('heading', { name: 'Detalhes do envio' }).parentElement!;
    expect(within(header).getAllByRole('button').map((b) => b.textContent?.trim())).toEqual(['', 'Retomar', 'Cancelar']);

    fireEvent.click(screen.getByRole('button', { name: 'Voltar' }));
    await screen.findByTestId('job-j1');
    expect(fake.argsOf('bulk.Service.ListJobs')).toHaveLength(2);
  });

  it.each([
    ['running', ['Pausar', 'Cancelar']],
    ['paused', ['Retomar', 'Cancelar']],
    ['queued', []],
    ['completed', []],
    ['cancelled', []],
  ])('a %s job offers %j and each calls its method', async (status, buttons) => {
    store = [job('j1', { status, recipients: [result(1)] })];
    render(<BulkScreen onBack={() => {}} />);
    fireEvent.click(within(await screen.findByTestId('job-j1')).getByTitle('Ver detalhes'));
    await screen.findByTestId('job-detail');
    const header = screen.getByRole('heading', { name: 'Detalhes do envio' }).parentElement!;
    expect(within(header).getAllByRole('button').slice(1).map((b) => b.textContent?.trim())).toEqual(buttons);
    const methods: Record<string, string> = { Pausar: 'PauseJob', Retomar: 'ResumeJob', Cancelar: 'CancelJob' };
    for (const b of buttons) {
      const before = fake.argsOf('GetJobWithResults').length;
      fireEvent.click(within(header).getByRole('button', { name: b }));
      await waitFor(() => expect(fake.argsOf(`bulk.Service.${methods[b]}`)).toEqual([['j1']]));
      await waitFor(() => expect(fake.argsOf('GetJobWithResults').length).toBeGreaterThan(before));
    }
  });

  it('follows live progress of its own job and instance, and reads the recipients again', async () => {
    store = [job('j1', { status: 'running', total: 2, recipients: [result(1), result(2)] }), job('j2')];
    render(<BulkScreen onBack={() => {}} />);
    fireEvent.click(within(await screen.findByTestId('job-j1')).getByTitle('Ver detalhes'));
    await screen.findByTestId('job-detail');

    emit(progress({ job_id: 'j1', status: 'paused', current_index: 2, total: 2, sent_count: 2 }), 'outra');
    emit(progress({ job_id: 'j2', status: 'paused', current_index: 2, total: 2, sent_count: 2 }));
    expect(screen.getByTestId('job-detail').textContent).toContain('Progresso: 0/2 (0%)');
    expect(fake.argsOf('GetJobWithResults')).toHaveLength(1);

    // The store changes first, then the event announces it.
    store[0] = { ...store[0], current_index: 1, sent_count: 1, recipients: [result(1, { status: 'sent' }), result(2, { status: 'sending' })] };
    emit(progress({ job_id: 'j1', status: 'running', current_index: 1, total: 2, sent_count: 1, current_phone: '5511900000002' }));
    expect(screen.getByTestId('job-detail').textContent).toContain('Progresso: 1/2 (50%)');
    expect(screen.getByTestId('count-sent').textContent).toBe('1');
    expect(screen.getByText('Enviando para +5511900000002')).toBeTruthy();
    await waitFor(() => expect(within(screen.getByTestId('result-1')).getByRole('img').getAttribute('aria-label')).toBe('Enviado'));

    store[0] = { ...store[0], status: 'completed', current_index: 2, sent_count: 1, failed_count: 1,
      recipients: [result(1, { status: 'sent' }), result(2, { status: 'failed', error: 'timeout' })] };
    emit(progress({ job_id: 'j1', status: 'completed', current_index: 2, total: 2, sent_count: 1, failed_count: 1 }));
    expect(screen.getByTestId('count-failed').textContent).toBe('1');
    expect(screen.queryByText(/Enviando para/)).toBeNull();
    await waitFor(() => expect(screen.getByTestId('result-2').textContent).toContain('timeout'));
    const header = screen.getByRole('heading', { name: 'Detalhes do envio' }).parentElement!;
    expect(within(header).getAllByRole('button')).toHaveLength(1);
  });

  it('keeps a progress that came while an older read was on its way', async () => {
    store = [job('j1', { status: 'running', total: 5, recipients: [result(1)] })];
    render(<BulkScreen onBack={() => {}} />);
    fireEvent.click(within(await screen.findByTestId('job-j1')).getByTitle('Ver detalhes'));
    await screen.findByTestId('job-detail');
    // The next read answers late with the state from before the progress below.
    let release!: () => void;
    const old = structuredClone(store[0]);
    fake.answer = (m, a) =>
      m === 'bulk.Service.GetJobWithResults' ? new Promise((r) => (release = () => r(old))) : backend(m, a);
    emit(progress({ job_id: 'j1', status: 'running', current_index: 1, total: 5, sent_count: 1 }));
    emit(progress({ job_id: 'j1', status: 'running', current_index: 2, total: 5, sent_count: 2 }));
    await act(async () => release());
    expect(screen.getByTestId('job-detail').textContent).toContain('Progresso: 2/5 (40%)');
  });
});
