import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Message } from '../lib/types';
import { MessageBubble } from './MessageBubble';

const base: Message = {
  id: 'm1', chat_jid: 'g@g.us', sender: '5511988887777@s.whatsapp.net', sender_name: 'Bia', content: '', type: 'image',
  timestamp: 1_765_800_000, from_me: false, is_read: true, is_starred: false,
};

function show(extra: Partial<Message>, props: { isGroup?: boolean; replied?: Message } = {}) {
  const onAction = vi.fn();
  const onReact = vi.fn();
  render(<MessageBubble message={{ ...base, ...extra }} isGroup={!!props.isGroup} replied={props.replied} onAction={onAction} onReact={onReact} />);
  return { onAction, onReact };
}

afterEach(cleanup);

describe('MessageBubble media opening', () => {
  it('opens an image at full size and closes it with Esc, the close button or a click beside it', () => {
    const closers: ((d: HTMLElement) => void)[] = [
      (d) => fireEvent.keyDown(d, { key: 'Escape' }),
      () => fireEvent.click(screen.getByRole('button', { name: 'Fechar' })),
      (d) => fireEvent.click(d),
    ];
    show({ type: 'image', media_url: '/media/abc', caption: 'vitrine nova' });
    for (const closeWith of closers) {
      fireEvent.click(screen.getByRole('button', { name: 'Abrir imagem' }));
      const viewer = screen.getByRole('dialog', { name: 'Imagem em tamanho real' });
      expect(viewer.querySelector('img')!.getAttribute('src')).toBe('/media/abc');
      expect(viewer.textContent).toContain('vitrine nova');
      expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Fechar' }));
      closeWith(viewer);
      expect(screen.queryByRole('dialog')).toBeNull();
    }
  });

  it('a click on the picture itself keeps the viewer open', () => {
    show({ type: 'image', media_url: '/media/abc' });
    fireEvent.click(screen.getByRole('button', { name: 'Abrir imagem' }));
    fireEvent.click(screen.getByRole('dialog').querySelector('img')!);
    expect(screen.queryByRole('dialog')).not.toBeNull();
  });

  it('a document links to its file under its own name, and to nothing before it is cached', () => {
    show({ type: 'document', content: 'pedido.pdf', media_url: '/media/doc' });
    const link = screen.getByRole('link', { name: 'Baixar' });
    expect(link.getAttribute('href')).toBe('/media/doc');
    expect(link.getAttribute('download')).toBe('pedido.pdf');
    cleanup();
    show({ type: 'document', content: 'pedido.pdf' });
    expect(screen.queryByRole('link', { name: 'Baixar' })).toBeNull();
  });
});

describe('MessageBubble media', () => {
  it.each([
    [{ type: 'image', media_transfer_status: 'pending' }, 'media-pending', 'Carregando mídia…'],
    [{ type: 'image' }, 'media-pending', '📷 Imagem'],
    [{ type: 'image', media_transfer_status: 'failed', media_url: '/media/x' }, 'media-unavailable', 'Mídia indisponível'],
    [{ type: 'video', media_transfer_status: 'pending' }, 'media-pending', 'Carregando mídia…'],
    [{ type: 'audio', media_transfer_status: 'pending' }, 'media-pending', 'Carregando…'],
    [{ type: 'audio' }, 'media-pending', '0:00'],
  ])('%j shows %s', (extra, testId, text) => {
    show(extra);
    expect(screen.getByTestId(testId).textContent).toContain(text);
  });

  it('shows the medium once a URL exists, even while the transfer is pending', () => {
    show({ type: 'image', media_transfer_status: 'pending', media_url: '/media/abc' });
    expect(screen.getByAltText('Imagem').getAttribute('src')).toBe('/media/abc');
    expect(screen.queryByTestId('media-pending')).toBeNull();
    cleanup();
    show({ type: 'video', media_url: '/media/v' });
    const video = document.querySelector('video')!;
    expect(video.getAttribute('preload')).toBe('metadata');
    expect(video.hasAttribute('controls')).toBe(true);
  });

  it('marks voice notes and writes locations with four decimals', () => {
    show({ type: 'audio', ptt: true, media_url: '/media/a' });
    expect(screen.getByText('Mensagem de voz')).toBeTruthy();
    cleanup();
    show({ type: 'location', latitude: -23.5505199, longitude: -46.6333094 });
    expect(screen.getByText('-23.5505, -46.6333')).toBeTruthy();
  });

  it.each([
    ['received, its question only in the text', { content: '📊 Almoço?' }, ['📊', '📊 Almoço?']],
    ['sent from here', { content: '📊 Almoço?', poll_question: 'Almoço?', poll_options: ['Sim', 'Não'] }, ['📊 Almoço?', 'Sim', 'Não', '📊 Almoço?']],
  ])('lays out a poll %s as heading, options, text', (_, extra, want) => {
    show({ type: 'poll', ...extra });
    // Each expected line is an element of its own, in this order.
    const lines = [...new Set(want.flatMap((t) => screen.getAllByText(t)))].sort((x, y) =>
      x.compareDocumentPosition(y) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1,
    );
    expect(lines.map((e) => e.textContent!.trim())).toEqual(want);
  });

  it('keeps document and contact content out of the caption line', () => {
    show({ type: 'document', content: 'contrato.pdf' });
    expect(screen.getAllByText('contrato.pdf')).toHaveLength(1);
    cleanup();
    show({ type: 'contact', content: '' });
    expect(screen.getByText('👤 Contato')).toBeTruthy();
  });
});

