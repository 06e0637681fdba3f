import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { appendEmoji, limitText } from '../lib/composer';
import { useClickOutside } from '../lib/hooks';
import type { PickerKind } from '../lib/pickers';
import type { Message } from '../lib/types';
import {
  AttachIcon, AudioIcon, CheckIcon, CloseIcon, ContactsIcon, EmojiIcon, FileIcon, ImageIcon, LocationIcon, MicIcon,
  SendIcon, VideoIcon,
} from './Icons';
import { EmojiPicker } from './EmojiPicker';

export interface ComposerProps {
  editing: Message | null;
  replyTo: Message | null;
  /** Sends (or saves an edit); resolves to false when the text should stay in the field (a failed edit). */
  onSend: (text: string) => Promise<boolean>;
  onCancelEdit: () => void;
  onCancelReply: () => void;
  onTextChange: () => void;
  onAttach: (kind: Exclude<PickerKind, 'file'>) => void;
  onContact: () => void;
  onLocation: () => void;
}

const MAX_HEIGHT = 150;

export function Composer(props: ComposerProps) {
  const { editing, replyTo } = props;
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const [emojiOpen, setEmojiOpen] = useState(false);
  const [attachOpen, setAttachOpen] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const attachRef = useRef<HTMLDivElement>(null);
  useClickOutside(attachRef, attachOpen, () => setAttachOpen(false));

  useEffect(() => {
    if (!editing) return;
    setText(limitText(editing.content));
    area.current?.focus();
  }, [editing]);

  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = Math.min(el.scrollHeight, MAX_HEIGHT) + 'px';
  }, [text]);

  function change(value: string) {
    setText(limitText(value));
    props.onTextChange();
  }

  async function send() {
    const trimmed = text.trim();
    if (!trimmed || sending) return;
    setSending(true);
    setText('');
    const wasEditing = !!editing;
    const ok = await props.onSend(trimmed);
    // A failed edit keeps edit mode; give the text back so it is not lost.
    if (!ok && wasEditing) setText(text);
    setSending(false);
  }

  function closeBanner() {
    if (editing) {
      props.onCancelEdit();
      setText('');
    } else props.onCancelReply();
  }

  function pickEmoji(emoji: string) {
    const next = appendEmoji(text, emoji);
    if (next !== null) {
      setText(next);
      props.onTextChange();
    }
    area.current?.focus();
  }

  const banner = editing ?? replyTo;
  const attachItem = (icon: ReactNode, label: string, action: () => void) => (
    <button
      role="menuitem"
      onClick={() => {
        setAttachOpen(false);
        action();
      }}
    >
      {icon}
      {label}
    </button>
  );

  return (
    <div className="composer">
      {banner && (
        <div className="composer-banner">
          <div className="text">
            <div className="title">
              {editing
                ? 'Editando mensagem'
                : 'Respondendo ' + (banner.from_me ? 'a si mesmo' : banner.sender_name || banner.sender.split('@')[0])}
            </div>
            <div className="muted" style={{ whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}>
              {banner.content}
            </div>
          </div>
          <button className="icon-btn" aria-label="Fechar" onClick={closeBanner}>
            <CloseIcon size={18} />
          </button>
        </div>
      )}
      <div className="composer-row">
        <button
          className="icon-btn"
          aria-label="Emojis"
          title="Emojis"
          // Stops the picker's outside-click from closing it just before the toggle.
          onMouseDown={(e) => e.stopPropagation()}
          onClick={() => setEmojiOpen((v) => !v)}>
          <EmojiIcon />
        </button>
        <div ref={attachRef}>
          <button className="icon-btn" aria-label="Anexar" title="Anexar" onClick={() => setAttachOpen((v) => !v)}>
            <AttachIcon />
          </button>
          {attachOpen && (
            <div className="attach-menu" role="menu">
              {attachItem(<ImageIcon size={18} />, ' Imagem', () => props.onAttach('image'))}
              {attachItem(<VideoIcon size={18} />, ' Vídeo', () => props.onAttach('video'))}
              {attachItem(<AudioIcon size={18} />, ' Áudio', () => props.onAttach('audio'))}
              {attachItem(<FileIcon size={18} />, ' Documento', () => props.onAttach('document'))}
              {attachItem(<ContactsIcon size={18} />, ' Contato', props.onContact)}
              {attachItem(<LocationIcon size={18} />, ' Localização', props.onLocation)}
            </div>
          )}
        </div>
        <textarea
          ref={area}
          rows={1}
          placeholder="Mensagem"
          aria-label="Mensagem"
          value={text}
          onChange={(e) => change(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
        />
        {text ? (
          <button className="icon-btn" aria-label={editing ? 'Salvar edição' : 'Enviar'} title={editing ? 'Salvar edição' : 'Enviar'} onClick={send}>
            {editing ? <CheckIcon /> : <SendIcon />}
          </button>
        ) : (
          <button className="icon-btn" aria-label="Mensagem de voz" title="Mensagem de voz">
            <MicIcon />
          </button>
        )}
      </div>
      {emojiOpen && <EmojiPicker onPick={pickEmoji} onClose={() => setEmojiOpen(false)} />}
    </div>
  );
}
