import { tickLabels, tickState } from '../lib/labels';
import type { Message } from '../lib/types';
import { theme } from '../styles/theme';

export function Ticks({ message }: { message: Pick<Message, 'delivery_status' | 'is_read'> }) {
  const state = tickState(message);
  const label = tickLabels[state];
  const colour = state === 'read' || state === 'played' ? theme.readTick : state === 'failed' ? theme.danger : 'currentColor';
  return (
    <span role="img" aria-label={label} title={label} data-tick={state} style={{ color: colour, display: 'inline-flex' }}>
      <svg width="16" height="11" viewBox="0 0 16 11" fill="none" stroke="currentColor" strokeWidth="1.6" aria-hidden="true">
        {state === 'pending' && (
          <>
            <circle cx="8" cy="5.5" r="4.5" />
            <path d="M8 3v2.7l1.8 1.2" />
          </>
        )}
        {state === 'sent' && <path d="m2 6 3 3 7-7" />}
        {(state === 'delivered' || state === 'read' || state === 'played') && <path d="m1 6 3 3 7-7M7 8l1 1 7-7" />}
        {state === 'failed' && (
          <>
            <circle cx="8" cy="5.5" r="4.5" />
            <path d="M8 3v3M8 8h.01" />
          </>
        )}
      </svg>
    </span>
  );
}
