import { Fragment } from 'react';
import { dayHeading, sameLocalDay } from '../lib/format';
import { isDisplayed } from '../lib/labels';
import type { MessageAction } from '../lib/messageActions';
import type { Message } from '../lib/types';
import { MessageBubble } from './MessageBubble';

/**
 * The chat's displayable messages with a heading per local day. `topRef` marks the top of the
 * list, where paging upwards starts; `listRef` is the scrolling element.
 */
export function MessageList({
  messages, isGroup, loaded, loadingOlder, highlight, listRef, topRef, onScroll, onAction, onReact,
}: {
  messages: Message[];
  isGroup: boolean;
  loaded: boolean;
  loadingOlder: boolean;
  highlight: string | null;
  listRef: React.RefObject<HTMLDivElement | null>;
  topRef: React.RefObject<HTMLDivElement | null>;
  onScroll: (el: HTMLElement) => void;
  onAction: (msg: Message, action: MessageAction) => void;
  onReact: (msg: Message, emoji: string) => void;
}) {
  const shown = messages.filter(isDisplayed);
  const byId = new Map(messages.map((m) => [m.id, m]));
  return (
    <div className="messages" ref={listRef} data-testid="message-list" onScroll={(e) => onScroll(e.currentTarget)}>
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
              isGroup={isGroup}
              replied={m.reply_to ? byId.get(m.reply_to) : undefined}
              onAction={(a) => onAction(m, a)}
              onReact={(emoji) => onReact(m, emoji)}
            />
          </div>
        </Fragment>
      ))}
    </div>
  );
}
