import { useRef, useState, type ReactNode } from 'react';
import { clockTime, phoneDisplay } from '../lib/format';
import { useClickOutside } from '../lib/hooks';
import { mediaState, quickReactions, reactionChips, replyPreview } from '../lib/labels';
import { messageActions, type MessageAction } from '../lib/messageActions';
import { isLocalMessage } from '../lib/messageList';
import type { Message } from '../lib/types';
import { DownloadIcon, EmojiIcon, FileIcon, LocationIcon, MoreIcon, PlayIcon, ReplyIcon, StarIcon } from './Icons';
import { MediaViewer } from './MediaViewer';
import { Ticks } from './Ticks';

export type { MessageAction };

export interface MessageBubbleProps {
  message: Message;
  isGroup: boolean;
  replied?: Message;
  onAction: (action: MessageAction) => void;
  onReact: (emoji: string) => void;
}

function senderLabel(msg: Message): string {
  return msg.sender_name || phoneDisplay(msg.sender) || msg.sender.split('@')[0];
}

function Pending({ children }: { children: ReactNode }) {
  return (
    <div className="media-placeholder" data-testid="media-pending">
      {children}
    </div>
  );
}

function Unavailable() {
  return (
    <div className="media-placeholder" data-testid="media-unavailable">
      Mídia indisponível
    </div>
  );
}

function ImageMedia({ msg }: { msg: Message }) {
  const [broken, setBroken] = useState(false);
  const state = mediaState(msg);
  const [open, setOpen] = useState(false);
  if (state === 'ready' && !broken)
    return (
      <>
        <button className="media-open" aria-label="Abrir imagem" onClick={() => setOpen(true)}>
          <img className="media" src={msg.media_url} alt="Imagem" onError={() => setBroken(true)} />
        </button>
        {open && <MediaViewer src={msg.media_url!} caption={msg.caption || msg.content} onClose={() => setOpen(false)} />}
      </>
    );
  if (state === 'pending') return <Pending>Carregando mídia…</Pending>;
  return <Pending>📷 Imagem</Pending>;
}

function Media({ msg }: { msg: Message }) {
  const state = mediaState(msg);
  const mediaTypes = ['image', 'video', 'audio', 'sticker'];
  if (state === 'failed' && mediaTypes.includes(msg.type)) return <Unavailable />;
  switch (msg.type) {
    case 'image':
      return <ImageMedia msg={msg} />;
    case 'sticker':
      return msg.media_url ? <img className="media" style={{ maxWidth: 160 }} src={msg.media_url} alt="Sticker" /> : <Pending>🏷️</Pending>;
    case 'video':
      if (state === 'ready') return <video className="media" src={msg.media_url} controls preload="metadata" />;
      if (state === 'pending') return <Pending>Carregando mídia…</Pending>;
      return (
        <Pending>
          <PlayIcon size={32} />
        </Pending>
      );
    case 'audio':
      return (
        <div>
          {msg.ptt && <div className="muted" style={{ fontSize: 12 }}>Mensagem de voz</div>}
          {state === 'ready' ? (
            <audio src={msg.media_url} controls />
          ) : state === 'pending' ? (
            <Pending>Carregando…</Pending>
          ) : (
            <div className="media-placeholder" data-testid="media-pending" style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
              <PlayIcon size={16} />
              <span style={{ flex: 1, height: 3, background: 'var(--text-secondary)', borderRadius: 2 }} />
              <span>0:00</span>
            </div>
          )}
        </div>
      );
    case 'document':
    case 'file':
      return (
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, padding: 8, background: 'rgba(0,0,0,0.2)', borderRadius: 6 }}>
          <FileIcon size={28} />
          <span style={{ flex: 1, minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis' }}>{msg.content || 'Arquivo'}</span>
          {state === 'failed' ? (
            <span data-testid="media-unavailable" className="muted" style={{ fontSize: 12 }}>Mídia indisponível</span>
          ) : (
            msg.media_url && (
              <a href={msg.media_url} download={msg.content || 'arquivo'} aria-label="Baixar" title="Baixar">
                <DownloadIcon size={18} />
              </a>
            )
          )}
        </div>
      );
    case 'location':
      return (
        <div>
          <div style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
            <LocationIcon size={18} />
            Localização
          </div>
          {!!msg.latitude && (
            <div className="muted" style={{ fontSize: 13 }}>
              {msg.latitude.toFixed(4)}, {(msg.longitude ?? 0).toFixed(4)}
            </div>
          )}
        </div>
      );
    case 'poll':
      return (
        <div>
          <div style={{ fontWeight: 600 }}>{'📊 ' + (msg.poll_question ?? '')}</div>
          {(msg.poll_options ?? []).map((o, i) => (
            <div key={i} style={{ padding: '4px 8px', margin: '4px 0', border: '1px solid var(--surface-light)', borderRadius: 6 }}>
              {o}
            </div>
          ))}
        </div>
      );
    case 'contact':
      return <div>👤 {msg.content || 'Contato'}</div>;
    default:
      return null;
  }
}

function showsContent(msg: Message): boolean {
  if (['document', 'file', 'contact'].includes(msg.type)) return false;
  return !!msg.content;
}

