// Search over every account's messages: the call, its records, how results are grouped and shown,
// and the message a result asks to open (kept outside the main area, which a switch of account
// builds anew).
import type { SearchFilters, SearchPage, SearchResult } from '../api/records.gen';
import { call } from './backend';

export type { SearchFilters, SearchPage, SearchResult };

export const SEARCH_PAGE = 50;

export function searchMessages(text: string, filters: SearchFilters = {}, cursor = '', limit = SEARCH_PAGE) {
  return call<SearchPage>('search.Service.SearchMessages', text, filters, limit, cursor);
}

export interface ChatGroup {
  chatJid: string;
  chatName: string;
  results: SearchResult[];
}

export interface AccountGroup {
  instance: string;
  chats: ChatGroup[];
}

/** Results grouped by account, then chat, each in the order its newest result came. */
export function groupResults(results: SearchResult[]): AccountGroup[] {
  const accounts: AccountGroup[] = [];
  const byAccount = new Map<string, AccountGroup>();
  const byChat = new Map<string, ChatGroup>();
  for (const r of results) {
    let account = byAccount.get(r.instance);
    if (!account) {
      account = { instance: r.instance, chats: [] };
      byAccount.set(r.instance, account);
      accounts.push(account);
    }
    const key = `${r.instance}\n${r.chat_jid}`;
    let chat = byChat.get(key);
    if (!chat) {
      chat = { chatJid: r.chat_jid, chatName: r.chat_name, results: [] };
      byChat.set(key, chat);
      account.chats.push(chat);
    }
    chat.results.push(r);
  }
  return accounts;
}

export interface SnippetPart {
  text: string;
  mark: boolean;
}

/** A snippet as plain texts and marked words; a mark left open runs to the end. */
export function snippetParts(snippet: string): SnippetPart[] {
  const parts: SnippetPart[] = [];
  let mark = false;
  let text = '';
  const flush = () => {
    if (text) parts.push({ text, mark });
    text = '';
  };
  for (const ch of snippet) {
    if (ch === '\u0002' || ch === '\u0003') {
      flush();
      mark = ch === '\u0002';
    } else {
      text += ch;
    }
  }
  flush();
  return parts;
}

// ---- The message a chosen result opens. ----

export interface OpenTarget {
  instance: string;
  chatJid: string;
  chatName: string;
  messageId: string;
}

let target: OpenTarget | null = null;
const targetListeners = new Set<() => void>();

/** Asks the main area of `t.instance` to open the chat at the message (now or once it is shown). */
export function requestOpen(t: OpenTarget): void {
  target = t;
  for (const l of [...targetListeners]) l();
}

/** The pending target of that account, handed out once. */
export function takeOpenTarget(instance: string): OpenTarget | null {
  if (!target || target.instance !== instance) return null;
  const t = target;
  target = null;
  return t;
}

export function onOpenRequest(listener: () => void): () => void {
  targetListeners.add(listener);
  return () => targetListeners.delete(listener);
}

// ---- The search panel's visibility (Ctrl+K, the sidebar's button). ----

let panelOpen = false;
const panelListeners = new Set<() => void>();

export const searchPanel = {
  isOpen: () => panelOpen,
  set(open: boolean) {
    if (open === panelOpen) return;
    panelOpen = open;
    for (const l of [...panelListeners]) l();
  },
  subscribe(listener: () => void): () => void {
    panelListeners.add(listener);
    return () => panelListeners.delete(listener);
  },
};
