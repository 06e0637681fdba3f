import { useEffect, useRef, useState, type ReactNode } from 'react';
import { ChatArea } from '../components/ChatArea';
import { ChatList } from '../components/ChatList';
import { CreateGroupDialog } from '../components/CreateGroupDialog';
import { GroupInfoPanel } from '../components/GroupInfoPanel';
import {
  ChatIcon, ContactsIcon, GroupIcon, Logo, NewChatIcon, SearchIcon, SendIcon, SettingsIcon, StatusIcon,
} from '../components/Icons';
import { NewChatDialog } from '../components/NewChatDialog';
import { logFailure, wa } from '../lib/backend';
import { initials } from '../lib/format';
import { onOpenRequest, searchPanel, takeOpenTarget } from '../lib/search';
import { instanceStore } from '../stores/instanceStore';
import type { Chat, ConnectionStatus } from '../lib/types';
import { BulkScreen } from './bulk/BulkScreen';
import { ContactsScreen } from './contacts/ContactsScreen';
import { CrmDialogs, CrmSidebarCard, CrmWelcomePanel, useCrmScope } from './crm/CrmScope';
import { ProfilePanel } from './ProfilePanel';
import { SettingsPanel } from './SettingsPanel';
import { StatusScreen } from './StatusScreen';

export type View = 'chats' | 'contacts' | 'bulk' | 'status' | 'settings' | 'profile';

const navItems: { view: View; label: string; icon: ReactNode }[] = [
  { view: 'chats', label: 'Chats', icon: <ChatIcon /> },
  { view: 'contacts', label: 'Contatos', icon: <ContactsIcon /> },
  { view: 'bulk', label: 'Envios', icon: <SendIcon /> },
  { view: 'status', label: 'Status', icon: <StatusIcon /> },
  { view: 'settings', label: 'Config.', icon: <SettingsIcon /> },
];

export function MainScreen({ status }: { status: ConnectionStatus }) {
  const [view, setView] = useState<View>('chats');
  const [openChat, setOpenChat] = useState<Chat | null>(null);
  const [groupPanel, setGroupPanel] = useState(false);
  const [dialog, setDialog] = useState<'new-chat' | 'create-group' | null>(null);
  // Bumped after the user's own sends, which no event announces: a new chat gets its row at once.
  const [listRefresh, setListRefresh] = useState(0);
  const presenceSent = useRef(false);
  const crm = useCrmScope();
  // The message a search result asked to show, with a count so that asking twice shows it twice.
  const [focus, setFocus] = useState<{ id: string; seq: number } | null>(null);

  useEffect(() => {
    if (presenceSent.current) return;
    presenceSent.current = true;
    wa('SetPresence', 'available').catch((err) => logFailure('set presence', err));
  }, []);

  // A search result of this account: its chat opens at the message (asked before this screen
  // existed, after a switch of account, or while it is shown).
  useEffect(() => {
    let live = true;
    const take = () => {
      const t = takeOpenTarget(instanceStore.getActive());
      if (!t) return;
      const fallback: Chat = {
        jid: t.chatJid, name: t.chatName, unread_count: 0, is_group: t.chatJid.endsWith('@g.us'),
        is_pinned: false, is_archived: false, is_muted: false, timestamp: 0,
      };
      wa<Chat | null>('GetChatByJID', t.chatJid)
        .catch((err) => {
          logFailure('load chat', err);
          return null;
        })
        .then((chat) => {
          if (!live) return;
          setView('chats');
          selectChat(chat ?? fallback);
          setFocus((f) => ({ id: t.messageId, seq: (f?.seq ?? 0) + 1 }));
        });
    };
    take();
    const off = onOpenRequest(take);
    return () => {
      live = false;
      off();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  function selectChat(chat: Chat) {
    setOpenChat(chat);
    setGroupPanel(false);
    if (chat.unread_count > 0) wa('MarkChatRead', chat.jid).catch((err) => logFailure('mark chat read', err));
  }

  const toChats = () => setView('chats');
  const name = status.name ?? '';

  let sidebarBody: ReactNode;
  switch (view) {
    case 'chats':
      sidebarBody = (
        <>
          <div className="panel-header sidebar-header">
            <button className="profile-btn" onClick={() => setView('profile')} title="Perfil">
              <span className="avatar" style={{ width: 40, height: 40, fontSize: 15 }}>{initials(name) || 'ME'}</span>
              <span style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{name || 'Eu'}</span>
            </button>
            <button
              className="icon-btn"
              title="Pesquisar em todas as contas (Ctrl+K)"
              aria-label="Pesquisar em todas as contas"
              onClick={() => searchPanel.set(true)}
            >
              <SearchIcon />
            </button>
            <button className="icon-btn" title="Criar grupo" aria-label="Criar grupo" onClick={() => setDialog('create-group')}>
              <GroupIcon />
            </button>
            <button className="icon-btn" title="Nova conversa" aria-label="Nova conversa" onClick={() => setDialog('new-chat')}>
              <NewChatIcon />
            </button>
            <CrmSidebarCard crm={crm} />
          </div>
          <ChatList selectedJid={openChat?.jid} onSelect={selectChat} refresh={listRefresh} />
        </>
      );
      break;
    case 'profile':
      sidebarBody = <ProfilePanel onBack={toChats} />;
      break;
    case 'settings':
      sidebarBody = <SettingsPanel onBack={toChats} />;
      break;
    case 'status':
      sidebarBody = <StatusScreen onBack={toChats} />;
      break;
    case 'contacts':
      sidebarBody = <ContactsScreen onBack={toChats} />;
      break;
    case 'bulk':
      sidebarBody = <BulkScreen onBack={toChats} />;
      break;
  }

  return (
    <div className="main-screen">
      <aside className="sidebar">
        <div className="sidebar-body">{sidebarBody}</div>
        <nav className="bottom-nav">
          {navItems.map((item) => (
            <button
              key={item.view}
              className={view === item.view ? 'selected' : ''}
              aria-pressed={view === item.view}
              onClick={() => setView(item.view)}
            >
              {item.icon}
              <span>{item.label}</span>
            </button>
          ))}
        </nav>
      </aside>
      <section className="content">
        {openChat ? (
          <>
            <ChatArea
              key={openChat.jid}
              chat={openChat}
              focus={focus}
              onClose={() => {
                setFocus(null);
                setOpenChat(null);
                setGroupPanel(false);
              }}
              onToggleGroupInfo={() => setGroupPanel((v) => !v)}
              onSent={() => setListRefresh((n) => n + 1)}
            />
            {groupPanel && openChat.is_group && (
              <GroupInfoPanel key={openChat.jid} jid={openChat.jid} onClose={() => setGroupPanel(false)} />
            )}
          </>
        ) : (
          <div className="welcome">
            <Logo size={96} />
            <h1>Vyn Desktop</h1>
            <p className="muted" style={{ margin: 0 }}>
              Envie e receba mensagens sem manter o celular conectado.
              <br />
              Selecione uma conversa para começar.
            </p>
            <CrmWelcomePanel crm={crm} />
          </div>
        )}
      </section>
      {dialog === 'new-chat' && (
        <NewChatDialog
          onClose={() => setDialog(null)}
          onOpen={(chat) => {
            setDialog(null);
            setView('chats');
            selectChat(chat);
          }}
        />
      )}
      {dialog === 'create-group' && (
        <CreateGroupDialog
          onClose={() => setDialog(null)}
          onCreated={(chat) => {
            setDialog(null);
            setView('chats');
            selectChat(chat);
          }}
        />
      )}
      <CrmDialogs crm={crm} />
    </div>
  );
}
