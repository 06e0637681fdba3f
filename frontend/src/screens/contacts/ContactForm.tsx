// The new contact form, also used to edit an existing contact.
import { useState } from 'react';
import { CloseIcon } from '../../components/Icons';
import { contacts, errorText } from '../../lib/backend';
import { digitsOnly } from '../../lib/format';
import type { ManagedContact, Tag } from '../../lib/types';
import { TagToggles } from './ContactRow';

interface Fields {
  phone: string;
  name: string;
  email: string;
  company: string;
  city: string;
  state: string;
  notes: string;
}

const fieldDefs: { key: keyof Fields; label: string; placeholder: string; type?: string }[] = [
  { key: 'phone', label: 'Telefone *', placeholder: '5511999998888', type: 'tel' },
  { key: 'name', label: 'Nome', placeholder: 'Nome completo' },
  { key: 'email', label: 'E-mail', placeholder: 'email@exemplo.com', type: 'email' },
  { key: 'company', label: 'Empresa', placeholder: 'Empresa' },
  { key: 'city', label: 'Cidade', placeholder: 'Cidade' },
  { key: 'state', label: 'Estado', placeholder: 'SP' },
];

function fieldsOf(c?: ManagedContact): Fields {
  return {
    phone: c?.phone ?? '',
    name: c?.name ?? '',
    email: c?.email ?? '',
    company: c?.company ?? '',
    city: c?.city ?? '',
    state: c?.state ?? '',
    notes: c?.notes ?? '',
  };
}

/**
 * Without `contact`: "Novo contato", saved with CreateContact. With it: "Editar contato", saved
 * with UpdateContact. `onSaved` gets the stored contact.
 */
export function ContactForm({ tags, contact, onClose, onSaved }: {
  tags: Tag[];
  contact?: ManagedContact;
  onClose: () => void;
  onSaved: (c: ManagedContact) => void;
}) {
  const [f, setF] = useState<Fields>(() => fieldsOf(contact));
  const [tagIds, setTagIds] = useState<number[]>([]);
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const editing = !!contact;
  const title = editing ? 'Editar contato' : 'Novo contato';

  async function save() {
    const t = Object.fromEntries(Object.entries(f).map(([k, v]) => [k, v.trim()])) as unknown as Fields;
    if (!t.phone) {
      setError('Telefone obrigatório');
      return;
    }
    // The backend stores an unusable phone as empty on update, losing the number: refuse it here.
    const digits = digitsOnly(t.phone).length;
    if (editing && (digits < 7 || digits > 15)) {
      setError('Telefone inválido');
      return;
    }
    setSaving(true);
    setError('');
    try {
      const saved = editing
        ? await contacts<ManagedContact>('UpdateContact', contact.id, t.phone, t.name, t.email, t.company, t.notes, t.city, t.state, contact.country || 'BR')
        : await contacts<ManagedContact>('CreateContact', t.phone, t.name, t.email, t.company, t.notes, t.city, t.state, 'BR', 'manual', true, tagIds);
      onSaved(saved);
    } catch (err) {
      setError(errorText(err));
      setSaving(false);
    }
  }

  return (
    <div className="overlay" onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <form
        className="dialog contact-form"
        role="dialog"
        aria-modal="true"
        aria-labelledby="contact-form-title"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        <div className="dialog-head">
          <h3 id="contact-form-title">{title}</h3>
          <button type="button" className="icon-btn" aria-label="Fechar" onClick={onClose}>
            <CloseIcon />
          </button>
        </div>
        <div className="form-grid">
          {fieldDefs.map((d) => (
            <label key={d.key} className={d.key === 'phone' || d.key === 'name' || d.key === 'email' ? 'wide' : ''}>
              {d.label}
              <input
                className="text-input"
                type={d.type ?? 'text'}
                placeholder={d.placeholder}
                required={d.key === 'phone'}
                autoFocus={d.key === 'phone'}
                value={f[d.key]}
                onChange={(e) => setF({ ...f, [d.key]: e.target.value })}
              />
            </label>
          ))}
          <label className="wide">
            Notas
            <textarea
              className="text-input"
              rows={2}
              placeholder="Observações..."
              value={f.notes}
              onChange={(e) => setF({ ...f, notes: e.target.value })}
            />
          </label>
        </div>
        {!editing && tags.length > 0 && (
          <div className="field-block">
            <span>Tags</span>
            <TagToggles
              tags={tags}
              selected={tagIds}
              label="Tags"
              onToggle={(id) => setTagIds((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]))}
            />
          </div>
        )}
        {error && <span className="error-text" role="alert">{error}</span>}
        <div className="dialog-actions">
          <button type="button" className="btn secondary" onClick={onClose}>
            Cancelar
          </button>
          <button type="submit" className="btn" disabled={saving}>
            {editing ? 'Salvar alterações' : 'Salvar contato'}
          </button>
        </div>
      </form>
    </div>
  );
}
