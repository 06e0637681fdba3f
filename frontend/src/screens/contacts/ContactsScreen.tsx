// The "Contatos" view: the listing with its filters, and the contact, import and management forms.
import { useState } from 'react';
import { BackHeader } from '../../components/BackHeader';
import { CloseIcon, DownloadIcon, FileIcon, FilterIcon, PlusIcon, SearchIcon } from '../../components/Icons';
import { Notice } from '../../components/Notice';
import type { Download } from '../../lib/saveText';
import { ContactDetail } from './ContactDetail';
import { ContactForm } from './ContactForm';
import { ContactRow, TagToggles } from './ContactRow';
import { ImportCsvForm } from './ImportCsvForm';
import { ListsDialog } from './ListsDialog';
import { TagsDialog } from './TagsDialog';
import { useContactsList } from './useContactsList';
import { useExport } from './useExport';
import { useTags } from './useTags';

type Dialog = 'new' | 'import' | 'tags' | 'lists' | null;

const sources = [
  { value: '', label: 'Todas' },
  { value: 'manual', label: 'manual' },
  { value: 'csv', label: 'csv' },
];

export function ContactsScreen({ onBack, download }: { onBack: () => void; download?: Download }) {
  const list = useContactsList();
  const { tags, reload: reloadTags } = useTags();
  const exporter = useExport(download);
  const [openId, setOpenId] = useState<number | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [showFilters, setShowFilters] = useState(false);
  const f = list.filters;

  return (
    <>
      {openId !== null && (
        <ContactDetail
          key={openId}
          id={openId}
          tags={tags}
          onBack={() => {
            setOpenId(null);
            list.reload();
          }}
          onDeleted={(id) => {
            setOpenId(null);
            list.forget(id);
            list.reload();
            reloadTags();
          }}
          onChanged={reloadTags}
        />
      )}
      {/* Kept while a contact is open, so the loaded pages and the scroll position survive. */}
      <div className="side-panel" hidden={openId !== null}>
        <BackHeader title={`Contatos (${list.total})`} onBack={onBack}>
          <button className="icon-btn" title="Importar CSV" aria-label="Importar CSV" onClick={() => setDialog('import')}>
            <FileIcon />
          </button>
          <button className="icon-btn" title="Exportar CSV" aria-label="Exportar CSV" disabled={exporter.exporting} onClick={exporter.run}>
            {exporter.exporting ? <span className="spinner small" /> : <DownloadIcon />}
          </button>
          <button className="icon-btn" title="Novo contato" aria-label="Novo contato" onClick={() => setDialog('new')}>
            <PlusIcon />
          </button>
        </BackHeader>
        {(exporter.note || exporter.error) && (
          <Notice text={exporter.error || exporter.note} error={!!exporter.error} onDismiss={exporter.dismiss} />
        )}
        <div className="search-row">
          <div className="search-box">
            <SearchIcon size={16} />
            <input
              placeholder="Buscar contatos..."
              aria-label="Buscar contatos..."
              value={f.search}
              onChange={(e) => list.filter({ search: e.target.value })}
            />
            {f.search && (
              <button className="icon-btn" style={{ width: 24, height: 24 }} aria-label="Limpar busca" onClick={() => list.filter({ search: '' })}>
                <CloseIcon size={14} />
              </button>
            )}
          </div>
          <button
            className={'icon-btn' + (f.source || f.city || f.state ? ' active' : '')}
            aria-label="Filtros"
            title="Filtros"
            aria-expanded={showFilters}
            onClick={() => setShowFilters((v) => !v)}
          >
            <FilterIcon size={16} />
          </button>
        </div>
        {showFilters && (
          <div className="contact-filters">
            <select className="text-input" aria-label="Origem" value={f.source} onChange={(e) => list.filter({ source: e.target.value })}>
              {sources.map((s) => (
                <option key={s.value} value={s.value}>{s.label}</option>
              ))}
            </select>
            <input className="text-input" placeholder="Cidade" aria-label="Cidade" value={f.city} onChange={(e) => list.filter({ city: e.target.value })} />
            <input className="text-input" placeholder="Estado" aria-label="Estado" value={f.state} onChange={(e) => list.filter({ state: e.target.value })} />
          </div>
        )}
        <div className="chips contact-chips">
          <span className="grow">
            {tags.length > 0 && (
              <TagToggles tags={tags} selected={f.tagIds} onToggle={list.toggleTag} label="Filtrar por tag" withCounts />
            )}
          </span>
          <button className="chip" title="Gerenciar tags" onClick={() => setDialog('tags')}>Tags</button>
          <button className="chip" title="Gerenciar listas" onClick={() => setDialog('lists')}>Listas</button>
        </div>
        <div className="scroll" data-testid="contacts-list">
          {list.rows.length === 0 ? (
            list.loading ? (
              <div className="center" style={{ height: 'auto', padding: 32 }}>
                <span className="spinner" />
              </div>
            ) : (
              <div className="empty-note">Nenhum contato encontrado</div>
            )
          ) : (
            list.rows.map((c) => <ContactRow key={c.id} contact={c} onOpen={() => setOpenId(c.id)} />)
          )}
          {list.hasMore && !list.loading && (
            <div style={{ padding: 12, textAlign: 'center' }}>
              <button className="btn secondary" onClick={list.loadMore}>
                Carregar mais...
              </button>
            </div>
          )}
        </div>
      </div>
      {dialog === 'new' && (
        <ContactForm
          tags={tags}
          onClose={() => setDialog(null)}
          onSaved={() => {
            setDialog(null);
            list.reload();
            reloadTags();
          }}
        />
      )}
      {dialog === 'import' && (
        <ImportCsvForm
          tags={tags}
          onClose={() => setDialog(null)}
          onImported={() => {
            setDialog(null);
            list.restart();
            reloadTags();
          }}
        />
      )}
      {dialog === 'tags' && (
        <TagsDialog
          tags={tags}
          onClose={() => setDialog(null)}
          onChanged={() => {
            reloadTags();
            list.reload();
          }}
        />
      )}
      {dialog === 'lists' && <ListsDialog onClose={() => setDialog(null)} />}
    </>
  );
}
