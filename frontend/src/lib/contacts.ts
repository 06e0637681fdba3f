// Display rules and list paging of the contacts screens.
import { format } from 'date-fns';
import type { ManagedContact } from './types';

export const CONTACTS_PAGE_SIZE = 50;

/** Upper-cased first letter of the name, else of the phone. */
export function contactLetter(c: Pick<ManagedContact, 'name' | 'phone'>): string {
  return (Array.from(c.name || c.phone || '')[0] ?? '').toUpperCase();
}

/** City, state and country, the non-empty ones joined; empty unless city or state is set. */
export function placeText(c: Pick<ManagedContact, 'city' | 'state' | 'country'>): string {
  if (!c.city && !c.state) return '';
  return [c.city, c.state, c.country].filter((p) => !!p).join(', ');
}

/**
 * Local calendar date (dd/MM/yyyy) of a stored UTC timestamp, which comes either as RFC 3339
 * ("2024-05-01T12:00:00Z") or in the database's own form ("2024-05-01 12:00:00", UTC without zone).
 */
export function datePart(ts: string | undefined | null): string {
  if (!ts) return '';
  const m = /^(\d{4}-\d{2}-\d{2})[ T](\d{2}:\d{2}:\d{2})(\.\d+)?(Z|[+-]\d{2}:\d{2})?$/.exec(ts.trim());
  if (!m) return ts.slice(0, 10);
  const d = new Date(`${m[1]}T${m[2]}${m[3] ?? ''}${m[4] ?? 'Z'}`);
  return Number.isNaN(d.getTime()) ? m[1] : format(d, 'dd/MM/yyyy');
}

/**
 * The rows shown after loading `page` (1-based) of a listing: earlier pages stay, the loaded one
 * replaces its slot and what followed it. A contact already shown on an earlier page (the order
 * moved between two loads) is not shown twice.
 */
export function mergePage(pages: ManagedContact[][], page: number, rows: ManagedContact[]): ManagedContact[][] {
  const kept = pages.slice(0, Math.max(0, page - 1));
  const seen = new Set(kept.flat().map((c) => c.id));
  return [...kept, rows.filter((c) => !seen.has(c.id))];
}
