// The messages of the open chat: the pages loaded so far, kept up to date by events and sends.
import { useCallback, useEffect, useRef, useState } from 'react';
import { wa } from './backend';
import {
  applyReceipt, mergeIncoming, mergeNewest, prependOlder, receiptStatus, replaceHeld, storedCount, withStatus,
} from './messageList';
import type { Message, PaginatedMessages } from './types';

export const PAGE = 50;

export interface ChatMessages {
  messages: Message[];
  hasMore: boolean;
  loaded: boolean;
  loadingOlder: boolean;
  /** Fetches the next older page and puts it in front; nothing while one is loading or none is left. */
  loadOlder: () => void;
  /** Merges the newest `limit` stored messages into the held ones; `dropLocal` names a local copy they replace. */
  refreshNewest: (dropLocal?: string, limit?: number) => void;
  /** A "wa:message" of this chat. */
  receive: (msg: Message) => void;
  /** A "wa:message-edited", "wa:message-reaction" or "wa:message-revoked" of this chat. */
  change: (msg: Message) => void;
  /** A "wa:receipt" of this chat. */
  receipt: (ids: string[], type: string) => void;
  addLocal: (msg: Message) => void;
  setStatus: (id: string, status: string) => void;
  /**
   * Pages older messages in front until the message `id` is held (after the first page arrived);
   * resolves whether it was found. Paging upwards goes on from there as usual.
   */
  loadUntil: (id: string) => Promise<boolean>;
}

/** Page size while looking for a message further back. */
export const SEEK_PAGE = 200;

export function useChatMessages(
  jid: string,
  isGroup: boolean,
  { log, beforePrepend }: { log: (what: string, err: unknown) => void; beforePrepend: () => void },
): ChatMessages {
  const [messages, setMessages] = useState<Message[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [loadingOlder, setLoadingOlder] = useState(false);

  // Callbacks may run between a render and its effects: they read the latest values from refs.
  const latest = useRef(messages);
  latest.current = messages;
  const hasMoreRef = useRef(hasMore);
  hasMoreRef.current = hasMore;
  const loadingOlderRef = useRef(false);
  const hooks = useRef({ log, beforePrepend });
  hooks.current = { log, beforePrepend };

  const refreshNewest = useCallback(
    (dropLocal?: string, limit: number = PAGE) => {
      wa<PaginatedMessages>('GetMessages', jid, limit, 0).then(
        (page) => setMessages((cur) => mergeNewest(cur, page?.messages ?? [], dropLocal)),
        (err) => hooks.current.log('failed to load messages', err),
      );
    },
    [jid],
  );

  useEffect(() => {
    wa<PaginatedMessages>('GetMessages', jid, PAGE, 0).then(
      (page) => {
        // Merged: a message or receipt may have come first.
        setMessages((cur) => mergeNewest(cur, page?.messages ?? []));
        setHasMore(!!page?.has_more);
        setLoaded(true);
      },
      (err) => hooks.current.log('failed to load messages', err),
    );
  }, [jid]);

  const loadOlder = useCallback(() => {
    if (loadingOlderRef.current || !hasMoreRef.current) return;
    loadingOlderRef.current = true;
    setLoadingOlder(true);
    wa<PaginatedMessages>('GetMessages', jid, PAGE, storedCount(latest.current))
      .then(
        (page) => {
          const older = page?.messages ?? [];
          const held = new Set(latest.current.map((m) => m.id));
          const adds = older.some((m) => !held.has(m.id));
          if (adds) {
            hooks.current.beforePrepend();
            setMessages((cur) => prependOlder(cur, older));
          }
          // A page with nothing new would be asked for again and again: it ends the paging.
          const more = !!page?.has_more && adds;
          hasMoreRef.current = more;
          setHasMore(more);
        },
        (err) => hooks.current.log('failed to load older messages', err),
      )
      .finally(() => {
        loadingOlderRef.current = false;
        setLoadingOlder(false);
      });
  }, [jid]);

  const receive = useCallback((msg: Message) => setMessages((cur) => mergeIncoming(cur, msg)), []);
  const change = useCallback((msg: Message) => setMessages((cur) => replaceHeld(cur, msg)), []);

  const receipt = useCallback(
    (ids: string[], type: string) => {
      const status = receiptStatus(type);
      if (!status || ids.length === 0) return;
      const held = latest.current;
      const at = new Map(held.map((m, i) => [m.id, i]));
      // In a group the stored state sums up every member's receipts: only the backend knows it.
      if (!isGroup) setMessages((cur) => applyReceipt(cur, ids, status));
      const unheld = ids.some((id) => !at.has(id));
      if (!isGroup && !unheld) return;
      // A group, or a message not held yet (its send still on its way): the stored messages, fetched
      // back to the oldest one named, carry the state this receipt left.
      const oldest = Math.min(...ids.map((id) => at.get(id) ?? held.length));
      refreshNewest(undefined, Math.max(PAGE, storedCount(held.slice(oldest))));
    },
    [isGroup, refreshNewest],
  );

  const addLocal = useCallback((msg: Message) => setMessages((cur) => [...cur, msg]), []);
  const setStatus = useCallback((id: string, status: string) => setMessages((cur) => withStatus(cur, id, status)), []);

  const loadUntil = useCallback(
    async (id: string) => {
      let held = latest.current;
      let more = hasMoreRef.current;
      while (!held.some((m) => m.id === id)) {
        if (!more) return false;
        // Shares the older-page guard with the scroll marker: no page goes in front twice.
        if (loadingOlderRef.current) {
          await new Promise((r) => setTimeout(r, 50));
          held = latest.current;
          more = hasMoreRef.current;
          continue;
        }
        loadingOlderRef.current = true;
        setLoadingOlder(true);
        try {
          const page = await wa<PaginatedMessages>('GetMessages', jid, SEEK_PAGE, storedCount(held));
          const older = page?.messages ?? [];
          const ids = new Set(held.map((m) => m.id));
          const adds = older.some((m) => !ids.has(m.id));
          if (adds) {
            hooks.current.beforePrepend();
            held = prependOlder(held, older);
            setMessages((cur) => prependOlder(cur, older));
          }
          more = !!page?.has_more && adds;
          hasMoreRef.current = more;
          setHasMore(more);
        } catch (err) {
          hooks.current.log('failed to load older messages', err);
          return false;
        } finally {
          loadingOlderRef.current = false;
          setLoadingOlder(false);
        }
      }
      return true;
    },
    [jid],
  );

  return {
    messages, hasMore, loaded, loadingOlder, loadOlder, refreshNewest, receive, change, receipt, addLocal, setStatus,
    loadUntil,
  };
}
