// Creating and deleting tags.
import { useState } from 'react';
import { CloseIcon, TrashIcon } from '../../components/Icons';
import { TextField } from '../../components/TextField';
import { contacts, errorText } from '../../lib/backend';
import type { Tag } from '../../lib/types';

export const DEFAULT_TAG_COLOR = '#128C7E';

export function TagsDialog({ tags, onClose, onChanged }: { tags: Tag[]; onClose: () => void; onChanged: () => void }) {
  const [name, setName] = useState('');
  const [color, setColor] = useState(DEFAULT_TAG_COLOR);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  async function create() {
    const n = name.trim();
    if (!n) {
      setError('Nome da tag obrigatório');
      return;
    }
    setBusy(true);
    setError('');
    try {
      await contacts('CreateTag', n, color);
      setName('');
      onChanged();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  async function remove(tag: Tag) {
    if (!window.confirm(`Excluir a tag ${tag.name}?`)) return;
    setError('');
    try {
      await contacts('DeleteTag', tag.id);
      onChanged();
    } catch (err) {
      setError(errorText(err));
    }
  }

  return (
    <div className="overlay" onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="tags-title">
        <div className="dialog-head">
          <h3 id="tags-title">Tags</h3>
          <button className="icon-btn" aria-label="Fechar" onClick={onClose}>
            <CloseIcon />
          </button>
        </div>
        <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
          <TextField autoFocus placeholder="Nome da tag" label="Nome da tag" value={name} onChange={setName} onSubmit={create} />
          <input type="color" className="color-pick" aria-label="Cor da tag" value={color} onChange={(e) => setColor(e.target.value)} />
          <button className="btn" onClick={create} disabled={busy}>Criar tag</button>
        </div>
        {error && <span className="error-text" role="alert">{error}</span>}
        {tags.length === 0 ? (
          <span className="muted">Nenhuma tag criada</span>
        ) : (
          <ul className="plain-list">
            {tags.map((t) => (
              <li key={t.id}>
                <span className="tag-dot" style={{ background: t.color }} aria-hidden="true" />
                <span className="grow">{t.name}</span>
                <span className="muted">{t.contact_count ?? 0} contatos</span>
                <button className="icon-btn" aria-label={`Excluir tag ${t.name}`} title="Excluir" onClick={() => remove(t)}>
                  <TrashIcon size={16} />
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
