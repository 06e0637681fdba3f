import { useCallback, useEffect, useRef, useState } from 'react';
import { logFailure, wa } from '../lib/backend';
import { badgeText, chatDisplayName, listTime } from '../lib/format';
import { useClickOutside, useEvent } from '../lib/hooks';
import { chatListPreview } from '../lib/labels';
import type { Chat } from '../lib/types';
import { Avatar } from './Avatar';
import { CloseIcon, FilterIcon, MuteIcon, PinIcon, SearchIcon } from './Icons';
import { Ticks } from './Ticks';

export type ChatFilter = 'all' | 'unread' | 'groups';

export function filterChats(chats: Chat[], search: string, filter: ChatFilter): Chat[] {
  const q = search.toLowerCase();
  return chats.filter((c) => {
    if (filter === 'unread' && !(c.unread_count > 0)) return false;
    if (filter === 'groups' && !c.is_group) return false;
    if (!q) return true;
    return (c.name ?? '').toLowerCase().includes(q) || (c.last_message?.content ?? '').toLowerCase().includes(q);
  });
}

const filters: { id: ChatFilter; label: string }[] = [
  { id: 'all', label: 'Todas' },
  { id: 'unread', label: 'Não lidas' },
  { id: 'groups', label: 'Grupos' },
];

export function ChatRow({ chat, selected, onSelect, onMenu }: {
  chat: Chat;
  selected: boolean;
  onSelect: () => void;
  onMenu: (x: number, y: number) => void;
}) {
  const last = chat.last_message;
  const unread = chat.unread_count > 0;
  return (
    <div
      role="button"
      tabIndex={0}
      className={'chat-row' + (selected ? ' selected' : '')}
      data-testid={`chat-${chat.jid}`}
      onClick={onSelect}
      onKeyDown={(e) => e.key === 'Enter' && onSelect()}
      onContextMenu={(e) => {
        e.preventDefault();
        onMenu(e.clientX, e.clientY);
      }}
    >
      <Avatar jid={chat.jid} name={chatDisplayName(chat)} url={chat.avatar} size="large" />
      <div className="body">
        <div className="line">
          <span className="name">{chatDisplayName(chat)}</span>
          {chat.is_pinned && <span title="Fixada" className="muted"><PinIcon size={14} /></span>}
          {chat.is_muted && <span title="Silenciada" className="muted"><MuteIcon size={14} /></span>}
          {chat.timestamp > 0 && <span className={'time' + (unread ? ' unread' : '')}>{listTime(chat.timestamp)}</span>}
        </div>
        <div className="line">
          {last?.from_me && <Ticks message={last} />}
          <span className="preview">{chatListPreview(last)}</span>
          {unread && <span className="unread-count" aria-label="mensagens não lidas">{badgeText(chat.unread_count)}</span>}
        </div>
      </div>
    </div>
  );
}

function ChatMenu({ chat, x, y, onClose, onDone }: { chat: Chat; x: number; y: number; onClose: () => void; onDone: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useClickOutside(ref, true, onClose);
  const left = Math.max(0, Math.min(x, window.innerWidth - 200));
  const top = Math.max(0, Math.min(y, window.innerHeight - 250));

  function act(action: string, method: string, ...args: unknown[]) {
    onClose();
    wa(method, ...args)
      .catch((err) => logFailure(action, err))
      .finally(onDone);
  }

  return (
    <div className="menu" role="menu" ref={ref} style={{ left, top }}>
      <button role="menuitem" onClick={() => act('pin chat', 'PinChat', chat.jid, !chat.is_pinned)}>
        {chat.is_pinned ? 'Desafixar' : 'Fixar'}
      </button>
      <button role="menuitem" onClick={() => act('archive chat', 'ArchiveChat', chat.jid, !chat.is_archived)}>
        {chat.is_archived ? 'Desarquivar' : 'Arquivar'}
      </button>
      <button role="menuitem" onClick={() => act('mute chat', 'MuteChat', chat.jid, !chat.is_muted)}>
        {chat.is_muted ? 'Desmutar' : 'Mutar'}
      </button>
      {chat.unread_count > 0 && (
        <button role="menuitem" onClick={() => act('mark chat read', 'MarkChatRead', chat.jid)}>
          Marcar como lida
        </button>
      )}
      <button role="menuitem" className="danger" onClick={() => act('delete chat', 'DeleteChat', chat.jid)}>
        Excluir
      </button>
    </div>
  );
}

export function ChatList({ selectedJid, onSelect, refresh = 0 }: {
  selectedJid?: string;
  onSelect: (chat: Chat) => void;
  /** A change loads the list again. */
  refresh?: number;
}) {
  const [chats, setChats] = useState<Chat[]>([]);
  const [loading, setLoading] = useState(true);
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<ChatFilter>('all');
  const [menu, setMenu] = useState<{ chat: Chat; x: number; y: number } | null>(null);
  const seq = useRef(0);

  const load = useCallback(() => {
    const mine = ++seq.current;
    wa<Chat[]>('GetChats', 50, 0)
      .then(
        (list) => mine === seq.current && setChats(list ?? []),
        (err) => logFailure('load chats', err),
      )
      .finally(() => mine === seq.current && setLoading(false));
  }, []);

  useEffect(load, [load, refresh]);
  useEvent('wa:chat-list-update', load);
  useEvent('wa:message', load);

  const shown = filterChats(chats, search, filter);

  return (
    <>
      <div className="search-row">
        <div className="search-box">
          <SearchIcon size={16} />
          <input
            placeholder="Pesquisar ou começar uma nova conversa"
            aria-label="Pesquisar ou começar uma nova conversa"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          {search && (
            <button className="icon-btn" style={{ width: 24, height: 24 }} aria-label="Limpar pesquisa" onClick={() => setSearch('')}>
              <CloseIcon size={14} />
            </button>
          )}
        </div>
      </div>
      <div className="chips">
        {filters.map((f) => (
          <button
            key={f.id}
            className={'chip' + (filter === f.id ? ' selected' : '')}
            aria-pressed={filter === f.id}
            onClick={() => setFilter(f.id)}
          >
            {f.label}
          </button>
        ))}
        <span style={{ flex: 1 }} />
        <button className="icon-btn" aria-label="Filtros" title="Filtros">
          <FilterIcon size={16} />
        </button>
      </div>
      <div className="chat-list">
        {loading && chats.length === 0 ? (
          <div className="center" style={{ height: 'auto', padding: 32 }}>
            <span className="spinner" />
            <span className="muted">Carregando conversas...</span>
          </div>
        ) : shown.length === 0 ? (
          <div className="empty-note">{search ? 'Nenhuma conversa encontrada' : 'Nenhuma conversa ainda'}</div>
        ) : (
          shown.map((chat) => (
            <ChatRow
              key={chat.jid}
              chat={chat}
              selected={chat.jid === selectedJid}
              onSelect={() => onSelect(chat)}
              onMenu={(x, y) => setMenu({ chat, x, y })}
            />
          ))
        )}
      </div>
      {menu && <ChatMenu chat={menu.chat} x={menu.x} y={menu.y} onClose={() => setMenu(null)} onDone={load} />}
    </>
  );
}
