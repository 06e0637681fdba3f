import { useState } from 'react';
import { errorText, manager } from '../lib/backend';
import type { InstanceInfo } from '../lib/types';
import { CloseIcon } from './Icons';
import { TextField } from './TextField';

export function DeleteInstanceDialog({ info, onClose }: { info: InstanceInfo; onClose: () => void }) {
  const [typed, setTyped] = useState('');
  const [force, setForce] = useState(false);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState('');
  // Exact match on purpose: a name that differs only in case is a different instance.
  const canDelete = typed.trim() === info.name && !running;

  async function remove() {
    if (!canDelete) return;
    setRunning(true);
    setError('');
    try {
      await manager('Delete', info.name, typed.trim(), force);
      onClose();
    } catch (err) {
      setError(errorText(err));
      setRunning(false);
    }
  }

  return (
    <div className="overlay" onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="delete-instance-title">
        <div className="dialog-head">
          <h3 id="delete-instance-title">
            Excluir instância <strong>{info.name}</strong>
          </h3>
          <button className="icon-btn" aria-label="Fechar" onClick={onClose}>
            <CloseIcon />
          </button>
        </div>
        <p style={{ margin: 0 }}>
          Esta ação é <strong>permanente</strong> e remove:
        </p>
        <ul>
          <li>
            a instância vinculada no Quil CRM{info.crmInstanceName ? ` (${info.crmInstanceName})` : ''} e o vínculo deste dispositivo;
          </li>
          <li>todas as conversas, mensagens, contatos e mídias locais deste perfil;</li>
          <li>a sessão do WhatsApp (o aparelho é desvinculado).</li>
        </ul>
        <p className="muted" style={{ margin: 0 }}>
          O histórico central do CRM é preservado conforme a política de retenção do Quil CRM.
        </p>
        <label htmlFor="delete-confirm-name" style={{ display: 'block' }}>
          Digite <strong>{info.name}</strong> para confirmar
        </label>
        <TextField id="delete-confirm-name" placeholder={info.name} autoFocus value={typed} onChange={setTyped} onSubmit={remove} />
        <label className="check">
          <input type="checkbox" checked={force} onChange={(e) => setForce(e.target.checked)} />
          <span>
            Forçar exclusão local mesmo se o CRM estiver inacessível{' '}
            <span className="muted">(a instância no CRM precisará ser removida manualmente)</span>
          </span>
        </label>
        {error && <div className="error-text" role="alert">{error}</div>}
        <div className="dialog-actions">
          <button className="btn secondary" onClick={onClose}>
            Cancelar
          </button>
          <button className="btn danger" disabled={!canDelete} onClick={remove}>
            Excluir permanentemente
          </button>
        </div>
      </div>
    </div>
  );
}
