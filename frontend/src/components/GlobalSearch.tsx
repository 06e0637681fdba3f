// The search over every account (Ctrl+K): results as the user types, grouped by account and chat;
// choosing one opens its chat at the message.
import { useEffect, useRef, useState } from 'react';
import { errorText, subscribeEvent } from '../lib/backend';
import { chatDisplayName, listTime } from '../lib/format';
import {
  groupResults, searchMessages as defaultSearch, snippetParts, type SearchPage, type SearchResult,
} from '../lib/search';
import { isEnvelope } from '../stores/events';
import { CloseIcon } from './Icons';

/** Wait after the last key before asking: every key still gets its answer, only later. */
export const TYPE_DELAY_MS = 150;

function Snippet({ text }: { text: string }) {
  return (
    <span className="gsearch-snippet">
      {snippetParts(text).map((p, i) => (p.mark ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
    </span>
  );
}

export function GlobalSearch({ onClose, onOpen, search = defaultSearch }: {
  onClose: () => void;
  onOpen: (result: SearchResult) => void;
  search?: typeof defaultSearch;
}) {
  const [query, setQuery] = useState('');
  const [page, setPage] = useState<SearchPage | null>(null);
  const [error, setError] = useState('');
  const [loadingMore, setLoadingMore] = useState(false);
  // Only the answer to the latest text is shown; an older one arriving late is dropped.
  const seq = useRef(0);
  const inputRef = useRef<HTMLInputElement>(null);

  useEffect(() => inputRef.current?.focus(), []);

  function run(text: string) {
    const mine = ++seq.current;
    if (!text.trim()) {
      setPage(null);
      setError('');
      return;
    }
    search(text).then(
      (p) => {
        if (mine !== seq.current) return;
        setPage(p);
        setError('');
      },
      (err) => {
        if (mine !== seq.current) return;
        setError(errorText(err));
      },
    );
  }

  useEffect(() => {
    const t = setTimeout(() => run(query), TYPE_DELAY_MS);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query]);

  // While an account's index is built, its progress brings the results up to date.
  const latestQuery = useRef(query);
  latestQuery.current = query;
  useEffect(
    () =>
      subscribeEvent('search:index-progress', (payload) => {
        if (isEnvelope(payload) && (payload.payload as { ready?: boolean } | null)?.ready) run(latestQuery.current);
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  function more() {
    if (!page?.next_cursor || loadingMore) return;
    const mine = seq.current;
    setLoadingMore(true);
    search(query, {}, page.next_cursor)
      .then(
        (next) => {
          if (mine !== seq.current) return;
          setPage((cur) => (cur ? { ...next, results: [...cur.results, ...next.results] } : next));
        },
        (err) => setError(errorText(err)),
      )
      .finally(() => setLoadingMore(false));
  }

  const groups = page ? groupResults(page.results) : [];
  return (
    <div className="gsearch-overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="gsearch" role="dialog" aria-label="Pesquisar em todas as contas">
        <div className="gsearch-field">
          <input
            ref={inputRef}
            aria-label="Pesquisar em todas as contas"
            placeholder="Pesquisar mensagens em todas as contas..."
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => e.key === 'Escape' && onClose()}
          />
          <button className="icon-btn" aria-label="Fechar pesquisa global" onClick={onClose}>
            <CloseIcon size={18} />
          </button>
        </div>
        {error && <div className="gsearch-note error">{error}</div>}
        {page?.indexing.map((i) => (
          <div key={'i' + i.instance} className="gsearch-note">
            Indexando {i.instance}: {i.pending} mensagem(ns) ainda fora da pesquisa
          </div>
        ))}
        {page?.stopped.map((s) => (
          <div key={'s' + s} className="gsearch-note">Conta {s} parada: não pesquisada</div>
        ))}
        {page?.errors.map((e) => (
          <div key={'e' + e.instance} className="gsearch-note error">{e.instance}: {e.error}</div>
        ))}
        <div className="gsearch-results" data-testid="global-search-results">
          {page && page.results.length === 0 && <div className="gsearch-note">Nenhuma mensagem encontrada</div>}
          {groups.map((account) => (
            <section key={account.instance} aria-label={`Conta ${account.instance}`}>
              <h3 className="gsearch-account">{account.instance}</h3>
              {account.chats.map((chat) => (
                <div key={chat.chatJid} className="gsearch-chat">
                  <h4>{chatDisplayName({ jid: chat.chatJid, name: chat.chatName })}</h4>
                  {chat.results.map((r) => (
                    <button
                      key={r.message_id}
                      className="gsearch-hit"
                      data-testid={`hit-${r.instance}-${r.message_id}`}
                      onClick={() => onOpen(r)}
                    >
                      <span className="gsearch-meta">
                        <span>{r.from_me ? 'Você' : r.sender_name || chatDisplayName({ jid: r.sender, name: '' })}</span>
                        <span className="muted">{listTime(r.timestamp)}</span>
                      </span>
                      <Snippet text={r.snippet} />
                    </button>
                  ))}
                </div>
              ))}
            </section>
          ))}
          {page?.next_cursor && (
            <button className="gsearch-more" onClick={more} disabled={loadingMore}>
              {loadingMore ? 'Carregando...' : 'Mais resultados'}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
