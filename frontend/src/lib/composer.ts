// Length rules of the message composer. Lengths count code points so an emoji is
// never cut in half.
export const MAX_MESSAGE_CHARS = 4096;
export const MAX_STATUS_MESSAGE_CHARS = 139;

export function textLength(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

/** Cuts a text to at most `max` code points. */
export function limitText(text: string, max: number = MAX_MESSAGE_CHARS): string {
  if (text.length <= max) return text;
  const chars = Array.from(text);
  return chars.length <= max ? text : chars.slice(0, max).join('');
}

/** The text with the emoji appended, or null when that would pass the limit. */
export function appendEmoji(text: string, emoji: string, max: number = MAX_MESSAGE_CHARS): string | null {
  const next = text + emoji;
  return textLength(next) <= max ? next : null;
}
