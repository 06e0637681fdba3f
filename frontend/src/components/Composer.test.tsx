import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Message } from '../lib/types';
import { Composer, type ComposerProps } from './Composer';

function setup(extra: Partial<ComposerProps> = {}) {
  const props: ComposerProps = {
    editing: null, replyTo: null, onSend: vi.fn(async () => true), onCancelEdit: vi.fn(), onCancelReply: vi.fn(),
    onTextChange: vi.fn(), onAttach: vi.fn(), onContact: vi.fn(), onLocation: vi.fn(), ...extra,
  };
  render(<Composer {...props} />);
  return { props, box: screen.getByRole('textbox', { name: 'Mensagem' }) as HTMLTextAreaElement };
}

afterEach(cleanup);

describe('composer', () => {
  it('cuts pasted text to 4096 characters', () => {
    const { box } = setup();
    fireEvent.change(box, { target: { value: 'x'.repeat(5000) } });
    expect(box.value).toHaveLength(4096);
  });

  it('sends the trimmed text with Enter, not with Shift+Enter, and ignores blanks', async () => {
    const { props, box } = setup();
    fireEvent.change(box, { target: { value: '   ' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(props.onSend).not.toHaveBeenCalled();
    fireEvent.change(box, { target: { value: ' bom dia \n' } });
    fireEvent.keyDown(box, { key: 'Enter', shiftKey: true });
    expect(props.onSend).not.toHaveBeenCalled();
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(props.onSend).toHaveBeenCalledWith('bom dia'));
    expect(box.value).toBe('');
  });

  it('does not send twice while a send is running', async () => {
    let finish: (ok: boolean) => void = () => {};
    const onSend = vi.fn(() => new Promise<boolean>((r) => (finish = r)));
    const { box } = setup({ onSend });
    fireEvent.change(box, { target: { value: 'um' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    fireEvent.change(box, { target: { value: 'dois' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(onSend).toHaveBeenCalledTimes(1);
    finish(true);
    await waitFor(() => expect(screen.getByRole('button', { name: 'Enviar' })).toBeTruthy());
  });

  it('appends an emoji only while it fits', () => {
    const { box } = setup();
    fireEvent.click(screen.getByRole('button', { name: 'Emojis' }));
    fireEvent.change(box, { target: { value: 'a'.repeat(4095) } });
    fireEvent.click(screen.getByRole('button', { name: '👍' }));
    expect(box.value).toBe('a'.repeat(4095) + '👍');
    fireEvent.change(box, { target: { value: 'a'.repeat(4096) } });
    fireEvent.click(screen.getByRole('button', { name: '👍' }));
    expect(box.value).toBe('a'.repeat(4096));
  });

  it('fills the field in edit mode and empties it when the banner closes', () => {
    const editing = { id: 'm', content: 'texto antigo', from_me: true, sender: 'me' } as Message;
    const { props, box } = setup({ editing });
    expect(box.value).toBe('texto antigo');
    expect(screen.getByText('Editando mensagem')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Salvar edição' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Fechar' }));
    expect(props.onCancelEdit).toHaveBeenCalled();
    expect(box.value).toBe('');
  });

  it('names the replied sender and offers the attach entries', () => {
    const replyTo = { id: 'm', content: 'pergunta', from_me: false, sender: '55@s.whatsapp.net', sender_name: 'Caio' } as Message;
    const { props } = setup({ replyTo });
    expect(screen.getByText('Respondendo Caio')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Mensagem de voz' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Anexar' }));
    expect(screen.getAllByRole('menuitem').map((b) => b.textContent)).toEqual([
      ' Imagem', ' Vídeo', ' Áudio', ' Documento', ' Contato', ' Localização',
    ]);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Documento' }));
    expect(props.onAttach).toHaveBeenCalledWith('document');
  });
});
