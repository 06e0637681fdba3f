import { useEffect, useRef } from 'react';
import { onEvent } from '../stores/events';

/** Envelope listener bound to the component's life; the latest handler is always used. */
export function useEvent<T = unknown>(event: string, handler: (payload: T) => void): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => onEvent<T>(event, (p) => ref.current(p)), [event]);
}

/** Calls `onOutside` on a mouse-down outside the element while `active`. */
export function useClickOutside(ref: React.RefObject<HTMLElement | null>, active: boolean, onOutside: () => void) {
  const cb = useRef(onOutside);
  cb.current = onOutside;
  useEffect(() => {
    if (!active) return;
    const listener = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) cb.current();
    };
    document.addEventListener('mousedown', listener);
    return () => document.removeEventListener('mousedown', listener);
  }, [active, ref]);
}

/**
 * Calls `onVisible` when `target` becomes at least 10 % visible in `root`, and again whenever
 * `recheck` changes while it still is (an observer reports changes only, and reports the current
 * state when it starts observing).
 */
export function useWhileVisible(
  target: React.RefObject<HTMLElement | null>,
  root: React.RefObject<HTMLElement | null>,
  onVisible: () => void,
  recheck: string,
) {
  const cb = useRef(onVisible);
  cb.current = onVisible;
  useEffect(() => {
    const el = target.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    const obs = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) cb.current();
      },
      { root: root.current, threshold: 0.1 },
    );
    obs.observe(el);
    return () => obs.disconnect();
  }, [target, root, recheck]);
}
