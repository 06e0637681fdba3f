// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { messageActions } from './messageActions';

const m = (extra: { id?: string; type: string; content?: string; from_me?: boolean }) => ({
  id: '3EB0A1', content: '', from_me: false, ...extra,
});

describe('message actions', () => {
  it.each([
    ['received text', m({ type: 'text', content: 'oi' }), ['reply', 'react', 'forward', 'copy', 'data', 'star']],
    ['own text', m({ type: 'text', content: 'oi', from_me: true }),
      ['reply', 'react', 'forward', 'copy', 'data', 'star', 'edit', 'revoke']],
    ['own image with caption: no forward or edit, which carry text only', m({ type: 'image', content: 'legenda', from_me: true }),
      ['reply', 'react', 'copy', 'data', 'star', 'revoke']],
    ['received sticker', m({ type: 'sticker' }), ['reply', 'react', 'data', 'star']],
    ['deleted', m({ type: 'revoked', content: 'segredo', from_me: true }), ['data']],
    ['own text not stored yet', m({ id: 'optimistic-1700000000000', type: 'text', content: 'oi', from_me: true }), ['copy']],
  ])('%s', (_, msg, want) => expect(messageActions(msg)).toEqual(want));
});
