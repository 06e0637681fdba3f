// The enrollment dialog: origin, pasted authorization code and device name. A new origin for a
// linked instance takes two presses; nothing is sent by pasting or by Enter alone.
import { useEffect, useRef, useState } from 'react';
import { InfoIcon, SettingsIcon } from '../../components/Icons';
import { DEFAULT_CRM_ORIGIN, planEnrollment } from '../../lib/crm';
import type { CrmPageState, CrmStore } from '../../stores/crmStore';

export const ORIGIN_CHANGE_WARNING =
  'Trocar o ambiente apaga somente o vínculo CRM local atual. O token antigo nunca será enviado ao novo host. ' +
  'Clique novamente para confirmar e use um código novo.';

export function EnrollDialog({ state, store, onClose }: { state: CrmPageState; store: CrmStore; onClose: () => void }) {
  const { view, busy, actionError } = state;
  const [origin, setOrigin] = useState(() => view.origin || DEFAULT_CRM_ORIGIN);
  const [code, setCode] = useState('');
  const [deviceName, setDeviceName] = useState('Este computador');
  // The next press counts as the confirmation of the origin change the warning announced.
  const [confirmed, setConfirmed] = useState(false);
  // The backend said the instance is linked (its "crm:confirmation-required"), even if the view lags.
  const [backendAsked, setBackendAsked] = useState(false);
  const seenRequests = useRef(state.originRequests);

  useEffect(() => {
    if (state.originRequests === seenRequests.current) return;
    seenRequests.current = state.originRequests;
    setBackendAsked(true);
    setConfirmed(true);
  }, [state.originRequests]);

  // A confirmation is for a change away from one origin; once the backend holds another, it is spent.
  const shownOrigin = useRef(view.origin);
  useEffect(() => {
    if (view.origin === shownOrigin.current) return;
    shownOrigin.current = view.origin;
    setConfirmed(false);
    setBackendAsked(false);
  }, [view.origin]);

  const awaitingConfirmation = confirmed && planEnrollment(origin, view, false, backendAsked).kind === 'warn';
  const disabled = busy || code.trim() === '' || deviceName.trim() === '';

  async function submit() {
    if (disabled) return;
    const step = planEnrollment(origin, view, confirmed, backendAsked);
    if (step.kind === 'warn') {
      setConfirmed(true);
      return;
    }
    try {
      await store.enroll(code, deviceName, origin, step.originCall);
    } catch {
      return; // the store shows the action error in this dialog
    }
    setCode('');
    onClose();
  }

  return (
    <div className="overlay" onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <form
        className="dialog crm-enroll"
        role="dialog"
        aria-modal="true"
        aria-labelledby="crm-enroll-title"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <div className="crm-kicker">Vínculo seguro</div>
        <h3 id="crm-enroll-title">Conectar ao Quil CRM</h3>
        <p className="muted" style={{ margin: 0 }}>
          Cole o código exibido na instância exata do CRM. Nada será enviado sem sua confirmação posterior.
        </p>
        <label>
          <span>
            <SettingsIcon size={14} /> Ambiente CRM
          </span>
          <input
            className="text-input"
            value={origin}
            onChange={(e) => {
              setOrigin(e.target.value);
              setConfirmed(false);
            }}
          />
        </label>
        <label>
          <span>
            <InfoIcon size={14} /> Código de autorização
          </span>
          <textarea
            className="text-input"
            rows={4}
            required
            autoFocus
            placeholder="Cole o código, JSON ou link seguro"
            value={code}
            onChange={(e) => setCode(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== 'Enter') return;
              e.preventDefault();
              if (e.ctrlKey || e.metaKey) void submit();
            }}
          />
        </label>
        <span className="muted crm-hint">Colar nunca envia automaticamente.</span>
        <label>
          <span>Nome deste dispositivo</span>
          <input className="text-input" required value={deviceName} onChange={(e) => setDeviceName(e.target.value)} />
        </label>
        {awaitingConfirmation && (
          <div className="crm-warning" role="status">
            {ORIGIN_CHANGE_WARNING}
          </div>
        )}
        {actionError && (
          <div className="error-text" role="alert">
            {actionError}
          </div>
        )}
        <div className="dialog-actions">
          <button type="button" className="btn secondary" onClick={onClose}>
            Cancelar
          </button>
          <button type="submit" className="btn" disabled={disabled}>
            {awaitingConfirmation ? 'Confirmar troca' : 'Conectar'}
          </button>
        </div>
      </form>
    </div>
  );
}
