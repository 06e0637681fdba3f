import { useEffect, useRef } from 'react';
import { CloseIcon, DownloadIcon } from './Icons';

// A chat image at full size over the page; Esc, the close button or a click beside it closes it.
export function MediaViewer({ src, caption, onClose }: { src: string; caption?: string; onClose: () => void }) {
  const close = useRef<HTMLButtonElement>(null);
  useEffect(() => close.current?.focus(), []);
  return (
    <div
      className="overlay media-viewer"
      role="dialog"
      aria-modal="true"
      aria-label="Imagem em tamanho real"
      onKeyDown={(e) => e.key === 'Escape' && onClose()}
      onClick={(e) => e.target === e.currentTarget && onClose()}
    >
      <div className="media-viewer-bar">
        <a className="icon-btn" href={src} download aria-label="Baixar" title="Baixar">
          <DownloadIcon />
        </a>
        <button ref={close} className="icon-btn" aria-label="Fechar" title="Fechar" onClick={onClose}>
          <CloseIcon />
        </button>
      </div>
      <img className="media-viewer-image" src={src} alt={caption || 'Imagem'} />
      {caption && <div className="media-viewer-caption">{caption}</div>}
    </div>
  );
}
