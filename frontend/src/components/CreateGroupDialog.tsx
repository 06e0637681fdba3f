import { useRef, useState } from 'react';
import { logFailure, wa } from '../lib/backend';
import { digitsOnly } from '../lib/format';
import { useClickOutside } from '../lib/hooks';
import type { Chat, GroupInfo } from '../lib/types';
import { CloseIcon, PlusIcon } from './Icons';
import { TextField } from './TextField';

export function CreateGroupDialog({ onClose, onCreated }: { onClose: () => void; onCreated: (chat: Chat) => void }) {
  const [name, setName] = useState('');
  const [number, setNumber] = useState('');
  const [numbers, setNumbers] = useState<string[]>([]);
  const [error, setError] = useState('');
  const [creating, setCreating] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useClickOutside(ref, true, onClose);

  function add() {
    const digits = digitsOnly(number);
    if (digits.length < 8) {
      setError('Número inválido');
      return;
    }
    if (numbers.includes(digits)) {
      setError('Já adicionado');
      return;
    }
    setNumbers([...numbers, digits]);
    setNumber('');
    setError('');
  }

  async function create() {
    if (!name.trim()) {
      setError('Nome do grupo é obrigatório');
      return;
    }
    if (numbers.length === 0) {
      setError('Adicione pelo menos 1 participante');
      return;
    }
    setCreating(true);
    setError('');
    try {
      const group = await wa<GroupInfo>('CreateGroup', name.trim(), numbers);
      onCreated({
        jid: group.jid,
        name: group.name,
        unread_count: 0,
        is_group: true,
        is_pinned: false,
        is_archived: false,
        is_muted: false,
        timestamp: Math.floor(Date.now() / 1000),
      });
    } catch (err) {
      logFailure('create group', err);
      setError('Erro ao criar grupo');
      setCreating(false);
    }
  }

  return (
    <div className="overlay" onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="create-group-title" ref={ref}>
        <h3 id="create-group-title">Criar grupo</h3>
        <TextField autoFocus placeholder="Nome do grupo" label="Nome do grupo" value={name} onChange={setName} />
        <div style={{ display: 'flex', gap: 8 }}>
          <TextField
            type="tel"
            placeholder="Número do participante"
            label="Número do participante"
            value={number}
            onChange={setNumber}
            onSubmit={add}
          />
          <button className="icon-btn" aria-label="Adicionar participante" title="Adicionar participante" onClick={add}>
            <PlusIcon />
          </button>
        </div>
        {numbers.length > 0 && (
          <ul style={{ listStyle: 'none', padding: 0, margin: 0 }}>
            {numbers.map((n) => (
              <li key={n} style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
                <span style={{ flex: 1 }}>+{n}</span>
                <button
                  className="icon-btn"
                  aria-label={`Remover +${n}`}
                  onClick={() => setNumbers(numbers.filter((x) => x !== n))}
                >
                  <CloseIcon size={16} />
                </button>
              </li>
            ))}
          </ul>
        )}
        {error && <span className="error-text" role="alert">{error}</span>}
        <div className="dialog-actions">
          <button className="btn secondary" onClick={onClose}>
            Cancelar
          </button>
          <button className="btn" onClick={create} disabled={creating}>
            {creating ? 'Criando...' : 'Criar grupo'}
          </button>
        </div>
      </div>
    </div>
  );
}
