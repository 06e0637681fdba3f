import { useMemo, useRef, useState } from 'react';
import { searchEmoji } from '../lib/emoji';
import { useClickOutside } from '../lib/hooks';

export function EmojiPicker({ onPick, onClose }: { onPick: (emoji: string) => void; onClose: () => void }) {
  const [query, setQuery] = useState('');
  const ref = useRef<HTMLDivElement>(null);
  useClickOutside(ref, true, onClose);
  const shown = useMemo(() => searchEmoji(query), [query]);
  return (
    <div className="emoji-picker" ref={ref} role="dialog" aria-label="Emojis">
      <input
        className="text-input"
        placeholder="Pesquisar emoji..."
        aria-label="Pesquisar emoji..."
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      <div className="emoji-grid">
        {shown.map((e) => (
          <button
            key={e}
            aria-label={e}
            // Keeps the focus in the message field.
            onMouseDown={(ev) => ev.preventDefault()}
            onClick={() => onPick(e)}
          >
            {e}
          </button>
        ))}
      </div>
    </div>
  );
}
