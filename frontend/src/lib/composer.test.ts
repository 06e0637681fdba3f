// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { appendEmoji, limitText, MAX_MESSAGE_CHARS, textLength } from './composer';

describe('composer limit', () => {
  it('cuts a pasted text of 5000 characters to 4096', () => {
    expect(limitText('a'.repeat(5000))).toHaveLength(MAX_MESSAGE_CHARS);
    expect(limitText('abc')).toBe('abc');
  });

  it('never cuts an emoji in half', () => {
    const text = 'a'.repeat(4095) + '😀😀';
    const cut = limitText(text);
    expect(textLength(cut)).toBe(4096);
    expect(cut.endsWith('😀')).toBe(true);
  });

  it('refuses an emoji that would pass the limit', () => {
    expect(appendEmoji('a'.repeat(4095), '😀')).toBe('a'.repeat(4095) + '😀');
    expect(appendEmoji('a'.repeat(4096), '😀')).toBeNull();
    expect(appendEmoji('oi ', '👍')).toBe('oi 👍');
  });
});
