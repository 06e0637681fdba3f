import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../../lib/backend', async () => (await import('../../lib/testing')).backendModule);
import { fake } from '../../lib/testing';
import type { ImportResult } from '../../lib/types';
import { ContactForm } from './ContactForm';
import { ContactsScreen } from './ContactsScreen';
import { CSV_PLACEHOLDER, ImportCsvForm } from './ImportCsvForm';
import { contact, lead, pageOf, vip } from './testData';

beforeEach(() => fake.reset());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('new contact form', () => {
  it('asks for a phone, then creates with the typed fields, country BR, source manual, opt-in and the chosen tags', async () => {
    fake.answer = (m, a) => (m.endsWith('.CreateContact') ? contact(9, { phone: a[0] as string }) : undefined);
    const onSaved = vi.fn();
    render(<ContactForm tags={[vip, lead]} onClose={() => {}} onSaved={onSaved} />);
    expect(screen.getByRole('heading', { name: 'Novo contato' })).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('5511999998888'), { target: { value: '   ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Salvar contato' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Telefone obrigatório');
    expect(fake.argsOf('CreateContact')).toEqual([]);

    const type = (placeholder: string, value: string) => fireEvent.change(screen.getByPlaceholderText(placeholder), { target: { value } });
    type('5511999998888', ' (11) 99999-8888 ');
    type('Nome completo', 'João Ñandú');
    type('email@exemplo.com', 'joao@ex.com');
    type('Empresa', 'Padaria');
    type('Cidade', 'São Paulo');
    type('SP', 'SP');
    type('Observações...', 'cliente antigo');
    fireEvent.click(within(screen.getByRole('group', { name: 'Tags' })).getByRole('button', { name: 'Lead' }));
    fireEvent.click(screen.getByRole('button', { name: 'Salvar contato' }));
    await waitFor(() => expect(onSaved).toHaveBeenCalled());
    expect(fake.argsOf('CreateContact')).toEqual([
      ['(11) 99999-8888', 'João Ñandú', 'joao@ex.com', 'Padaria', 'cliente antigo', 'São Paulo', 'SP', 'BR', 'manual', true, [2]],
    ]);
  });

  it("shows the backend's refusal and stays open", async () => {
    fake.answer = (m) => {
      if (m.endsWith('.CreateContact')) throw new Error('contato com este telefone já existe');
      return undefined;
    };
    const onSaved = vi.fn();
    render(<ContactForm tags={[]} onClose={() => {}} onSaved={onSaved} />);
    expect(screen.queryByRole('group', { name: 'Tags' })).toBeNull();
    fireEvent.change(screen.getByPlaceholderText('5511999998888'), { target: { value: '5511999998888' } });
    fireEvent.click(screen.getByRole('button', { name: 'Salvar contato' }));
    expect((await screen.findByRole('alert')).textContent).toBe('contato com este telefone já existe');
    expect(onSaved).not.toHaveBeenCalled();
    expect((screen.getByRole('button', { name: 'Salvar contato' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('closes and reloads the list after a save from the contacts screen', async () => {
    fake.answer = (m) => {
      if (m.endsWith('.GetContacts')) return pageOf([], 1, 0);
      if (m.endsWith('.CreateContact')) return contact(1);
      return undefined;
    };
    render(<ContactsScreen onBack={() => {}} />);
    await screen.findByText('Nenhum contato encontrado');
    fireEvent.click(screen.getByRole('button', { name: 'Novo contato' }));
    fireEvent.change(screen.getByPlaceholderText('5511999998888'), { target: { value: '5511999998888' } });
    fireEvent.click(screen.getByRole('button', { name: 'Salvar contato' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(fake.argsOf('GetContacts')).toHaveLength(2);
  });
});

function result(extra: Partial<ImportResult>): ImportResult {
  return { total_rows: 0, imported: 0, duplicates: 0, errors: 0, error_details: null, ...extra };
}

const csv = '\uFEFFphone;x\n"5511999998888","Ana, Lima"\n';

describe('CSV import form', () => {
  it('needs text, imports it with the chosen tags and lists the first 5 errors', async () => {
    const details = Array.from({ length: 7 }, (_, i) => ({ row: i + 2, phone: '', reason: 'telefone inválido' }));
    fake.answer = (m) => (m.endsWith('.ImportCSV') ? result({ total_rows: 9, imported: 0, duplicates: 2, errors: 7, error_details: details }) : undefined);
    render(<ImportCsvForm tags={[vip, lead]} onClose={() => {}} onImported={() => {}} />);
    const area = screen.getByLabelText('Dados CSV') as HTMLTextAreaElement;
    expect(area.placeholder).toBe(CSV_PLACEHOLDER);
    expect(area.rows).toBe(8);
    const go = screen.getByRole('button', { name: 'Importar' }) as HTMLButtonElement;
    fireEvent.change(area, { target: { value: ' \n ' } });
    expect(go.disabled).toBe(true);

    fireEvent.change(area, { target: { value: csv } });
    fireEvent.click(within(screen.getByRole('group', { name: 'Aplicar tags aos importados' })).getByRole('button', { name: 'VIP' }));
    fireEvent.click(go);
    const summary = await screen.findByRole('status');
    expect(fake.argsOf('ImportCSV')).toEqual([[csv, [1]]]);
    expect(within(summary).getByText('Importação concluída')).toBeTruthy();
    for (const t of ['Total: 9', 'Importados: 0', 'Duplicados: 2', 'Erros: 7']) expect(within(summary).getByText(t)).toBeTruthy();
    expect(within(summary).getAllByRole('listitem').map((li) => li.textContent)).toEqual(
      [2, 3, 4, 5, 6].map((r) => `Linha ${r}: telefone inválido`),
    );
  });

  it('closes by itself 2 s after an import that added contacts, and stays open after one that added none', async () => {
    vi.useFakeTimers();
    let answer = result({ total_rows: 3, imported: 0, duplicates: 3 });
    fake.answer = (m) => (m.endsWith('.ImportCSV') ? answer : undefined);
    const onImported = vi.fn();
    const onClose = vi.fn();
    render(<ImportCsvForm tags={[]} onClose={onClose} onImported={onImported} />);
    fireEvent.change(screen.getByLabelText('Dados CSV'), { target: { value: 'phone\n1\n2\n3' } });
    fireEvent.click(screen.getByRole('button', { name: 'Importar' }));
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(screen.getByText('Duplicados: 3')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(onImported).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.queryByText('Erros:', { exact: false })).toBeNull();

    answer = result({ total_rows: 3, imported: 1, duplicates: 2 });
    fireEvent.click(screen.getByRole('button', { name: 'Importar' }));
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(screen.getByText('Importados: 1')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1900));
    expect(onImported).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(onImported).toHaveBeenCalledTimes(1);
    expect(onClose).not.toHaveBeenCalled();
  });

  it('shows a failure and keeps the text', async () => {
    fake.answer = (m) => {
      if (m.endsWith('.ImportCSV')) throw new Error("coluna 'phone' ou 'telefone' não encontrada no CSV");
      return undefined;
    };
    render(<ImportCsvForm tags={[]} onClose={() => {}} onImported={() => {}} />);
    fireEvent.change(screen.getByLabelText('Dados CSV'), { target: { value: 'a;b\n1;2' } });
    fireEvent.click(screen.getByRole('button', { name: 'Importar' }));
    expect((await screen.findByRole('alert')).textContent).toBe("coluna 'phone' ou 'telefone' não encontrada no CSV");
    expect((screen.getByLabelText('Dados CSV') as HTMLTextAreaElement).value).toBe('a;b\n1;2');
  });

  it('draws a bar from the progress events of the active instance while importing', async () => {
    let finish: (r: ImportResult) => void = () => {};
    fake.answer = (m) => (m.endsWith('.ImportCSV') ? new Promise<ImportResult>((r) => (finish = r)) : undefined);
    render(<ImportCsvForm tags={[]} onClose={() => {}} onImported={() => {}} />);
    // Before an import runs, progress is someone else's.
    act(() => fake.emit('contacts:import-progress', { instance: 'default', payload: { done: 1, total: 2 } }));
    expect(screen.queryByRole('progressbar')).toBeNull();

    fireEvent.change(screen.getByLabelText('Dados CSV'), { target: { value: 'phone\n1' } });
    fireEvent.click(screen.getByRole('button', { name: 'Importar' }));
    expect(screen.queryByRole('progressbar')).toBeNull();
    act(() => fake.emit('contacts:import-progress', { instance: 'default', payload: { done: 500, total: 2000 } }));
    const bar = screen.getByRole('progressbar', { name: 'Progresso da importação' });
    expect([bar.getAttribute('aria-valuenow'), bar.getAttribute('aria-valuemax')]).toEqual(['500', '2000']);
    expect((bar.firstElementChild as HTMLElement).style.width).toBe('25%');
    expect(screen.getByText('500 / 2000')).toBeTruthy();
    act(() => fake.emit('contacts:import-progress', { instance: 'outra', payload: { done: 1900, total: 2000 } }));
    expect(bar.getAttribute('aria-valuenow')).toBe('500');

    await act(async () => finish(result({ total_rows: 2000, imported: 0, duplicates: 2000 })));
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(screen.getByText('Total: 2000')).toBeTruthy();
  });

  it('fills the text area from an opened file, unchanged', async () => {
    render(<ImportCsvForm tags={[]} onClose={() => {}} onImported={() => {}} />);
    const text = 'telefone,nome\n5511999998888,"Conceição, Ana"\n';
    const file = new File([text], 'clientes.csv', { type: 'text/csv' });
    fireEvent.change(screen.getByLabelText('Abrir arquivo'), { target: { files: [file] } });
    await waitFor(() => expect((screen.getByLabelText('Dados CSV') as HTMLTextAreaElement).value).toBe(text));
  });

  it('restarts the list at page 1 when an import that added contacts ends', async () => {
    fake.answer = (m, a) => {
      if (m.endsWith('.GetContacts')) return pageOf([contact((a[6] as number) * 100)], a[6] as number, 120);
      if (m.endsWith('.ImportCSV')) return result({ total_rows: 1, imported: 1 });
      return undefined;
    };
    render(<ContactsScreen onBack={() => {}} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Carregar mais...' }));
    await screen.findByTestId('contact-200');
    fireEvent.click(screen.getByRole('button', { name: 'Importar CSV' }));
    fireEvent.change(screen.getByLabelText('Dados CSV'), { target: { value: 'phone\n5511999998888' } });
    fireEvent.click(screen.getByRole('button', { name: 'Importar' }));
    await screen.findByText('Importados: 1');
    // Closed by hand before the 2 s are up: the new contacts must still show.
    fireEvent.click(screen.getByRole('button', { name: 'Concluir' }));
    await waitFor(() => expect(screen.queryByTestId('contact-200')).toBeNull());
    expect(fake.argsOf('GetContacts').map((a) => a[6])).toEqual([1, 2, 1]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
