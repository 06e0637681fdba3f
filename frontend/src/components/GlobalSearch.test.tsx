import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../lib/backend', async () => (await import('../lib/testing')).backendModule);
import { fake } from '../lib/testing';
import type { SearchPage, SearchResult } from '../lib/search';
import { GlobalSearch, TYPE_DELAY_MS } from './GlobalSearch';

configure({ asyncUtilTimeout: 10_000 });

const hit = (instance: string, chat: string, id: string, snippet: string, extra: Partial<SearchResult> = {}): SearchResult => ({
  instance, chat_jid: chat, chat_name: '', message_id: id, sender: '5511@s.whatsapp.net', sender_name: 'Ana',
  from_me: false, timestamp: 1_700_000_000, type: 'text', snippet, ...extra,
});
const pageOf = (results: SearchResult[], extra: Partial<SearchPage> = {}): SearchPage => ({
  results, next_cursor: '', stopped: [], indexing: [], errors: [], ...extra,
});

let answers: Record<string, SearchPage | Promise<SearchPage>>;
beforeEach(() => {
  fake.reset();
  answers = {};
  fake.answer = (m, args) => (m === 'search.Service.SearchMessages' ? answers[`${args[0]}|${args[3]}`] : undefined);
});
afterEach(cleanup);

const type = (text: string) => fireEvent.change(screen.getByLabelText('Pesquisar em todas as contas', { selector: 'input' }), { target: { value: text } });

describe('GlobalSearch', () => {
  it('searches every account as the user types and groups results by account and chat', async () => {
    answers['rua|'] = pageOf(
      [
        hit('vendas', '111@s.whatsapp.net', 'm1', 'na \u0002rua\u0003 x', { chat_name: 'Cliente A' }),
        hit('suporte', '222@s.whatsapp.net', 'm2', '\u0002rua\u0003 y', { from_me: true }),
        hit('vendas', '111@s.whatsapp.net', 'm3', 'outra \u0002rua\u0003', { chat_name: 'Cliente A' }),
      ],
      { stopped: ['arquivo'], indexing: [{ instance: 'suporte', pending: 12 }] },
    );
    const onOpen = vi.fn();
    render(<GlobalSearch onClose={() => {}} onOpen={onOpen} />);
    type('rua');
    const vendas = await screen.findByRole('region', { name: 'Conta vendas' });
    expect(fake.argsOf('search.Service.SearchMessages')).toEqual([['rua', {}, 50, '']]);
    expect(within(vendas).getByRole('heading', { name: 'Cliente A' })).toBeTruthy();
    expect(within(vendas).getAllByRole('button').map((b) => b.getAttribute('data-testid'))).toEqual(['hit-vendas-m1', 'hit-vendas-m3']);
    const suporte = screen.getByRole('region', { name: 'Conta suporte' });
    // A chat without a name is shown by its phone; an own message as "Você".
    expect(within(suporte).getByRole('heading', { name: '+222' })).toBeTruthy();
    expect(within(suporte).getByText('Você')).toBeTruthy();
    expect([...document.querySelectorAll('mark')].map((m) => m.textContent)).toEqual(['rua', 'rua', 'rua']);
    expect(screen.getByText('Conta arquivo parada: não pesquisada')).toBeTruthy();
    expect(screen.getByText(/Indexando suporte: 12/)).toBeTruthy();

    fireEvent.click(screen.getByTestId('hit-vendas-m3'));
    expect(onOpen).toHaveBeenCalledWith(expect.objectContaining({ instance: 'vendas', message_id: 'm3' }));
  });

  it('shows only the answer to the latest text', async () => {
    let resolveOld!: (p: SearchPage) => void;
    answers['ru|'] = new Promise((r) => (resolveOld = r));
    answers['rua|'] = pageOf([hit('vendas', '1@s.whatsapp.net', 'new', '\u0002rua\u0003')]);
    render(<GlobalSearch onClose={() => {}} onOpen={() => {}} />);
    type('ru');
    await waitFor(() => expect(fake.argsOf('search.Service.SearchMessages')).toHaveLength(1));
    type('rua');
    await screen.findByTestId('hit-vendas-new');
    resolveOld(pageOf([hit('vendas', '1@s.whatsapp.net', 'old', 'x')]));
    // The page's handler was attached first: it has run once this await returns.
    await act(async () => {
      await answers['ru|'];
    });
    expect(screen.queryByTestId('hit-vendas-old')).toBeNull();
    expect(screen.getByTestId('hit-vendas-new')).toBeTruthy();
  });

  it('pages with the cursor and says when nothing matches', async () => {
    answers['boleto|'] = pageOf([hit('vendas', '1@s.whatsapp.net', 'a', 'x')], { next_cursor: '5:9:vendas' });
    answers['boleto|5:9:vendas'] = pageOf([hit('vendas', '1@s.whatsapp.net', 'b', 'y')]);
    answers['"|'] = pageOf([]);
    render(<GlobalSearch onClose={() => {}} onOpen={() => {}} />);
    type('boleto');
    fireEvent.click(await screen.findByRole('button', { name: 'Mais resultados' }));
    await screen.findByTestId('hit-vendas-b');
    expect(screen.getByTestId('hit-vendas-a')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Mais resultados' })).toBeNull();
    type('"');
    expect(await screen.findByText('Nenhuma mensagem encontrada')).toBeTruthy();
  });

  it('asks nothing for blank text and closes on Escape', () => {
    vi.useFakeTimers();
    try {
      const onClose = vi.fn();
      render(<GlobalSearch onClose={onClose} onOpen={() => {}} />);
      type('   ');
      act(() => vi.advanceTimersByTime(TYPE_DELAY_MS));
      expect(fake.argsOf('search.Service.SearchMessages')).toEqual([]);
      fireEvent.keyDown(screen.getByLabelText('Pesquisar em todas as contas', { selector: 'input' }), { key: 'Escape' });
      expect(onClose).toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });
});
