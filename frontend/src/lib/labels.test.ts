// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  activityLabel, activityTicks, chatListPreview, isDisplayed, mediaState, reactionChips, replyPreview, tickState,
} from './labels';

describe('chat-list preview', () => {
  it.each([
    [{ type: 'text', content: 'oi' }, 'oi'],
    [{ type: 'revoked', content: 'Mensagem apagada' }, 'Mensagem apagada'],
    [{ type: 'image', content: '' }, '📷 Foto'],
    [{ type: 'image', content: 'legenda' }, '📷 Foto'],
    [{ type: 'video', content: '' }, '🎬 Vídeo'],
    [{ type: 'audio', content: '' }, '🎵 Áudio'],
    [{ type: 'document', content: 'a.pdf' }, '📄 Documento'],
    [{ type: 'file', content: '' }, '📄 Documento'],
    [{ type: 'sticker', content: '' }, '🏷️ Sticker'],
    [{ type: 'location', content: '' }, '📍 Localização'],
    [{ type: 'contact', content: 'Ana' }, '👤 Contato'],
    [{ type: 'poll', content: 'q?' }, '📊 Enquete'],
    [{ type: 'weird', content: 'x' }, 'weird'],
  ])('%j → %j', (msg, want) => expect(chatListPreview(msg)).toBe(want));

  it('says "Sem mensagens" without a last message', () => {
    expect(chatListPreview(undefined)).toBe('Sem mensagens');
  });

  it('quotes contacts, polls and unknown kinds by their content in replies', () => {
    expect(replyPreview({ type: 'contact', content: 'Ana' })).toBe('Ana');
    expect(replyPreview({ type: 'poll', content: 'q?' })).toBe('q?');
    expect(replyPreview({ type: 'text', content: 'oi' })).toBe('oi');
    expect(replyPreview({ type: 'image', content: 'legenda' })).toBe('📷 Foto');
  });
});

describe('tick state', () => {
  it.each([
    [{ delivery_status: 'pending', is_read: false }, 'pending'],
    [{ delivery_status: 'sent', is_read: true }, 'sent'],
    [{ delivery_status: 'delivered', is_read: false }, 'delivered'],
    [{ delivery_status: 'read', is_read: false }, 'read'],
    [{ delivery_status: 'played', is_read: false }, 'played'],
    [{ delivery_status: 'failed', is_read: false }, 'failed'],
    [{ delivery_status: 'received', is_read: false }, 'sent'],
    [{ delivery_status: 'bogus', is_read: true }, 'sent'],
    [{ is_read: true }, 'read'],
    [{ is_read: false }, 'sent'],
  ])('%j → %s', (msg, want) => expect(tickState(msg)).toBe(want));
});

describe('activities', () => {
  it('labels known activities and keeps unknown ones raw', () => {
    expect(activityLabel('received')).toBe('Recebida');
    expect(activityLabel('played')).toBe('Reproduzida');
    expect(activityLabel('queued')).toBe('queued');
    expect(activityLabel('edited')).toBe('Editada');
    expect(activityLabel('revoked')).toBe('Apagada');
    expect(activityTicks('sent')).toBe(1);
    expect(activityTicks('received')).toBe(1);
    expect(activityTicks('read')).toBe(2);
  });
});

describe('message display', () => {
  it('hides system, reaction and empty text rows', () => {
    expect(isDisplayed({ type: 'system', content: 'x' })).toBe(false);
    expect(isDisplayed({ type: 'reaction', content: '👍' })).toBe(false);
    expect(isDisplayed({ type: 'text', content: '' })).toBe(false);
    expect(isDisplayed({ type: 'image', content: '' })).toBe(true);
  });

  it.each([
    [{ media_transfer_status: 'failed', media_url: '/media/x' }, 'failed'],
    [{ media_transfer_status: 'pending' }, 'pending'],
    [{ media_transfer_status: 'pending', media_url: '/media/x' }, 'ready'],
    [{ media_url: '/media/x' }, 'ready'],
    [{}, 'none'],
  ])('media state of %j is %s', (msg, want) => expect(mediaState(msg)).toBe(want));

  it('groups reactions into chips', () => {
    const r = (emoji: string) => ({ emoji, sender: 's', timestamp: 1 });
    expect(reactionChips([r('👍'), r('❤️'), r('👍')])).toEqual([
      { emoji: '👍', count: 2 },
      { emoji: '❤️', count: 1 },
    ]);
    expect(reactionChips(undefined)).toEqual([]);
  });
});
