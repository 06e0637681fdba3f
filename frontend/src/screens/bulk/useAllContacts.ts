// Every contact of one listing (the whole book, a tag or a list), loaded page after page.
import { useEffect, useState } from 'react';
import { contacts, logFailure } from '../../lib/backend';
import { loadAllContacts } from '../../lib/bulk';
import type { ManagedContact, PaginatedContacts } from '../../lib/types';

export type Source = { kind: 'book' } | { kind: 'tag'; id: number } | { kind: 'list'; id: number };

export interface Loaded {
  state: 'idle' | 'loading' | 'ready' | 'error';
  contacts: ManagedContact[];
}

function pageOf(source: Source, page: number, size: number): Promise<PaginatedContacts> {
  switch (source.kind) {
    case 'book':
      return contacts<PaginatedContacts>('GetContacts', '', [], '', '', '', '', page, size);
    case 'tag':
      return contacts<PaginatedContacts>('GetContacts', '', [source.id], '', '', '', '', page, size);
    case 'list':
      return contacts<PaginatedContacts>('GetListContacts', source.id, page, size);
  }
}

const idle: Loaded = { state: 'idle', contacts: [] };

/** Loads `source` whenever it changes; null loads nothing. A superseded load is dropped. */
export function useAllContacts(source: Source | null): Loaded {
  const [loaded, setLoaded] = useState<Loaded>(idle);
  const key = source ? `${source.kind}:${'id' in source ? source.id : ''}` : '';

  useEffect(() => {
    if (!source) {
      setLoaded(idle);
      return;
    }
    let current = true;
    setLoaded({ state: 'loading', contacts: [] });
    loadAllContacts((page, size) => pageOf(source, page, size)).then(
      (rows) => current && setLoaded({ state: 'ready', contacts: rows }),
      (err) => {
        logFailure(`load recipients (${key})`, err);
        if (current) setLoaded({ state: 'error', contacts: [] });
      },
    );
    return () => {
      current = false;
    };
    // The key names the source; the object itself is rebuilt on every render.
  }, [key]);

  return loaded;
}
