// Display helpers shared by every screen. Calendar work is left to date-fns.
import { format, formatDistance, isSameDay, subDays } from 'date-fns';
import { ptBR } from 'date-fns/locale';
import type { Chat } from './types';

/** First letters of the first two words, upper-cased. */
export function initials(name: string | undefined | null): string {
  if (!name) return '';
  return name
    .split(' ')
    .filter((w) => w.length > 0)
    .slice(0, 2)
    .map((w) => Array.from(w)[0])
    .join('')
    .toUpperCase();
}

/** "+digits" for a phone JID, the bare user part otherwise, "" for hidden-identity JIDs. */
export function phoneDisplay(jid: string | undefined | null): string {
  if (!jid) return '';
  const at = jid.indexOf('@');
  const server = at >= 0 ? jid.slice(at + 1) : '';
  if (server === 'lid') return '';
  let user = at >= 0 ? jid.slice(0, at) : jid;
  const colon = user.indexOf(':');
  if (colon >= 0) user = user.slice(0, colon);
  return /^[0-9]+$/.test(user) ? '+' + user : user;
}

export function isGroupJid(jid: string | undefined | null): boolean {
  return !!jid && jid.endsWith('@g.us');
}

export function digitsOnly(text: string): string {
  return text.replace(/\D/g, '');
}

export function chatDisplayName(chat: Pick<Chat, 'jid' | 'name' | 'phone'>): string {
  return chat.name || chat.phone || phoneDisplay(chat.jid) || 'Contato';
}

function fromUnix(seconds: number): Date {
  return new Date(seconds * 1000);
}

export function clockTime(seconds: number): string {
  return format(fromUnix(seconds), 'HH:mm');
}

/** Clock time today, "Ontem" yesterday, else dd/MM/yyyy. */
export function listTime(seconds: number, now: Date = new Date()): string {
  const d = fromUnix(seconds);
  if (isSameDay(d, now)) return format(d, 'HH:mm');
  if (isSameDay(d, subDays(now, 1))) return 'Ontem';
  return format(d, 'dd/MM/yyyy');
}

export function relativeTime(seconds: number, now: Date = new Date()): string {
  return formatDistance(fromUnix(seconds), now, { addSuffix: true, locale: ptBR });
}

/** "segunda-feira, 07 de dezembro" */
export function dayHeading(seconds: number): string {
  return format(fromUnix(seconds), "EEEE, dd 'de' MMMM", { locale: ptBR });
}

export function sameLocalDay(a: number, b: number): boolean {
  return isSameDay(fromUnix(a), fromUnix(b));
}

export function dateTime(seconds: number): string {
  return fromUnix(seconds).toLocaleString('pt-BR');
}

/** Rail label of a running instance: "sales_team" → "SA". */
export function shortLabel(name: string): string {
  const s = name.replace(/[-_]/g, ' ').trim();
  if (!s) return '?';
  return Array.from(s).slice(0, 2).join('').toUpperCase();
}

export function badgeText(count: number): string {
  return count > 99 ? '99+' : String(count);
}

export function platformName(platform: string = navigator.platform): string {
  const p = platform.toLowerCase();
  if (p.includes('mac')) return 'darwin';
  if (p.includes('win')) return 'win32';
  return 'linux';
}
