import { useCallback, useEffect, useState } from 'react';
import { BackHeader } from '../components/BackHeader';
import { LogoutIcon } from '../components/Icons';
import { logFailure, wa } from '../lib/backend';
import { digitsOnly, phoneDisplay } from '../lib/format';
import type { PrivacyKey, PrivacySettings } from '../lib/types';
import { TextField } from '../components/TextField';

export const privacyRows: { key: PrivacyKey; label: string }[] = [
  { key: 'last_seen', label: 'Visto por último' },
  { key: 'profile_pic', label: 'Foto de perfil' },
  { key: 'status', label: 'Status' },
  { key: 'read_receipt', label: 'Confirmação de leitura' },
  { key: 'online', label: 'Online' },
];

export const privacyChoices: { value: string; label: string }[] = [
  { value: 'all', label: 'Todos' },
  { value: 'contacts', label: 'Meus contatos' },
  { value: 'contact_blacklist', label: 'Contatos exceto...' },
  { value: 'none', label: 'Ninguém' },
];

export function PrivacyTab() {
  const [settings, setSettings] = useState<PrivacySettings>({});
  const [busy, setBusy] = useState<PrivacyKey | null>(null);

  useEffect(() => {
    let live = true;
    wa<PrivacySettings>('GetPrivacySettings').then(
      (s) => live && setSettings(s ?? {}),
      (err) => logFailure('load privacy settings', err),
    );
    return () => {
      live = false;
    };
  }, []);

  async function choose(key: PrivacyKey, value: string) {
    setBusy(key);
    try {
      await wa('SetPrivacySetting', key, value);
      setSettings((s) => ({ ...s, [key]: value }));
    } catch (err) {
      logFailure('set privacy setting', err);
    } finally {
      setBusy(null);
    }
  }

  return (
    <div>
      <h3 className="muted" style={{ fontSize: 14, fontWeight: 500, padding: '16px 24px 4px', margin: 0 }}>
        Quem pode ver minhas informações pessoais
      </h3>
      {privacyRows.map((row) => {
        const current = settings[row.key] || 'all';
        return (
          <div className="privacy-row" key={row.key} role="radiogroup" aria-label={row.label}>
            <span>{row.label}</span>
            <div className="choices">
              {privacyChoices.map((c) => (
                <button
                  key={c.value}
                  role="radio"
                  aria-checked={current === c.value}
                  className={'chip' + (current === c.value ? ' selected' : '')}
                  disabled={busy === row.key}
                  onClick={() => choose(row.key, c.value)}
                >
                  {c.label}
                </button>
              ))}
              {busy === row.key && <span className="spinner small" />}
            </div>
          </div>
        );
      })}
    </div>
  );
}

export function BlockedTab() {
  const [list, setList] = useState<string[]>([]);
  const [number, setNumber] = useState('');
  const [error, setError] = useState('');

  const reload = useCallback(() => {
    wa<string[]>('GetBlocklist').then((l) => setList(l ?? []), (err) => logFailure('load blocklist', err));
  }, []);
  useEffect(reload, [reload]);

  async function block() {
    const digits = digitsOnly(number);
    if (digits.length < 8) {
      setError('Número inválido');
      return;
    }
    setError('');
    try {
      await wa('BlockContact', digits);
      setNumber('');
      reload();
    } catch (err) {
      logFailure('block contact', err);
      setError('Erro ao bloquear');
    }
  }

  async function unblock(jid: string) {
    try {
      await wa('UnblockContact', jid);
    } catch (err) {
      logFailure('unblock contact', err);
    }
    reload();
  }

  return (
    <div>
      <div className="section" style={{ flexDirection: 'row' }}>
        <TextField
          type="tel"
          placeholder="Número para bloquear"
          label="Número para bloquear"
          value={number}
          onChange={setNumber}
          onSubmit={block}
        />
        <button className="btn" onClick={block}>
          Bloquear
        </button>
      </div>
      {error && (
        <div className="error-text" role="alert" style={{ padding: '0 24px' }}>
          {error}
        </div>
      )}
      {list.length === 0 ? (
        <div className="empty-note">Nenhum contato bloqueado</div>
      ) : (
        <>
          <div className="muted" style={{ padding: '8px 24px' }}>
            {list.length} contato(s) bloqueado(s)
          </div>
          {list.map((jid) => (
            <div className="list-row" key={jid}>
              <span className="grow">{phoneDisplay(jid) || jid.split('@')[0]}</span>
              <button className="btn secondary" onClick={() => unblock(jid)}>
                Desbloquear
              </button>
            </div>
          ))}
        </>
      )}
    </div>
  );
}

export function SettingsPanel({ onBack }: { onBack: () => void }) {
  const [tab, setTab] = useState<'privacy' | 'blocked'>('privacy');
  const [loggingOut, setLoggingOut] = useState(false);

  async function logout() {
    if (!window.confirm('Tem certeza que deseja desconectar? Você precisará escanear o QR Code novamente.')) return;
    setLoggingOut(true);
    try {
      await wa('Logout');
    } catch (err) {
      logFailure('log out', err);
    } finally {
      setLoggingOut(false);
    }
  }

  return (
    <div className="side-panel">
      <BackHeader title="Configurações" onBack={onBack}>
        <button className="btn secondary" title="Desconectar sessão" onClick={logout} disabled={loggingOut}>
          {loggingOut ? <span className="spinner small" /> : <LogoutIcon size={16} />} Sair
        </button>
      </BackHeader>
      <div className="tabs" role="tablist">
        <button role="tab" aria-selected={tab === 'privacy'} className={tab === 'privacy' ? 'selected' : ''} onClick={() => setTab('privacy')}>
          Privacidade
        </button>
        <button role="tab" aria-selected={tab === 'blocked'} className={tab === 'blocked' ? 'selected' : ''} onClick={() => setTab('blocked')}>
          Bloqueados
        </button>
      </div>
      <div className="scroll">{tab === 'privacy' ? <PrivacyTab /> : <BlockedTab />}</div>
    </div>
  );
}
