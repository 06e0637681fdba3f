import { useEffect, useRef, useState } from 'react';
import { logFailure, wa } from '../lib/backend';
import { chatDisplayName, phoneDisplay } from '../lib/format';
import { useClickOutside } from '../lib/hooks';
import type { Chat, Message } from '../lib/types';
import { Avatar } from './Avatar';
import { CloseIcon } from './Icons';
import { TextField } from './TextField';

export function matchesForwardSearch(chat: Chat, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return (
    (chat.name ?? '').toLowerCase().includes(q) ||
    (chat.phone ?? '').toLowerCase().includes(q) ||
    phoneDisplay(chat.jid).includes(q)
  );
}

export function ForwardDialog({ message, onForward, onClose }: {
  message: Message;
  onForward: (chat: Chat) => void;
  onClose: () => void;
}) {
  const [chats, setChats] = useState<Chat[]>([]);
  const [query, setQuery] = useState('');
  const ref = useRef<HTMLDivElement>(null);
  useClickOutside(ref, true, onClose);

  useEffect(() => {
    let live = true;
    wa<Chat[]>('GetChats', 50, 0).then((l) => live && setChats(l ?? []), (err) => logFailure('load chats', err));
    return () => {
      live = false;
    };
  }, []);

  return (
    <div className="overlay" onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="forward-title" ref={ref}>
        <div className="dialog-head">
          <h3 id="forward-title">Encaminhar mensagem</h3>
          <button className="icon-btn" aria-label="Fechar" onClick={onClose}>
            <CloseIcon />
          </button>
        </div>
        <div className="muted" style={{ background: 'var(--surface)', padding: 8, borderRadius: 6, whiteSpace: 'pre-wrap' }}>
          {message.content}
        </div>
        <TextField autoFocus placeholder="Pesquisar conversa..." label="Pesquisar conversa..." value={query} onChange={setQuery} />
        <div style={{ maxHeight: 320, overflowY: 'auto' }}>
          {chats.filter((c) => matchesForwardSearch(c, query)).map((c) => (
            <button key={c.jid} className="status-row" onClick={() => onForward(c)}>
              <Avatar name={chatDisplayName(c)} size="medium" />
              <span>{chatDisplayName(c)}</span>
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
