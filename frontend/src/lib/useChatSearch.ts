// Search inside the open chat: the query, its results among the held messages, and the jump to one.
import { useState } from 'react';
import { searchMessages } from './messageList';
import type { Message } from './types';

export const HIGHLIGHT_MS = 2000;

export function useChatSearch(messages: Message[]) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [highlight, setHighlight] = useState<string | null>(null);

  function jumpTo(id: string) {
    document.getElementById('msg-' + id)?.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
    setHighlight(id);
    setTimeout(() => setHighlight((h) => (h === id ? null : h)), HIGHLIGHT_MS);
  }

  return {
    open,
    query,
    results: open ? searchMessages(messages, query) : [],
    /** The message just jumped to, marked for a moment. */
    highlight,
    setQuery,
    show: () => setOpen(true),
    close: () => {
      setOpen(false);
      setQuery('');
    },
    jumpTo,
  };
}
