// The instance's tags with their contact counts, shared by the contacts screens.
import { useCallback, useEffect, useRef, useState } from 'react';
import { contacts, logFailure } from '../../lib/backend';
import type { Tag } from '../../lib/types';

export function useTags() {
  const [tags, setTags] = useState<Tag[]>([]);
  const seq = useRef(0);
  const reload = useCallback(() => {
    const mine = ++seq.current;
    contacts<Tag[]>('GetTags').then(
      (list) => mine === seq.current && setTags(list ?? []),
      (err) => logFailure('load tags', err),
    );
  }, []);
  useEffect(reload, [reload]);
  return { tags, reload };
}
