import { chatDisplayName, phoneDisplay } from '../lib/format';
import type { Chat } from '../lib/types';
import { Avatar } from './Avatar';
import { BackIcon, SearchIcon } from './Icons';

/** The open chat's name and avatar, with close and search; a group's name opens its info. */
export function ChatHeader({ chat, onClose, onToggleGroupInfo, onSearch }: {
  chat: Chat;
  onClose: () => void;
  onToggleGroupInfo: () => void;
  onSearch: () => void;
}) {
  const subtitle = chat.is_group ? 'Grupo' : chat.phone || phoneDisplay(chat.jid);
  return (
    <div className="chat-header">
      <button className="icon-btn" aria-label="Fechar conversa" title="Fechar conversa" onClick={onClose}>
        <BackIcon />
      </button>
      <button className="who" onClick={chat.is_group ? onToggleGroupInfo : undefined} style={{ cursor: chat.is_group ? 'pointer' : 'default' }}>
        <Avatar jid={chat.jid} name={chatDisplayName(chat)} url={chat.avatar} size="medium" />
        <span style={{ minWidth: 0 }}>
          <div style={{ whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}>{chatDisplayName(chat)}</div>
          <div className="sub">{subtitle}</div>
        </span>
      </button>
      <button className="icon-btn" aria-label="Pesquisar" title="Pesquisar" onClick={onSearch}>
        <SearchIcon />
      </button>
    </div>
  );
}
