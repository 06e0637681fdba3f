// One contact: its data, tags, lists and recent interactions.
import { useCallback, useEffect, useRef, useState } from 'react';
import { BackHeader } from '../../components/BackHeader';
import { CloseIcon, PencilIcon, PlusIcon, TrashIcon } from '../../components/Icons';
import { contacts, errorText, logFailure } from '../../lib/backend';
import { contactLetter, datePart, placeText } from '../../lib/contacts';
import { useClickOutside } from '../../lib/hooks';
import type { ContactList, Interaction, ManagedContact, Tag } from '../../lib/types';
import { ContactForm } from './ContactForm';

/** How many of the loaded interactions are shown. */
const SHOWN_INTERACTIONS = 10;

function Field({ label, value }: { label: string; value: string }) {
  return (
    <div className="detail-field">
      <span className="label">{label}</span>
      <span>{value}</span>
    </div>
  );
}

function TagSection({ contact, allTags, onChanged }: { contact: ManagedContact; allTags: Tag[]; onChanged: () => void }) {
  const [adding, setAdding] = useState(false);
  const menu = useRef<HTMLDivElement>(null);
  useClickOutside(menu, adding, () => setAdding(false));
  const own = contact.tags ?? [];
  const others = allTags.filter((t) => !own.some((o) => o.id === t.id));

  async function untag(tag: Tag) {
    try {
      await contacts('UntagContact', contact.id, tag.id);
    } catch (err) {
      logFailure('untag contact', err);
    }
    onChanged();
  }

  async function tag(t: Tag) {
    try {
      await contacts('TagContact', contact.id, t.id);
    } catch (err) {
      logFailure('tag contact', err);
    }
    onChanged();
    setAdding(false);
  }

  return (
    <div className="section">
      <span className="label">Tags</span>
      <div className="tag-toggles" style={{ position: 'relative' }} ref={menu}>
        {own.map((t) => (
          <span key={t.id} className="tag-chip" style={{ background: t.color }}>
            {t.name}
            <button aria-label={`Remover tag ${t.name}`} title="Remover" onClick={() => untag(t)}>
              <CloseIcon size={12} />
            </button>
          </span>
        ))}
        <button className="chip" aria-expanded={adding} onClick={() => setAdding((v) => !v)}>
          <PlusIcon size={12} /> Adicionar
        </button>
        {adding && (
          <div className="menu pop" role="menu" aria-label="Tags disponíveis">
            {others.length === 0 ? (
              <span className="muted" style={{ padding: '8px 16px', display: 'block' }}>Nenhuma tag disponível</span>
            ) : (
              others.map((t) => (
                <button key={t.id} role="menuitem" onClick={() => tag(t)}>
                  <span className="tag-dot" style={{ background: t.color }} aria-hidden="true" /> {t.name}
                </button>
              ))
            )}
          </div>
        )}
      </div>
    </div>
  );
}

// There is no question "which lists hold this contact": the user picks a list and adds or removes.
function ListSection({ contact }: { contact: ManagedContact }) {
  const [lists, setLists] = useState<ContactList[]>([]);
  const [chosen, setChosen] = useState('');
  const [note, setNote] = useState('');
  const [error, setError] = useState('');

  useEffect(() => {
    contacts<ContactList[]>('GetLists').then((l) => setLists(l ?? []), (err) => logFailure('load lists', err));
  }, []);

  async function act(add: boolean) {
    const list = lists.find((l) => String(l.id) === chosen);
    if (!list) return;
    setNote('');
    setError('');
    try {
      await contacts(add ? 'AddContactToList' : 'RemoveContactFromList', list.id, contact.id);
      setNote(add ? `Adicionado à lista ${list.name}` : `Removido da lista ${list.name}`);
    } catch (err) {
      setError(errorText(err));
    }
  }

  return (
    <div className="section">
      <span className="label">Listas</span>
      {lists.length === 0 ? (
        <span className="muted">Nenhuma lista criada</span>
      ) : (
        <>
          <select className="text-input" aria-label="Lista" value={chosen} onChange={(e) => setChosen(e.target.value)}>
            <option value="">Escolha uma lista...</option>
            {lists.map((l) => (
              <option key={l.id} value={String(l.id)}>{l.name}</option>
            ))}
          </select>
          <div className="tag-toggles">
            <button className="chip" disabled={!chosen} onClick={() => act(true)}>Adicionar à lista</button>
            <button className="chip" disabled={!chosen} onClick={() => act(false)}>Remover da lista</button>
          </div>
        </>
      )}
      {note && <span className="muted" role="status">{note}</span>}
      {error && <span className="error-text" role="alert">{error}</span>}
    </div>
  );
}

