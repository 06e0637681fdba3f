import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../../lib/backend', async () => (await import('../../lib/testing')).backendModule);
import { fake } from '../../lib/testing';
import { NO_FILE_DIALOG } from '../../lib/saveText';
import { ContactsScreen } from './ContactsScreen';
import { contact, lead, pageOf, vip } from './testData';

type Answer = (method: string, args: unknown[]) => unknown;

// GetContacts answers by page: 120 contacts, page size 50.
const all = Array.from({ length: 120 }, (_, i) => contact(i + 1, i === 0 ? { tags: [vip, lead, { id: 9, name: 'Extra', color: '#123456' }] } : {}));
function book(method: string, args: unknown[]): unknown {
  if (method === 'contacts.Service.GetContacts') {
    const page = args[6] as number;
    return pageOf(all.slice((page - 1) * 50, page * 50), page, all.length);
  }
  if (method === 'contacts.Service.GetTags') return [vip, lead];
  return undefined;
}

function answerWith(extra: Answer) {
  fake.answer = (m, a) => {
    const r = extra(m, a);
    return r === undefined ? book(m, a) : r;
  };
}

const listCalls = () => fake.argsOf('contacts.Service.GetContacts');

beforeEach(() => {
  fake.reset();
  fake.answer = book;
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('contacts listing', () => {
  it('loads page 1 of 50 unfiltered and shows rows, total and tag chips', async () => {
    render(<ContactsScreen onBack={() => {}} />);
    expect(await screen.findByText('Contatos (120)')).toBeTruthy();
    expect(listCalls()).toEqual([['', [], '', '', '', '', 1, 50]]);
    const row = screen.getByTestId('contact-1');
    expect(row.textContent).toContain('C');
    expect(within(row).getByText('Cliente 1')).toBeTruthy();
    expect(within(row).getByText('+5511900000001')).toBeTruthy();
    // Two tag dots at most, named by their tooltip.
    expect(within(row).getAllByRole('img').map((d) => d.getAttribute('title'))).toEqual(['VIP', 'Lead']);
    expect(screen.getAllByTestId(/^contact-/)).toHaveLength(50);
    const chips = screen.getByRole('group', { name: 'Filtrar por tag' });
    expect(within(chips).getAllByRole('button').map((b) => b.textContent)).toEqual(['VIP (3)', 'Lead (0)']);
  });

  it('"Carregar mais..." adds the next page, and a search or a tag goes back to page 1', async () => {
    render(<ContactsScreen onBack={() => {}} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Carregar mais...' }));
    await waitFor(() => expect(screen.getAllByTestId(/^contact-/)).toHaveLength(100));
    fireEvent.click(screen.getByRole('button', { name: 'Carregar mais...' }));
    await waitFor(() => expect(screen.getAllByTestId(/^contact-/)).toHaveLength(120));
    expect(screen.queryByRole('button', { name: 'Carregar mais...' })).toBeNull();
    expect(listCalls().map((a) => a[6])).toEqual([1, 2, 3]);

    fireEvent.change(screen.getByPlaceholderText('Buscar contatos...'), { target: { value: 'Cliente 1' } });
    await waitFor(() => expect(listCalls().at(-1)).toEqual(['Cliente 1', [], '', '', '', '', 1, 50]));
    await waitFor(() => expect(screen.getAllByTestId(/^contact-/)).toHaveLength(50));

    fireEvent.click(screen.getByRole('button', { name: 'Carregar mais...' }));
    await waitFor(() => expect(listCalls().at(-1)?.[6]).toBe(2));
    fireEvent.click(screen.getByRole('button', { name: 'VIP (3)' }));
    await waitFor(() => expect(listCalls().at(-1)).toEqual(['Cliente 1', [1], '', '', '', '', 1, 50]));
    fireEvent.click(screen.getByRole('button', { name: 'Lead (0)' }));
    await waitFor(() => expect(listCalls().at(-1)).toEqual(['Cliente 1', [1, 2], '', '', '', '', 1, 50]));

    fireEvent.click(screen.getByRole('button', { name: 'Limpar busca' }));
    await waitFor(() => expect(listCalls().at(-1)).toEqual(['', [1, 2], '', '', '', '', 1, 50]));
  });

  it('passes source, city and state filters', async () => {
    render(<ContactsScreen onBack={() => {}} />);
    await screen.findByText('Contatos (120)');
    fireEvent.click(screen.getByRole('button', { name: 'Filtros' }));
    fireEvent.change(screen.getByRole('combobox', { name: 'Origem' }), { target: { value: 'csv' } });
    fireEvent.change(screen.getByRole('textbox', { name: 'Cidade' }), { target: { value: 'Recife' } });
    fireEvent.change(screen.getByRole('textbox', { name: 'Estado' }), { target: { value: 'PE' } });
    await waitFor(() => expect(listCalls().at(-1)).toEqual(['', [], '', 'csv', 'Recife', 'PE', 1, 50]));
  });

  it('shows only the answer to the latest request when answers cross', async () => {
    const pending: Record<string, (v: unknown) => void> = {};
    answerWith((m, a) => {
      if (m !== 'contacts.Service.GetContacts') return undefined;
      return new Promise((resolve) => (pending[a[0] as string] = resolve));
    });
    render(<ContactsScreen onBack={() => {}} />);
    fireEvent.change(screen.getByPlaceholderText('Buscar contatos...'), { target: { value: 'ana' } });
    await waitFor(() => expect(pending.ana).toBeTruthy());
    await act(async () => pending.ana(pageOf([contact(7, { name: 'Ana' })], 1, 1)));
    await act(async () => pending[''](pageOf(all.slice(0, 50), 1, 120)));
    expect(screen.getByText('Contatos (1)')).toBeTruthy();
    expect(screen.getAllByTestId(/^contact-/).map((r) => r.dataset.testid)).toEqual(['contact-7']);
  });

  it('says so when nothing matches', async () => {
    answerWith((m) => (m === 'contacts.Service.GetContacts' ? pageOf([], 1, 0) : m === 'contacts.Service.GetTags' ? [] : undefined));
    render(<ContactsScreen onBack={() => {}} />);
    expect(await screen.findByText('Nenhum contato encontrado')).toBeTruthy();
    expect(screen.getByText('Contatos (0)')).toBeTruthy();
    expect(screen.queryByRole('group', { name: 'Filtrar por tag' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Carregar mais...' })).toBeNull();
  });

  it('reloads the current page when coming back from a contact', async () => {
    render(<ContactsScreen onBack={() => {}} />);
    fireEvent.click(await screen.findByTestId('contact-3'));
    expect(await screen.findByRole('heading', { name: 'Contato' })).toBeTruthy();
    expect(fake.argsOf('GetContact')).toEqual([[3]]);
    const before = listCalls().length;
    fireEvent.click(screen.getByRole('button', { name: 'Voltar' }));
    await waitFor(() => expect(listCalls()).toHaveLength(before + 1));
    expect(listCalls().at(-1)?.[6]).toBe(1);
    expect(screen.getByTestId('contact-3')).toBeTruthy();
  });
});

describe('export', () => {
  const csv = 'phone,name,email,company,city,state,country\n5511900000001,José,,,,,BR\n';

  it('saves through the native dialog and says where', async () => {
    answerWith((m) => (m === 'contacts.Service.ExportCSV' ? csv : m === 'runtime.SaveTextFile' ? '/home/u/contacts.csv' : undefined));
    const download = vi.fn();
    render(<ContactsScreen onBack={() => {}} download={download} />);
    fireEvent.click(screen.getByRole('button', { name: 'Exportar CSV' }));
    expect(await screen.findByText('Contatos exportados para /home/u/contacts.csv')).toBeTruthy();
    expect(fake.argsOf('runtime.SaveTextFile')).toEqual([['Exportar contatos', 'contacts.csv', csv]]);
    expect(download).not.toHaveBeenCalled();
  });

  it('downloads in a browser without a window, and shows other failures', async () => {
    let saveError = NO_FILE_DIALOG;
    answerWith((m) => {
      if (m === 'contacts.Service.ExportCSV') return csv;
      if (m === 'runtime.SaveTextFile') throw new Error(saveError);
      return undefined;
    });
    const download = vi.fn();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    render(<ContactsScreen onBack={() => {}} download={download} />);
    fireEvent.click(screen.getByRole('button', { name: 'Exportar CSV' }));
    await waitFor(() => expect(download).toHaveBeenCalledTimes(1));
    const [name, blob] = download.mock.calls[0] as [string, Blob];
    expect([name, blob.type]).toEqual(['contacts.csv', 'text/csv']);
    expect(await blob.text()).toBe(csv);
    expect(screen.queryByRole('alert')).toBeNull();

    saveError = 'não foi possível salvar o arquivo: permissão negada';
    await waitFor(() => expect((screen.getByRole('button', { name: 'Exportar CSV' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole('button', { name: 'Exportar CSV' }));
    expect((await screen.findByRole('alert')).textContent).toContain('permissão negada');
    expect(download).toHaveBeenCalledTimes(1);
    expect(console.error).toHaveBeenCalledWith('Export failed:', expect.any(Error));
  });
});