export function MessageBubble({ message: msg, isGroup, replied, onAction, onReact }: MessageBubbleProps) {
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [reactionBar, setReactionBar] = useState<{ left: number; top: number } | null>(null);
  const bubbleRef = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const barRef = useRef<HTMLDivElement>(null);
  useClickOutside(menuRef, !!menu, () => setMenu(null));
  useClickOutside(barRef, !!reactionBar, () => setReactionBar(null));

  function openMenu(x: number, y: number) {
    setMenu({ x: Math.max(0, Math.min(x, window.innerWidth - 200)), y: Math.max(0, Math.min(y, window.innerHeight - 300)) });
  }

  function openReactionBar() {
    const rect = bubbleRef.current?.getBoundingClientRect();
    if (!rect) return;
    setReactionBar({ left: Math.max(0, msg.from_me ? rect.right - 280 : rect.left), top: Math.max(0, rect.top - 50) });
  }

  function menuAction(a: MessageAction) {
    setMenu(null);
    onAction(a);
  }

  const chips = reactionChips(msg.reactions);
  const revoked = msg.type === 'revoked';
  const failedSend = isLocalMessage(msg) && msg.delivery_status === 'failed';
  const actions = messageActions(msg);
  const can = (a: MessageAction) => actions.includes(a);

  return (
    <div style={{ display: 'flex', flexDirection: 'column', alignItems: msg.from_me ? 'flex-end' : 'flex-start', maxWidth: '65%' }}>
      <div
        className="bubble"
        ref={bubbleRef}
        onContextMenu={(e) => {
          e.preventDefault();
          if (actions.length > 0) openMenu(e.clientX, e.clientY);
        }}
      >
        {actions.length > 0 && (
          <div className="hover-actions">
            {can('reply') && (
              <button aria-label="Responder" title="Responder" onClick={() => onAction('reply')}>
                <ReplyIcon size={16} />
              </button>
            )}
            {can('react') && (
              <button
                aria-label="Reagir"
                title="Reagir"
                onMouseDown={(e) => e.stopPropagation()}
                onClick={openReactionBar}
              >
                <EmojiIcon size={16} />
              </button>
            )}
            <button
              aria-label="Mais"
              title="Mais"
              onMouseDown={(e) => e.stopPropagation()}
              onClick={(e) => openMenu(e.clientX, e.clientY)}
            >
              <MoreIcon size={16} />
            </button>
          </div>
        )}
        {isGroup && !msg.from_me && <div className="sender">{senderLabel(msg)}</div>}
        {revoked ? (
          <div className="muted" style={{ fontStyle: 'italic' }}>Mensagem apagada</div>
        ) : (
          <>
            {msg.is_forwarded && <div className="forwarded">Encaminhada</div>}
            {replied && (
              <div className="quote">
                <div className="who">{replied.from_me ? 'Você' : replied.sender_name || replied.sender.split('@')[0]}</div>
                <div>{replyPreview(replied)}</div>
              </div>
            )}
            <Media msg={msg} />
            {showsContent(msg) && <div className="msg-text">{msg.content}</div>}
          </>
        )}
        <div className="footer">
          {msg.is_edited && <span>editada</span>}
          {msg.is_starred && (
            <span aria-label="Favoritada" title="Favoritada">
              <StarIcon size={11} />
            </span>
          )}
          <span>{clockTime(msg.timestamp)}</span>
          {msg.from_me && <Ticks message={msg} />}
        </div>
        {failedSend && (
          <div className="send-error">
            Não enviada.
            <button onClick={() => onAction('retry')}>Tentar novamente</button>
          </div>
        )}
      </div>
      {chips.length > 0 && (
        <div className="reactions">
          {chips.map((c) => (
            <button key={c.emoji} className="reaction-chip" disabled={!can('react')} onClick={() => onReact(c.emoji)}>
              {c.emoji}
              {c.count > 1 ? ` ${c.count}` : ''}
            </button>
          ))}
        </div>
      )}
      {reactionBar && (
        <div className="reaction-bar" ref={barRef} style={{ left: reactionBar.left, top: reactionBar.top }}>
          {quickReactions.map((e) => (
            <button
              key={e}
              aria-label={e}
              onClick={() => {
                setReactionBar(null);
                onReact(e);
              }}
            >
              {e}
            </button>
          ))}
        </div>
      )}
      {menu && (
        <div className="menu" role="menu" ref={menuRef} style={{ left: menu.x, top: menu.y }}>
          {can('reply') && <button role="menuitem" onClick={() => menuAction('reply')}>Responder</button>}
          {can('react') && (
            <button
              role="menuitem"
              onClick={() => {
                setMenu(null);
                openReactionBar();
              }}
            >
              Reagir
            </button>
          )}
          {can('forward') && <button role="menuitem" onClick={() => menuAction('forward')}>Encaminhar</button>}
          {can('copy') && <button role="menuitem" onClick={() => menuAction('copy')}>Copiar</button>}
          {can('data') && <button role="menuitem" onClick={() => menuAction('data')}>Dados da mensagem</button>}
          {can('star') && (
            <button role="menuitem" onClick={() => menuAction('star')}>{msg.is_starred ? 'Desmarcar' : 'Favoritar'}</button>
          )}
          {can('edit') && <button role="menuitem" onClick={() => menuAction('edit')}>Editar</button>}
          {can('revoke') && (
            <button role="menuitem" className="danger" onClick={() => menuAction('revoke')}>Apagar</button>
          )}
        </div>
      )}
    </div>
  );
}
