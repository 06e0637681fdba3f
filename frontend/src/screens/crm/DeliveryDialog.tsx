// The delivery confirmation dialog: what the CRM asks to send, confirmed or refused by the user.
// Only its green button confirms; closing it answers nothing.
import { useEffect, useRef, type ReactNode } from 'react';
import { AudioIcon, FileIcon, ImageIcon, VideoIcon } from '../../components/Icons';
import type { CrmDeliveryPreview } from '../../lib/crm';

function kindIcon(kind: string): ReactNode {
  switch (kind) {
    case 'image':
      return <ImageIcon size={16} />;
    case 'video':
      return <VideoIcon size={16} />;
    case 'audio':
      return <AudioIcon size={16} />;
    default:
      return <FileIcon size={16} />;
  }
}

const plural = (n: number) => (n === 1 ? '' : 's');

export function DeliveryDialog({ preview, busy, error, onConfirm, onReject, onDismiss }: {
  preview: CrmDeliveryPreview;
  busy: boolean;
  error: string;
  onConfirm: () => void;
  onReject: () => void;
  onDismiss: () => void;
}) {
  const { tenant, instance, total, items } = preview;
  const ref = useRef<HTMLDivElement>(null);
  // Focus moves into the dialog (not onto a button, so Enter confirms nothing) and Escape reaches it.
  useEffect(() => ref.current?.focus(), []);
  const origin = [tenant.name, instance.name, ...(instance.phone !== undefined ? [instance.phone] : [])].join(' · ');
  return (
    <div className="overlay" onKeyDown={(e) => e.key === 'Escape' && onDismiss()}>
      <div className="dialog crm-confirm" role="alertdialog" aria-modal="true" aria-labelledby="crm-confirm-title" tabIndex={-1} ref={ref}>
        <div className="crm-kicker">Autorização humana obrigatória</div>
        <h3 id="crm-confirm-title">
          Confirmar envio de {total} {total === 1 ? 'mensagem' : 'mensagens'}
        </h3>
        <p className="muted" style={{ margin: 0 }} data-testid="crm-confirm-origin">
          {origin}
        </p>
        <p style={{ margin: 0 }}>
          A confirmação autoriza a fila completa. Os envios serão feitos um por vez, com espera aleatória de 30 a 90 segundos
          entre destinatários.
        </p>
        {items.length === 0 ? (
          <p className="muted">Nenhuma mensagem pendente nesta entrega.</p>
        ) : (
          <ul className="crm-items" aria-label="Mensagens da entrega">
            {items.map((item, i) => (
              <li key={i} data-kind={item.kind}>
                <span className="crm-item-icon">{kindIcon(item.kind)}</span>
                <span className="crm-item-body">
                  <span className="crm-item-to">
                    {item.recipientName || 'Destinatário'} · {item.recipient}
                  </span>
                  <span className="muted crm-item-text">{item.preview || `Mídia: ${item.kind}`}</span>
                </span>
              </li>
            ))}
          </ul>
        )}
        <p className="muted" style={{ margin: 0 }}>
          Fechar a janela não confirma nada. Somente o botão verde solicita a confirmação ao CRM; falha ou timeout resulta em
          zero novos envios.
        </p>
        {error && (
          <div className="error-text" role="alert">
            {error}
          </div>
        )}
        <div className="dialog-actions">
          <button type="button" className="btn secondary" disabled={busy} onClick={onReject}>
            Recusar envio
          </button>
          <button type="button" className="btn" disabled={busy || items.length === 0} onClick={onConfirm}>
            Confirmar e iniciar {items.length} envio{plural(items.length)}
          </button>
        </div>
      </div>
    </div>
  );
}