function Interactions({ contactId }: { contactId: number }) {
  const [items, setItems] = useState<Interaction[] | null>(null);
  useEffect(() => {
    let live = true;
    contacts<Interaction[]>('GetInteractions', contactId, 50).then(
      (l) => live && setItems(l ?? []),
      (err) => {
        logFailure('load interactions', err);
        if (live) setItems([]);
      },
    );
    return () => {
      live = false;
    };
  }, [contactId]);

  return (
    <div className="section">
      <span className="label">Interações recentes</span>
      {items === null ? (
        <span className="spinner small" />
      ) : items.length === 0 ? (
        <span className="muted">Nenhuma interação registrada</span>
      ) : (
        items.slice(0, SHOWN_INTERACTIONS).map((i) => (
          <div key={i.id} className="interaction">
            <span className={'dir ' + (i.direction === 'inbound' ? 'in' : 'out')}>{i.direction === 'inbound' ? 'IN' : 'OUT'}</span>
            <span className="grow">{i.content_preview || i.type}</span>
            <span className="muted">{datePart(i.created_at)}</span>
          </div>
        ))
      )}
    </div>
  );
}

export function ContactDetail({ id, tags, onBack, onDeleted, onChanged }: {
  id: number;
  tags: Tag[];
  onBack: () => void;
  onDeleted: (id: number) => void;
  /** The contact's tags or data changed (counts and rows elsewhere are stale). */
  onChanged: () => void;
}) {
  const [contact, setContact] = useState<ManagedContact | null>(null);
  const [editing, setEditing] = useState(false);
  const [error, setError] = useState('');

  const load = useCallback(() => {
    contacts<ManagedContact>('GetContact', id).then(setContact, (err) => logFailure('load contact', err));
  }, [id]);
  useEffect(load, [load]);

  async function remove() {
    if (!window.confirm('Excluir contato?')) return;
    try {
      await contacts('DeleteContact', id);
      onDeleted(id);
    } catch (err) {
      setError(errorText(err));
    }
  }

  const changed = () => {
    load();
    onChanged();
  };

  const c = contact;
  const place = c ? placeText(c) : '';
  return (
    <div className="side-panel contact-detail">
      <BackHeader title="Contato" onBack={onBack}>
        {c && (
          <button className="icon-btn" title="Editar contato" aria-label="Editar contato" onClick={() => setEditing(true)}>
            <PencilIcon />
          </button>
        )}
        <button className="icon-btn" title="Excluir contato" aria-label="Excluir contato" onClick={remove}>
          <TrashIcon />
        </button>
      </BackHeader>
      {error && <div className="error-text" role="alert" style={{ padding: '8px 24px' }}>{error}</div>}
      {!c ? (
        <div className="center" style={{ height: 'auto', padding: 32 }}>
          <span className="spinner" />
        </div>
      ) : (
        <div className="scroll">
          <div className="detail-head">
            <span className="avatar" style={{ width: 72, height: 72, fontSize: 28 }}>{contactLetter(c)}</span>
            <h3>{c.name || 'Sem nome'}</h3>
            <span className="muted">+{c.phone}</span>
          </div>
          <div className="section">
            {c.email && <Field label="E-mail" value={c.email} />}
            {c.company && <Field label="Empresa" value={c.company} />}
            {place && <Field label="Local" value={place} />}
            {c.notes && <Field label="Notas" value={c.notes} />}
          </div>
          <TagSection contact={c} allTags={tags} onChanged={changed} />
          <ListSection contact={c} />
          {c.rfm_segment && (
            <div className="section">
              <Field label="Segmento RFM" value={c.rfm_segment} />
            </div>
          )}
          <div className="section meta">
            <span>Origem: {c.source}</span>
            <span>WhatsApp: {c.opt_in_whatsapp ? 'Sim' : 'Não'}</span>
            <span>Criado: {datePart(c.created_at)}</span>
            <span>Atualizado: {datePart(c.updated_at)}</span>
          </div>
          <Interactions contactId={c.id} />
        </div>
      )}
      {editing && c && (
        <ContactForm
          tags={tags}
          contact={c}
          onClose={() => setEditing(false)}
          onSaved={(saved) => {
            setEditing(false);
            setContact(saved);
            onChanged();
          }}
        />
      )}
    </div>
  );
}
