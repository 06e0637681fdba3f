import { useEffect, useRef } from 'react';
import { useEvent, useWhileVisible } from '../lib/hooks';
import type { Chat, Message } from '../lib/types';
import { useChatActions } from '../lib/useChatActions';
import { useChatMessages } from '../lib/useChatMessages';
import { useChatScroll } from '../lib/useChatScroll';
import { useChatSearch } from '../lib/useChatSearch';
import { useReadMarks } from '../lib/useReadMarks';
import { useTypingState } from '../lib/useTypingState';
import { ChatHeader } from './ChatHeader';
import { ChatSearch } from './ChatSearch';
import { Composer } from './Composer';
import { ForwardDialog } from './ForwardDialog';
import { MessageDataDialog } from './MessageDataDialog';
import { MessageList } from './MessageList';

function log(what: string, err: unknown) {
  console.error(`[ChatArea] ${what}:`, err);
}

export function ChatArea({ chat, focus, onClose, onToggleGroupInfo, onSent }: {
  chat: Chat;
  /** A message to show (from the search over every account): paged to, scrolled to and highlighted. */
  focus?: { id: string; seq: number } | null;
  onClose: () => void;
  onToggleGroupInfo: () => void;
  /** After a message of the user went out: a send announces nothing, so the chat list asks again. */
  onSent?: () => void;
}) {
  const jid = chat.jid;
  const listRef = useRef<HTMLDivElement>(null);
  const topRef = useRef<HTMLDivElement>(null);

  // `scroll` is declared below: paging starts only after the first render, when it exists.
  const list = useChatMessages(jid, chat.is_group, { log, beforePrepend: () => scroll.keepPosition() });
  const scroll = useChatScroll(listRef, list.messages.length, list.loaded);
  const search = useChatSearch(list.messages);
  const actions = useChatActions(jid, list, { log, onSent });
  const markRead = useReadMarks(jid, log);
  const typing = useTypingState(jid, log);

  // Paging upwards: the marker at the top of the list. Asked again after every page, as a marker
  // that stays in view (a page too short to fill it) reports no change.
  useWhileVisible(topRef, listRef, list.loadOlder, `${list.loaded}:${list.loadingOlder}:${list.hasMore}`);

  // After the first page (and its jump to the newest message), the pages up to the message, then
  // the jump to it.
  const focusDone = useRef<number | null>(null);
  useEffect(() => {
    if (!focus || !list.loaded || focusDone.current === focus.seq) return;
    focusDone.current = focus.seq;
    let live = true;
    list.loadUntil(focus.id).then((found) => {
      if (!live) return;
      if (found) requestAnimationFrame(() => live && search.jumpTo(focus.id));
      else log('message to show not found', focus.id);
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focus, list.loaded]);

  useEvent<Message>('wa:message', (msg) => {
    if (!msg || msg.chat_jid !== jid) return;
    list.receive(msg);
    if (!msg.from_me) markRead();
  });
  const changed = (msg: Message) => {
    if (msg && msg.chat_jid === jid) list.change(msg);
  };
  useEvent<Message>('wa:message-edited', changed);
  useEvent<Message>('wa:message-reaction', changed);
  useEvent<Message>('wa:message-revoked', changed);
  useEvent<{ chat?: string; ids?: string[] | null; type?: string }>('wa:receipt', (r) => {
    if (r?.chat === jid) list.receipt(r.ids ?? [], r.type ?? '');
  });

  return (
    <div className="chat-area">
      <ChatHeader chat={chat} onClose={onClose} onToggleGroupInfo={onToggleGroupInfo} onSearch={search.show} />
      {search.open && (
        <ChatSearch query={search.query} results={search.results} onQuery={search.setQuery} onClose={search.close} onPick={search.jumpTo} />
      )}
      <MessageList
        messages={list.messages}
        isGroup={chat.is_group}
        loaded={list.loaded}
        loadingOlder={list.loadingOlder}
        highlight={search.highlight}
        listRef={listRef}
        topRef={topRef}
        onScroll={scroll.onScroll}
        onAction={actions.act}
        onReact={actions.react}
      />
      <Composer
        editing={actions.editing}
        replyTo={actions.replyTo}
        onSend={actions.send}
        onCancelEdit={actions.cancelEdit}
        onCancelReply={actions.cancelReply}
        onTextChange={typing}
        onAttach={actions.attach}
        onContact={actions.sendContact}
        onLocation={actions.sendLocation}
      />
      {actions.forwarding && (
        <ForwardDialog message={actions.forwarding} onClose={actions.closeForward} onForward={actions.forwardTo} />
      )}
      {actions.dataFor && <MessageDataDialog message={actions.dataFor} onClose={actions.closeData} />}
    </div>
  );
}
