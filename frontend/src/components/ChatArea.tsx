import { Fragment, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { wa } from '../lib/backend';
import { chatDisplayName, dayHeading, phoneDisplay, sameLocalDay } from '../lib/format';
import { useEvent, useWhileVisible } from '../lib/hooks';
import { isDisplayed } from '../lib/labels';
import { optimisticMessage, searchMessages } from '../lib/messageList';
import { pickFile, type PickerKind } from '../lib/pickers';
import type { Chat, Message } from '../lib/types';
import { useChatMessages } from '../lib/useChatMessages';
import { Avatar } from './Avatar';
import { Composer } from './Composer';
import { ForwardDialog } from './ForwardDialog';
import { BackIcon, CloseIcon, SearchIcon } from './Icons';
import { MessageBubble, type MessageAction } from './MessageBubble';
import { MessageDataDialog } from './MessageDataDialog';

const NEAR_BOTTOM_PX = 150;
const TYPING_PAUSE_MS = 3000;
const HIGHLIGHT_MS = 2000;

function log(what: string, err: unknown) {
  console.error(`[ChatArea] ${what}:`, err);
}

function pageVisibleAndFocused(): boolean {
  return document.visibilityState === 'visible' && document.hasFocus();
}

export function ChatArea({ chat, onClose, onToggleGroupInfo, onSent }: {
  chat: Chat;
  onClose: () => void;
  onToggleGroupInfo: () => void;
  /** After a message of the user went out: a send announces nothing, so the chat list asks again. */
  onSent?: () => void;
}) {
  const jid = chat.jid;
  const [replyTo, setReplyTo] = useState<Message | null>(null);
  const [editing, setEditing] = useState<Message | null>(null);
  const [forwarding, setForwarding] = useState<Message | null>(null);
  const [dataFor, setDataFor] = useState<Message | null>(null);
  const [searchOpen, setSearchOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [highlight, setHighlight] = useState<string | null>(null);

  const listRef = useRef<HTMLDivElement>(null);
  const topRef = useRef<HTMLDivElement>(null);
  const nearBottom = useRef(true);
  const firstScrollDone = useRef(false);
  const prependAnchor = useRef<number | null>(null);
  const typingTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const list = useChatMessages(jid, chat.is_group, {
    log,
    // Keeps the visible messages where they are when an older page goes in front.
    beforePrepend: () => {
      const el = listRef.current;
      prependAnchor.current = el ? el.scrollHeight - el.scrollTop : null;
    },
  });
  const { messages, loaded, loadingOlder, loadOlder, refreshNewest } = list;

  // Paging upwards: the marker at the top of the list. Asked again after every page, as a marker
  // that stays in view (a page too short to fill it) reports no change.
  useWhileVisible(topRef, listRef, loadOlder, `${loaded}:${loadingOlder}:${list.hasMore}`);

  // Scrolling: jump to the newest on first arrival; afterwards follow only when near the bottom.
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    if (prependAnchor.current !== null) {
      el.scrollTop = el.scrollHeight - prependAnchor.current;
      prependAnchor.current = null;
      return;
    }
    if (!loaded) return;
    if (!firstScrollDone.current) {
      firstScrollDone.current = true;
      el.scrollTop = el.scrollHeight;
      return;
    }
    if (nearBottom.current && typeof el.scrollTo === 'function') el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
  }, [messages.length, loaded]);

  const markRead = useCallback(() => {
    if (!pageVisibleAndFocused()) return;
    wa('MarkChatRead', jid).catch((err) => log('failed to mark chat read', err));
  }, [jid]);

  useEffect(() => {
    const onVisible = () => {
      if (document.visibilityState === 'visible') markRead();
    };
    window.addEventListener('focus', markRead);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      window.removeEventListener('focus', markRead);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [markRead]);

  useEvent<Message>('wa:message', (msg) => {
    if (!msg || msg.chat_jid !== jid) return;
    list.receive(msg);
    if (!msg.from_me) markRead();
  });
  useEvent<{ chat?: string; ids?: string[] | null; type?: string }>('wa:receipt', (r) => {
    if (r?.chat === jid) list.receipt(r.ids ?? [], r.type ?? '');
  });

  useEffect(
    () => () => {
      if (typingTimer.current) clearTimeout(typingTimer.current);
    },
    [],
  );

  function onTextChange() {
    wa('SendChatPresence', jid, 'composing').catch((err) => log('failed to send typing state', err));
    if (typingTimer.current) clearTimeout(typingTimer.current);
    typingTimer.current = setTimeout(() => {
      typingTimer.current = null;
      wa('SendChatPresence', jid, 'paused').catch((err) => log('failed to send typing state', err));
    }, TYPING_PAUSE_MS);
  }

  async function send(text: string): Promise<boolean> {
    if (editing) {
      try {
        await wa('EditMessage', editing.id, jid, text);
        setEditing(null);
        refreshNewest();
        return true;
      } catch (err) {
        log('failed to edit message', err);
        return false;
      }
    }
    // The text moves into its bubble: a failure marks the bubble, which keeps the text for a retry.
    const local = optimisticMessage(jid, text, replyTo?.id);
    setReplyTo(null);
    list.addLocal(local);
    await deliver(local);
    return true;
  }

  async function deliver(local: Message) {
    try {
      await wa('SendText', jid, local.content, local.reply_to ?? '');
    } catch (err) {
      log('failed to send message', err);
      list.setStatus(local.id, 'failed');
      return;
    }
    onSent?.();
    // A send announces nothing: the stored copy comes with the newest messages, merged so the
    // pages above stay.
    refreshNewest(local.id);
  }

  function retry(local: Message) {
    list.setStatus(local.id, 'sent');
    deliver(local);
  }

  async function runThenRefresh(what: string, method: string, ...args: unknown[]) {
    try {
      await wa(method, ...args);
    } catch (err) {
      log(`failed to ${what}`, err);
      return;
    }
    if (method.startsWith('Send')) onSent?.();
    refreshNewest();
  }

  async function star(msg: Message) {
    try {
      await wa('StarMessage', msg.id, jid, !msg.is_starred);
    } catch (err) {
      log('failed to star message', err);
      return;
    }
    // Starring is local only: the held copy is all there is to change.
    list.receive({ ...msg, is_starred: !msg.is_starred });
  }

  async function attach(kind: Exclude<PickerKind, 'file'>) {
    try {
      const path = await pickFile(kind);
      if (!path) return;
      await runThenRefresh('send media', 'SendMedia', jid, kind, path, '');
    } catch (err) {
      log('failed to pick file', err);
    }
  }

  function sendContact() {
    const name = window.prompt('Nome do contato:');
    if (!name) return;
    const phone = window.prompt('Telefone do contato:');
    if (!phone) return;
    runThenRefresh('send contact', 'SendContact', jid, name, phone);
  }

  function sendLocation() {
    const lat = window.prompt('Latitude:');
    if (!lat) return;
    const lng = window.prompt('Longitude:');
    if (!lng) return;
    const latitude = Number(lat.replace(',', '.'));
    const longitude = Number(lng.replace(',', '.'));
    if (!Number.isFinite(latitude) || !Number.isFinite(longitude)) {
      log('invalid location', `${lat}, ${lng}`);
      return;
    }
    runThenRefresh('send location', 'SendLocation', jid, latitude, longitude);
  }

  function onAction(msg: Message, action: MessageAction) {
    switch (action) {
      case 'reply':
        setEditing(null);
        setReplyTo(msg);
        break;
      case 'edit':
        setReplyTo(null);
        setEditing(msg);
        break;
      case 'forward':
        setForwarding(msg);
        break;
      case 'copy':
        navigator.clipboard?.writeText(msg.content).catch((err) => log('failed to copy', err));
        break;
      case 'data':
        setDataFor(msg);
        break;
      case 'star':
        star(msg);
        break;
      case 'revoke':
        runThenRefresh('revoke message', 'RevokeMessage', msg.id, jid);
        break;
      case 'retry':
        retry(msg);
        break;
    }
  }

  function jumpTo(id: string) {
    document.getElementById('msg-' + id)?.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
    setHighlight(id);
    setTimeout(() => setHighlight((h) => (h === id ? null : h)), HIGHLIGHT_MS);
  }

  const shown = messages.filter(isDisplayed);
  const byId = new Map(messages.map((m) => [m.id, m]));
  const results = searchOpen ? searchMessages(messages, query) : [];
  const subtitle = chat.is_group ? 'Grupo' : chat.phone || phoneDisplay(jid);

  return (
    <div className="chat-area">
      <div className="chat-header">
        <button className="icon-btn" aria-label="Fechar conversa" title="Fechar conversa" onClick={onClose}>
          <BackIcon />
        </button>
        <button className="who" onClick={chat.is_group ? onToggleGroupInfo : undefined} style={{ cursor: chat.is_group ? 'pointer' : 'default' }}>
          <Avatar jid={jid} name={chatDisplayName(chat)} url={chat.avatar} size="medium" />
          <span style={{ minWidth: 0 }}>
            <div style={{ whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}>{chatDisplayName(chat)}</div>
            <div className="sub">{subtitle}</div>
          </span>
        </button>
        <button className="icon-btn" aria-label="Pesquisar" title="Pesquisar" onClick={() => setSearchOpen(true)}>
          <SearchIcon />
        </button>
      </div>
      {searchOpen && (
        <>
          <div className="chat-search">
            <input
              className="text-input"
              autoFocus
              placeholder="Pesquisar na conversa..."
              aria-label="Pesquisar na conversa..."
              value={query}
              onChange={(e) => setQuery(e.target.value)}
            />
            <span className="muted" style={{ whiteSpace: 'nowrap' }}>{results.length} resultado(s)</span>
            <button
              className="icon-btn"
              aria-label="Fechar pesquisa"
              onClick={() => {
                setSearchOpen(false);
                setQuery('');
              }}
            >
              <CloseIcon size={18} />
            </button>
          </div>
          {results.length > 0 && (
            <div className="search-results">
              {results.map((m) => (
                <button key={m.id} onClick={() => jumpTo(m.id)}>
                  {m.from_me ? 'Você: ' : `${m.sender_name || m.sender}: `}
                  {m.content}
                </button>
              ))}
            </div>
          )}
        </>
      )}
      <div
        className="messages"
        ref={listRef}
        data-testid="message-list"
        onScroll={(e) => {
          const el = e.currentTarget;
          nearBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_BOTTOM_PX;
        }}
      >
        <div ref={topRef} style={{ minHeight: 1 }} />
        {loadingOlder && (
          <div style={{ textAlign: 'center', padding: 8 }}>
            <span className="spinner small" />
          </div>
        )}
        {loaded && shown.length === 0 && (
          <div className="empty-note">
            Nenhuma mensagem ainda.
            <br />
            Envie uma mensagem para começar!
          </div>
        )}
        {shown.map((m, i) => (
          <Fragment key={m.id}>
            {(i === 0 || !sameLocalDay(shown[i - 1].timestamp, m.timestamp)) && (
              <div className="day-heading" role="separator">{dayHeading(m.timestamp)}</div>
            )}
            <div id={'msg-' + m.id} className={'msg-row' + (m.from_me ? ' own' : '') + (highlight === m.id ? ' highlight' : '')}>
              <MessageBubble
                message={m}
                isGroup={chat.is_group}
                replied={m.reply_to ? byId.get(m.reply_to) : undefined}
                onAction={(a) => onAction(m, a)}
                onReact={(emoji) => runThenRefresh('react to message', 'ReactToMessage', m.id, jid, emoji)}
              />
            </div>
          </Fragment>
        ))}
      </div>
      <Composer
        editing={editing}
        replyTo={replyTo}
        onSend={send}
        onCancelEdit={() => setEditing(null)}
        onCancelReply={() => setReplyTo(null)}
        onTextChange={onTextChange}
        onAttach={attach}
        onContact={sendContact}
        onLocation={sendLocation}
      />
      {forwarding && (
        <ForwardDialog
          message={forwarding}
          onClose={() => setForwarding(null)}
          onForward={(target) => {
            const content = forwarding.content;
            setForwarding(null);
            wa('ForwardMessage', target.jid, content).catch((err) => log('failed to forward message', err));
          }}
        />
      )}
      {dataFor && <MessageDataDialog message={dataFor} onClose={() => setDataFor(null)} />}
    </div>
  );
}
