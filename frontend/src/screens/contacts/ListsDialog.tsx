// Creating and deleting contact lists, and looking at a list's members.
import { useCallback, useEffect, useRef, useState } from 'react';
import { BackIcon, CloseIcon, TrashIcon } from '../../components/Icons';
import { TextField } from '../../components/TextField';
import { contacts, errorText, logFailure } from '../../lib/backend';
import { CONTACTS_PAGE_SIZE, mergePage } from '../../lib/contacts';
import type { ContactList, ManagedContact, PaginatedContacts } from '../../lib/types';

function Members({ list, onBack, onChanged }: { list: ContactList; onBack: () => void; onChanged: () => void }) {
  const [pages, setPages] = useState<ManagedContact[][]>([]);
  const [total, setTotal] = useState(0);
  const [hasMore, setHasMore] = useState(false);
  const [error, setError] = useState('');
  const seq = useRef(0);

  const load = useCallback(
    (page: number) => {
      const mine = ++seq.current;
      contacts<PaginatedContacts>('GetListContacts', list.id, page, CONTACTS_PAGE_SIZE).then(
        (res) => {
          if (mine !== seq.current) return;
          setPages((p) => mergePage(p, page, res?.contacts ?? []));
          setTotal(res?.total ?? 0);
          setHasMore(!!res?.has_more);
        },
        (err) => logFailure('load list contacts', err),
      );
    },
    [list.id],
  );
  useEffect(() => load(1), [load]);

  async function remove(c: ManagedContact) {
    setError('');
    try {
      await contacts('RemoveContactFromList', list.id, c.id);
      setPages((p) => p.map((rows) => rows.filter((r) => r.id !== c.id)));
      setTotal((t) => Math.max(0, t - 1));
      onChanged();
    } catch (err) {
      setError(errorText(err));
    }
  }

  const rows = pages.flat();
  return (
    <>
      <div className="dialog-head">
        <button className="icon-btn" aria-label="Voltar" title="Voltar" onClick={onBack}>
          <BackIcon />
        </button>
        <h3>
          {list.name} ({total})
        </h3>
      </div>
      {list.description && <span className="muted">{list.description}</span>}
      {error && <span className="error-text" role="alert">{error}</span>}
      {rows.length === 0 ? (
        <span className="muted">Lista vazia</span>
      ) : (
        <ul className="plain-list" aria-label={`Membros de ${list.name}`}>
          {rows.map((c) => (
            <li key={c.id}>
              <span className="grow">{c.name || c.phone}</span>
              <span className="muted">+{c.phone}</span>
              <button className="icon-btn" aria-label={`Remover ${c.name || c.phone} da lista`} title="Remover da lista" onClick={() => remove(c)}>
                <CloseIcon size={16} />
              </button>
            </li>
          ))}
        </ul>
      )}
      {hasMore && (
        <button className="btn secondary" onClick={() => load(pages.length + 1)}>
          Carregar mais...
        </button>
      )}
    </>
  );
}

export function ListsDialog({ onClose }: { onClose: () => void }) {
  const [lists, setLists] = useState<ContactList[]>([]);
  const [open, setOpen] = useState<ContactList | null>(null);
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const reload = useCallback(() => {
    contacts<ContactList[]>('GetLists').then((l) => setLists(l ?? []), (err) => logFailure('load lists', err));
  }, []);
  useEffect(reload, [reload]);

  async function create() {
    const n = name.trim();
    if (!n) {
      setError('Nome da lista obrigatório');
      return;
    }
    setBusy(true);
    setError('');
    try {
      await contacts('CreateList', n, description.trim(), 'static', '');
      setName('');
      setDescription('');
      reload();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  async function remove(list: ContactList) {
    if (!window.confirm(`Excluir a lista ${list.name}?`)) return;
    setError('');
    try {
      await contacts('DeleteList', list.id);
      reload();
    } catch (err) {
      setError(errorText(err));
    }
  }

  return (
    <div className="overlay" onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="lists-title">
        <div className="dialog-head">
          <h3 id="lists-title">Listas</h3>
          <button className="icon-btn" aria-label="Fechar" onClick={onClose}>
            <CloseIcon />
          </button>
        </div>
        {open ? (
          <Members
            list={open}
            onBack={() => {
              setOpen(null);
              reload();
            }}
            onChanged={reload}
          />
        ) : (
          <>
            <TextField autoFocus placeholder="Nome da lista" label="Nome da lista" value={name} onChange={setName} onSubmit={create} />
            <TextField placeholder="Descrição (opcional)" label="Descrição" value={description} onChange={setDescription} onSubmit={create} />
            <div className="dialog-actions">
              <button className="btn" onClick={create} disabled={busy}>Criar lista</button>
            </div>
            {error && <span className="error-text" role="alert">{error}</span>}
            {lists.length === 0 ? (
              <span className="muted">Nenhuma lista criada</span>
            ) : (
              <ul className="plain-list">
                {lists.map((l) => (
                  <li key={l.id}>
                    <button className="grow link" onClick={() => setOpen(l)} aria-label={`Ver membros de ${l.name}`}>
                      {l.name}
                    </button>
                    <span className="muted">{l.contact_count ?? 0} contatos</span>
                    <button className="icon-btn" aria-label={`Excluir lista ${l.name}`} title="Excluir" onClick={() => remove(l)}>
                      <TrashIcon size={16} />
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
      </div>
    </div>
  );
}
