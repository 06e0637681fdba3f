// The CRM card (compact in the sidebar header, full in the welcome panel) and the queue panel.
// Props only: CrmScope binds them to the page's CRM state.
import { LogoutIcon, PauseIcon, PlayIcon } from '../../components/Icons';
import { isLinked, type CrmPageStatus, type CrmQueue, type CrmView } from '../../lib/crm';

const STATUS_LABELS: Record<CrmPageStatus, string> = {
  whatsapp_required: 'WhatsApp desconectado',
  disconnected: 'Desconectado',
  connecting: 'Conectando',
  connected: 'Conectado',
  paused: 'Pausado',
  revoked: 'Acesso revogado',
  error: 'Erro',
};

function dotColour(status: CrmPageStatus): 'green' | 'amber' | 'grey' {
  if (status === 'connected') return 'green';
  if (status === 'paused') return 'amber';
  return 'grey';
}

export function CrmCompactCard({ view, onEnroll }: { view: CrmView; onEnroll: () => void }) {
  const linked = isLinked(view.status);
  const waiting = view.queue.waiting;
  return (
    <button
      type="button"
      className="crm-compact"
      data-testid="crm-compact"
      data-status={view.status}
      aria-label={linked ? 'Quil CRM conectado' : 'Conectar ao Quil CRM'}
      onClick={linked ? undefined : onEnroll}
    >
      <span className="crm-compact-text">
        <span>Quil CRM</span>
        <span className="muted">{linked ? (view.instance?.name ?? '') : 'Não conectado'}</span>
      </span>
      {waiting > 0 && (
        <span className="crm-count" data-testid="crm-waiting-badge">
          {waiting}
        </span>
      )}
    </button>
  );
}

export function CrmCard({ view, busy, error, onEnroll, onPause, onResume, onDisconnect }: {
  view: CrmView;
  busy: boolean;
  /** The last action's error, shown here when no dialog shows it. */
  error: string;
  onEnroll: () => void;
  onPause: () => void;
  onResume: () => void;
  onDisconnect: () => void;
}) {
  const linked = isLinked(view.status);
  const colour = dotColour(view.status);
  return (
    <section className="crm-card" data-testid="crm-card" data-status={view.status}>
      <div className="crm-kicker">Canal operacional</div>
      <div className="crm-title-row">
        <span
          className={`crm-dot ${colour}`}
          data-testid="crm-status-dot"
          data-colour={colour}
          role="img"
          aria-label={STATUS_LABELS[view.status]}
          title={STATUS_LABELS[view.status]}
        />
        <h2>Quil CRM</h2>
      </div>
      {linked ? (
        <p className="crm-link-names">
          {view.tenant?.name ?? ''} · {view.instance?.name ?? ''}
        </p>
      ) : (
        <p className="muted">Receba filas do CRM com confirmação obrigatória antes de cada envio.</p>
      )}
      {linked && view.instance?.phone && <p className="muted crm-phone">{view.instance.phone}</p>}
      {view.error && <p className="muted crm-state-error">{view.error}</p>}
      {error && (
        <div className="error-text" role="alert">
          {error}
        </div>
      )}
      <div className="crm-actions">
        {linked ? (
          <>
            {view.status === 'paused' ? (
              <button type="button" className="btn secondary" disabled={busy} onClick={onResume}>
                <PlayIcon size={14} /> Retomar
              </button>
            ) : (
              <button type="button" className="btn secondary" disabled={busy} onClick={onPause}>
                <PauseIcon size={14} /> Pausar
              </button>
            )}
            <button type="button" className="btn secondary" disabled={busy} onClick={onDisconnect}>
              <LogoutIcon size={14} /> Desconectar
            </button>
          </>
        ) : (
          <button type="button" className="btn" onClick={onEnroll}>
            Conectar ao Quil CRM
          </button>
        )}
      </div>
    </section>
  );
}

const COUNTERS: { key: keyof CrmQueue; label: string; note?: string }[] = [
  { key: 'waiting', label: 'Aguardando' },
  { key: 'confirmed', label: 'Confirmados' },
  { key: 'sending', label: 'Enviando' },
  { key: 'sent', label: 'Enviados', note: '(confirmados)' },
  { key: 'failed', label: 'Falhas' },
];

export function CrmQueuePanel({ queue, busy, onReview }: { queue: CrmQueue; busy: boolean; onReview: () => void }) {
  return (
    <section className="crm-queue" aria-label="Fila Quil CRM">
      <div className="crm-kicker">Fila local durável</div>
      <div className="crm-title-row">
        <h2>Envios do CRM</h2>
        {queue.sending > 0 && <span className="spinner small" role="status" aria-label="Envio em andamento" />}
      </div>
      <dl className="crm-counters">
        {COUNTERS.map((c) => (
          <div key={c.key} data-testid={`crm-count-${c.key}`}>
            <dt>
              {c.label}
              {c.note && <span className="muted"> {c.note}</span>}
            </dt>
            <dd>{queue[c.key]}</dd>
          </div>
        ))}
      </dl>
      {queue.waiting > 0 && (
        <button type="button" className="btn" disabled={busy} onClick={onReview}>
          Revisar antes de enviar
        </button>
      )}
    </section>
  );
}
