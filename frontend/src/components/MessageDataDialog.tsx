import { useEffect, useRef, useState } from 'react';
import { wa } from '../lib/backend';
import { dateTime, phoneDisplay } from '../lib/format';
import { useClickOutside } from '../lib/hooks';
import { activityLabel, activityTicks } from '../lib/labels';
import type { Message, MessageActivity } from '../lib/types';
import { CloseIcon } from './Icons';

export function MessageDataDialog({ message, onClose }: { message: Message; onClose: () => void }) {
  const [activities, setActivities] = useState<MessageActivity[] | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  useClickOutside(ref, true, onClose);

  useEffect(() => {
    let live = true;
    wa<MessageActivity[]>('GetMessageActivities', message.chat_jid, message.id).then(
      (list) => live && setActivities([...(list ?? [])].sort((a, b) => a.timestamp - b.timestamp)),
      (err) => {
        console.error('[MessageBubble] failed to load message activities:', err);
        if (live) setActivities([]);
      },
    );
    return () => {
      live = false;
    };
  }, [message.chat_jid, message.id]);

  return (
    <div className="overlay" onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="message-data-title" ref={ref}>
        <div className="dialog-head">
          <h3 id="message-data-title">Dados da mensagem</h3>
          <button className="icon-btn" aria-label="Fechar" onClick={onClose}>
            <CloseIcon />
          </button>
        </div>
        {activities === null ? (
          <div className="muted">Carregando atividades…</div>
        ) : activities.length === 0 ? (
          <div className="muted">Nenhuma atividade registrada.</div>
        ) : (
          <ul style={{ listStyle: 'none', padding: 0 }}>
            {activities.map((a, i) => (
              <li key={i} className="list-row" style={{ padding: '6px 0' }}>
                <span aria-hidden="true" style={{ color: a.activity === 'read' || a.activity === 'played' ? 'var(--read-tick)' : undefined }}>
                  {activityTicks(a.activity) === 1 ? '✓' : '✓✓'}
                </span>
                <span className="grow">
                  <div>{activityLabel(a.activity)}</div>
                  {a.activity === 'edited' && (
                    <div className="muted" style={{ fontSize: 12 }}>Antes: {a.content ?? ''}</div>
                  )}
                  {a.actor_jid && <div className="muted" style={{ fontSize: 12 }}>{phoneDisplay(a.actor_jid) || a.actor_jid}</div>}
                </span>
                <span className="muted" style={{ fontSize: 12 }}>{dateTime(a.timestamp)}</span>
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
