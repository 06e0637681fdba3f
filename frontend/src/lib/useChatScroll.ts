// Scrolling of the open chat's message list.
import { useLayoutEffect, useRef } from 'react';

const NEAR_BOTTOM_PX = 150;

/**
 * Jumps to the newest message on first arrival, afterwards follows new ones only while the user is
 * near the bottom, and keeps the visible messages in place when an older page goes in front.
 */
export function useChatScroll(listRef: React.RefObject<HTMLElement | null>, count: number, loaded: boolean) {
  const nearBottom = useRef(true);
  const firstScrollDone = useRef(false);
  const prependAnchor = useRef<number | null>(null);

  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    if (prependAnchor.current !== null) {
      el.scrollTop = el.scrollHeight - prependAnchor.current;
      prependAnchor.current = null;
      return;
    }
    if (!loaded) return;
    if (!firstScrollDone.current) {
      firstScrollDone.current = true;
      el.scrollTop = el.scrollHeight;
      return;
    }
    if (nearBottom.current && typeof el.scrollTo === 'function') el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
  }, [listRef, count, loaded]);

  return {
    /** Before an older page goes in front: remembers the distance from the bottom. */
    keepPosition() {
      const el = listRef.current;
      prependAnchor.current = el ? el.scrollHeight - el.scrollTop : null;
    },
    onScroll(el: HTMLElement) {
      nearBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_BOTTOM_PX;
    },
  };
}