describe('MessageBubble content', () => {
  it('shows only "Mensagem apagada" for a revoked message', () => {
    show({ type: 'revoked', content: 'segredo' });
    expect(screen.getByText('Mensagem apagada')).toBeTruthy();
    expect(screen.queryByText('segredo')).toBeNull();
  });

  it('names the group sender, quotes the reply and marks forwards and edits', () => {
    const replied: Message = { ...base, id: 'q', from_me: true, type: 'image', content: 'legenda' };
    show({ type: 'text', content: 'oi', is_forwarded: true, is_edited: true, reply_to: 'q' }, { isGroup: true, replied });
    expect(screen.getByText('Bia')).toBeTruthy();
    expect(screen.getByText('Você')).toBeTruthy();
    expect(screen.getByText('📷 Foto')).toBeTruthy();
    expect(screen.getByText('Encaminhada')).toBeTruthy();
    expect(screen.getByText('editada')).toBeTruthy();
  });

  it('groups reactions into chips and reacts with a chip', () => {
    const r = (emoji: string) => ({ emoji, sender: 's', timestamp: 1 });
    const { onReact } = show({ type: 'text', content: 'oi', reactions: [r('👍'), r('❤️'), r('👍')] });
    const chips = [...document.querySelectorAll('.reaction-chip')].map((c) => c.textContent);
    expect(chips).toEqual(['👍 2', '❤️']);
    fireEvent.click(screen.getByText('❤️'));
    expect(onReact).toHaveBeenCalledWith('❤️');
  });

  it('offers edit and delete only on own messages and labels the ticks', () => {
    show({ type: 'text', content: 'oi', from_me: true, delivery_status: 'read', is_starred: true });
    expect(screen.getByRole('img', { name: 'Lida' })).toBeTruthy();
    fireEvent.contextMenu(document.querySelector('.bubble')!);
    const items = screen.getAllByRole('menuitem').map((b) => b.textContent);
    expect(items).toEqual(['Responder', 'Reagir', 'Encaminhar', 'Copiar', 'Dados da mensagem', 'Desmarcar', 'Editar', 'Apagar']);
  });

  it.each([
    ['a received image without caption', { type: 'image' }, ['Responder', 'Reagir'], ['Responder', 'Reagir', 'Dados da mensagem', 'Favoritar']],
    ['an own location', { type: 'location', from_me: true, latitude: 1 }, ['Responder', 'Reagir'],
      ['Responder', 'Reagir', 'Dados da mensagem', 'Favoritar', 'Apagar']],
    ['a deleted own message', { type: 'revoked', content: 'segredo', from_me: true }, [], ['Dados da mensagem']],
    ['a text that failed to go out', { id: 'optimistic-1', type: 'text', content: 'oi', from_me: true, delivery_status: 'failed' }, [],
      ['Copiar']],
  ])('offers on %s the same actions on hover and in its menu', (_, extra, hover, menu) => {
    show(extra);
    const row = document.querySelector('.hover-actions')!;
    const direct = [...row.querySelectorAll('button')].map((b) => b.getAttribute('aria-label'));
    expect(direct).toEqual([...hover, 'Mais']);
    fireEvent.contextMenu(document.querySelector('.bubble')!);
    expect(screen.getAllByRole('menuitem').map((b) => b.textContent)).toEqual(menu);
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Mais' }));
    expect(screen.getAllByRole('menuitem').map((b) => b.textContent)).toEqual(menu);
  });

  it('does not react from the chips of a deleted message', () => {
    const { onReact } = show({ type: 'revoked', reactions: [{ emoji: '👍', sender: 's', timestamp: 1 }] });
    fireEvent.click(screen.getByText('👍'));
    expect(onReact).not.toHaveBeenCalled();
  });
});
