// The contacts listing: filters, the pages loaded so far and the total.
import { useCallback, useEffect, useRef, useState } from 'react';
import { contacts, logFailure } from '../../lib/backend';
import { CONTACTS_PAGE_SIZE, mergePage } from '../../lib/contacts';
import type { ManagedContact, PaginatedContacts } from '../../lib/types';

export interface ContactFilters {
  search: string;
  tagIds: number[];
  source: string;
  city: string;
  state: string;
}

const noFilters: ContactFilters = { search: '', tagIds: [], source: '', city: '', state: '' };

export function useContactsList() {
  const [filters, setFilters] = useState<ContactFilters>(noFilters);
  const [page, setPage] = useState(1);
  // Bumped to load the same page again.
  const [reloadKey, setReloadKey] = useState(0);
  const [pages, setPages] = useState<ManagedContact[][]>([]);
  const [total, setTotal] = useState(0);
  const [hasMore, setHasMore] = useState(false);
  const [loading, setLoading] = useState(true);
  const loadedPage = useRef(0);
  const seq = useRef(0);

  useEffect(() => {
    const mine = ++seq.current;
    setLoading(true);
    const f = filters;
    contacts<PaginatedContacts>('GetContacts', f.search, f.tagIds, '', f.source, f.city, f.state, page, CONTACTS_PAGE_SIZE)
      .then(
        (res) => {
          // A later request (new filters, another page) owns the list now.
          if (mine !== seq.current) return;
          setPages((p) => mergePage(p, page, res?.contacts ?? []));
          setTotal(res?.total ?? 0);
          setHasMore(!!res?.has_more);
          loadedPage.current = page;
        },
        (err) => logFailure('load contacts', err),
      )
      .finally(() => mine === seq.current && setLoading(false));
  }, [filters, page, reloadKey]);

  /** Changes filters; the listing starts again at page 1. */
  const filter = useCallback((change: Partial<ContactFilters>) => {
    setFilters((f) => ({ ...f, ...change }));
    setPage(1);
  }, []);

  const toggleTag = useCallback((id: number) => {
    setFilters((f) => ({ ...f, tagIds: f.tagIds.includes(id) ? f.tagIds.filter((t) => t !== id) : [...f.tagIds, id] }));
    setPage(1);
  }, []);

  /** Asks for the page after the last one that arrived (a failed one is asked for again). */
  const loadMore = useCallback(() => {
    setPage(loadedPage.current + 1);
    setReloadKey((k) => k + 1);
  }, []);

  /** Loads the current page again. */
  const reload = useCallback(() => setReloadKey((k) => k + 1), []);

  /** Loads page 1 again, dropping the others. */
  const restart = useCallback(() => {
    setPage(1);
    setReloadKey((k) => k + 1);
  }, []);

  /** Takes a deleted contact out of the pages already shown. */
  const forget = useCallback((id: number) => {
    setPages((p) => p.map((rows) => rows.filter((c) => c.id !== id)));
  }, []);

  return { filters, filter, toggleTag, rows: pages.flat(), total, hasMore, loading, loadMore, reload, restart, forget };
}
