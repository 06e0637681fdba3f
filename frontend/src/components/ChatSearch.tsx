import type { Message } from '../lib/types';
import { CloseIcon } from './Icons';
import { TextField } from './TextField';

/** The search bar inside a chat and its results; picking one jumps to it. */
export function ChatSearch({ query, results, onQuery, onClose, onPick }: {
  query: string;
  results: Message[];
  onQuery: (query: string) => void;
  onClose: () => void;
  onPick: (id: string) => void;
}) {
  return (
    <>
      <div className="chat-search">
        <TextField autoFocus placeholder="Pesquisar na conversa..." label="Pesquisar na conversa..." value={query} onChange={onQuery} />
        <span className="muted" style={{ whiteSpace: 'nowrap' }}>{results.length} resultado(s)</span>
        <button className="icon-btn" aria-label="Fechar pesquisa" onClick={onClose}>
          <CloseIcon size={18} />
        </button>
      </div>
      {results.length > 0 && (
        <div className="search-results">
          {results.map((m) => (
            <button key={m.id} onClick={() => onPick(m.id)}>
              {m.from_me ? 'Você: ' : `${m.sender_name || m.sender}: `}
              {m.content}
            </button>
          ))}
        </div>
      )}
    </>
  );
}
