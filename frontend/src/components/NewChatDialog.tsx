import { useRef, useState } from 'react';
import { digitsOnly } from '../lib/format';
import { useClickOutside } from '../lib/hooks';
import type { Chat } from '../lib/types';
import { TextField } from './TextField';

/** A chat opened locally for a typed number; nothing is sent until the user writes. */
export function localChatFor(digits: string, nowSeconds: number = Math.floor(Date.now() / 1000)): Chat {
  return {
    jid: `${digits}@s.whatsapp.net`,
    name: digits,
    unread_count: 0,
    is_group: false,
    is_pinned: false,
    is_archived: false,
    is_muted: false,
    timestamp: nowSeconds,
  };
}

export function NewChatDialog({ onClose, onOpen }: { onClose: () => void; onOpen: (chat: Chat) => void }) {
  const [number, setNumber] = useState('');
  const [error, setError] = useState('');
  const ref = useRef<HTMLDivElement>(null);
  useClickOutside(ref, true, onClose);

  function open() {
    const digits = digitsOnly(number);
    if (digits.length < 8) {
      setError('Número inválido');
      return;
    }
    onOpen(localChatFor(digits));
  }

  return (
    <div className="overlay" onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="new-chat-title" ref={ref}>
        <h3 id="new-chat-title">Nova conversa</h3>
        <TextField
          type="tel"
          autoFocus
          placeholder="5511999998888"
          label="Número de telefone"
          value={number}
          onChange={(text) => {
            setNumber(text);
            setError('');
          }}
          onSubmit={open}
        />
        <span className="muted" style={{ fontSize: 13 }}>Digite o número com DDD e código do país</span>
        {error && <span className="error-text" role="alert">{error}</span>}
        <div className="dialog-actions">
          <button className="btn secondary" onClick={onClose}>
            Cancelar
          </button>
          <button className="btn" onClick={open}>
            Abrir conversa
          </button>
        </div>
      </div>
    </div>
  );
}
