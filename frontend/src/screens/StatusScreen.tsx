import { useCallback, useEffect, useState } from 'react';
import { Avatar } from '../components/Avatar';
import { BackHeader } from '../components/BackHeader';
import { CloseIcon, ImageIcon, LeftIcon, PaletteIcon, PencilIcon, RightIcon, SendIcon } from '../components/Icons';
import { logFailure, wa } from '../lib/backend';
import { initials, relativeTime } from '../lib/format';
import { useEvent } from '../lib/hooks';
import { statusColors } from '../lib/labels';
import { openFileDialog } from '../lib/pickers';
import type { StatusContact, StatusEntry } from '../lib/types';
import { TextField } from '../components/TextField';

const TEXT_STEP_MS = 50; // 1 % per step: a text status lasts 5 seconds

function entriesOf(c: StatusContact): StatusEntry[] {
  return [...(c.statuses ?? [])].sort((a, b) => a.timestamp - b.timestamp);
}

function lastTime(c: StatusContact): number {
  return entriesOf(c).at(-1)?.timestamp ?? 0;
}

export function StatusViewer({ contact, onClose }: { contact: StatusContact; onClose: () => void }) {
  const entries = entriesOf(contact);
  const [index, setIndex] = useState(0);
  const [progress, setProgress] = useState(0);
  const current = entries[index];

  const next = useCallback(() => {
    setProgress(0);
    if (index + 1 >= entries.length) onClose();
    else setIndex(index + 1);
  }, [index, entries.length, onClose]);
  const prev = useCallback(() => {
    setProgress(0);
    setIndex((i) => Math.max(0, i - 1));
  }, []);

  const isText = current && current.type !== 'image' && current.type !== 'video';
  useEffect(() => {
    if (!isText) return;
    const t = setInterval(() => setProgress((p) => Math.min(100, p + 1)), TEXT_STEP_MS);
    return () => clearInterval(t);
  }, [isText, index]);
  useEffect(() => {
    if (isText && progress >= 100) next();
  }, [isText, progress, next]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'ArrowRight') next();
      else if (e.key === 'ArrowLeft') prev();
      else if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [next, prev, onClose]);

  if (!current) return null;
  const name = contact.name || contact.jid;

  return (
    <div className="status-viewer" role="dialog" aria-modal="true" aria-label={name}>
      <div className="status-bars">
        {entries.map((e, i) => (
          <div key={e.id || i}>
            <span data-testid="status-progress" style={{ width: `${i < index ? 100 : i === index ? progress : 0}%` }} />
          </div>
        ))}
      </div>
      <div className="panel-header" style={{ background: 'transparent' }}>
        <Avatar name={name} size="medium" />
        <div style={{ flex: 1 }}>
          <div>{name}</div>
          <div className="muted" style={{ fontSize: 12 }}>{relativeTime(current.timestamp)}</div>
        </div>
        <button className="icon-btn" aria-label="Fechar" onClick={onClose}>
          <CloseIcon />
        </button>
      </div>
      <div className="status-stage">
        {current.type === 'image' ? (
          <div style={{ textAlign: 'center' }}>
            {current.media_url ? <img src={current.media_url} alt="Status" /> : <div className="muted">Imagem não disponível</div>}
            {current.content && <div style={{ marginTop: 8 }}>{current.content}</div>}
          </div>
        ) : current.type === 'video' ? (
          <div style={{ textAlign: 'center' }}>
            {current.media_url ? (
              <video key={current.id} src={current.media_url} controls autoPlay onEnded={next} />
            ) : (
              <div className="muted">Vídeo não disponível</div>
            )}
            {current.content && <div style={{ marginTop: 8 }}>{current.content}</div>}
          </div>
        ) : (
          <div className="status-text" style={{ background: current.background_color || statusColors[0] }}>{current.content}</div>
        )}
        <button className="status-nav" style={{ left: 16 }} aria-label="Anterior" onClick={prev}>
          <LeftIcon />
        </button>
        <button className="status-nav" style={{ right: 16 }} aria-label="Próximo" onClick={next}>
          <RightIcon />
        </button>
      </div>
    </div>
  );
}

function TextStatusComposer({ onClose, onPosted }: { onClose: () => void; onPosted: () => void }) {
  const [colour, setColour] = useState(statusColors[0]);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [text, setText] = useState('');
  const [posting, setPosting] = useState(false);

  async function post() {
    const t = text.trim();
    if (!t || posting) return;
    setPosting(true);
    try {
      await wa('PostTextStatus', t, colour);
      onPosted();
    } catch (err) {
      logFailure('post text status', err);
      setPosting(false);
    }
  }

  return (
    <div className="status-composer" style={{ background: colour }} role="dialog" aria-modal="true" aria-label="Status de texto">
      <div className="panel-header" style={{ background: 'transparent' }}>
        <button className="icon-btn" aria-label="Fechar" style={{ color: '#fff' }} onClick={onClose}>
          <CloseIcon />
        </button>
        <span style={{ flex: 1 }} />
        <button className="icon-btn" aria-label="Cor de fundo" title="Cor de fundo" style={{ color: '#fff' }} onClick={() => setPaletteOpen((v) => !v)}>
          <PaletteIcon />
        </button>
      </div>
      {paletteOpen && (
        <div className="palette" style={{ padding: '0 16px' }}>
          {statusColors.map((c) => (
            <button key={c} aria-label={c} style={{ background: c }} onClick={() => setColour(c)} />
          ))}
        </div>
      )}
      <div className="center" style={{ flex: 1 }}>
        <textarea rows={5} autoFocus placeholder="Digite um status..." aria-label="Digite um status..." value={text} onChange={(e) => setText(e.target.value)} />
      </div>
      <div style={{ display: 'flex', justifyContent: 'flex-end', padding: 24 }}>
        <button className="btn" aria-label="Enviar status" disabled={!text.trim() || posting} onClick={post}>
          <SendIcon />
        </button>
      </div>
    </div>
  );
}

