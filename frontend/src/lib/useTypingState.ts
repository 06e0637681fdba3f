// The user's typing state in the open chat, as the other side sees it.
import { useEffect, useRef } from 'react';
import { wa } from './backend';

export const TYPING_PAUSE_MS = 3000;

/** Returns the call for each change of the draft: "composing" now, "paused" after a quiet spell. */
export function useTypingState(jid: string, log: (what: string, err: unknown) => void): () => void {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  return () => {
    wa('SendChatPresence', jid, 'composing').catch((err) => log('failed to send typing state', err));
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      wa('SendChatPresence', jid, 'paused').catch((err) => log('failed to send typing state', err));
    }, TYPING_PAUSE_MS);
  };
}
