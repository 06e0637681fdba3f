// Read marks of the open chat: sent only while the user can see it.
import { useCallback, useEffect } from 'react';
import { wa } from './backend';

function pageVisibleAndFocused(): boolean {
  return document.visibilityState === 'visible' && document.hasFocus();
}

/**
 * Marks `jid` read when the window gains focus or becomes visible; returns the mark for the
 * caller to send on other occasions (a message arriving), skipped while the window is not seen.
 */
export function useReadMarks(jid: string, log: (what: string, err: unknown) => void): () => void {
  const markRead = useCallback(() => {
    if (!pageVisibleAndFocused()) return;
    wa('MarkChatRead', jid).catch((err) => log('failed to mark chat read', err));
  }, [jid, log]);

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

  return markRead;
}