function MediaStatusComposer({ onClose, onPosted }: { onClose: () => void; onPosted: () => void }) {
  const [caption, setCaption] = useState('');

  async function post(kind: 'image' | 'video') {
    try {
      const path = await openFileDialog(kind === 'image' ? 'Selecionar imagem para status' : 'Selecionar vídeo para status');
      if (!path) return;
      await wa(kind === 'image' ? 'PostImageStatus' : 'PostVideoStatus', path, caption);
      onPosted();
    } catch (err) {
      logFailure(kind === 'image' ? 'post image status' : 'post video status', err);
    }
  }

  return (
    <div className="overlay" onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="media-status-title">
        <div className="dialog-head">
          <h3 id="media-status-title">Novo status de mídia</h3>
          <button className="icon-btn" aria-label="Fechar" onClick={onClose}>
            <CloseIcon />
          </button>
        </div>
        <span className="muted">Selecione o tipo de mídia para o seu status</span>
        <div style={{ display: 'flex', gap: 8 }}>
          <button className="btn" onClick={() => post('image')}>Foto</button>
          <button className="btn" onClick={() => post('video')}>Vídeo</button>
        </div>
        <TextField placeholder="Legenda (opcional)" label="Legenda (opcional)" value={caption} onChange={setCaption} />
      </div>
    </div>
  );
}

export function StatusScreen({ onBack }: { onBack: () => void }) {
  const [contacts, setContacts] = useState<StatusContact[]>([]);
  const [viewing, setViewing] = useState<StatusContact | null>(null);
  const [composer, setComposer] = useState<'text' | 'media' | null>(null);

  const load = useCallback(() => {
    wa<StatusContact[]>('GetStatuses').then((l) => setContacts(l ?? []), (err) => logFailure('load statuses', err));
  }, []);
  useEffect(load, [load]);
  useEvent('wa:status-update', load);

  const withStatuses = contacts.filter((c) => (c.statuses ?? []).length > 0).sort((a, b) => lastTime(b) - lastTime(a));
  const posted = () => {
    setComposer(null);
    load();
  };

  return (
    <div className="side-panel">
      <BackHeader title="Status" onBack={onBack}>
        <button className="icon-btn" title="Status de texto" aria-label="Status de texto" onClick={() => setComposer('text')}>
          <PencilIcon />
        </button>
        <button className="icon-btn" title="Status de foto/vídeo" aria-label="Status de foto/vídeo" onClick={() => setComposer('media')}>
          <ImageIcon />
        </button>
      </BackHeader>
      <div className="scroll">
        <button className="status-row" onClick={() => setComposer('text')}>
          <span className="avatar" style={{ width: 49, height: 49 }}>+</span>
          <span>
            <div>Meu status</div>
            <div className="muted" style={{ fontSize: 13 }}>Toque para adicionar um status</div>
          </span>
        </button>
        {withStatuses.length === 0 ? (
          <div className="empty-note">Nenhum status recente</div>
        ) : (
          <>
            <div className="muted" style={{ padding: '12px 16px 4px', fontSize: 13 }}>Atualizações recentes</div>
            {withStatuses.map((c) => {
              const n = (c.statuses ?? []).length;
              return (
                <button key={c.jid} className="status-row" onClick={() => setViewing(c)}>
                  <span className="avatar" style={{ width: 49, height: 49, border: '2px solid var(--accent)', fontSize: 18 }}>
                    {initials(c.name || c.jid) || '?'}
                  </span>
                  <span style={{ minWidth: 0 }}>
                    <div>{c.name || c.jid}</div>
                    <div className="muted" style={{ fontSize: 13 }}>
                      {relativeTime(lastTime(c))}
                      {n > 1 ? ` · ${n} atualizações` : ''}
                    </div>
                  </span>
                </button>
              );
            })}
          </>
        )}
      </div>
      {viewing && <StatusViewer contact={viewing} onClose={() => setViewing(null)} />}
      {composer === 'text' && <TextStatusComposer onClose={() => setComposer(null)} onPosted={posted} />}
      {composer === 'media' && <MediaStatusComposer onClose={() => setComposer(null)} onPosted={posted} />}
    </div>
  );
}
