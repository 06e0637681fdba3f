import { useEffect, useState } from 'react';
import { BackHeader } from '../components/BackHeader';
import { CameraIcon, CheckIcon, CloseIcon, PencilIcon, PersonIcon } from '../components/Icons';
import { logFailure, wa } from '../lib/backend';
import { MAX_STATUS_MESSAGE_CHARS } from '../lib/composer';
import { initials } from '../lib/format';
import { openFileDialog } from '../lib/pickers';
import type { UserInfo } from '../lib/types';
import { TextField } from '../components/TextField';

export function ProfilePanel({ onBack }: { onBack: () => void }) {
  const [info, setInfo] = useState<UserInfo | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');

  useEffect(() => {
    let live = true;
    wa<UserInfo>('GetUserInfo')
      .then((u) => live && setInfo(u), (err) => logFailure('load user info', err))
      .finally(() => live && setLoaded(true));
    return () => {
      live = false;
    };
  }, []);

  async function changePhoto() {
    try {
      const path = await openFileDialog('Selecionar foto de perfil');
      if (path) await wa('SetProfilePhoto', path);
    } catch (err) {
      logFailure('set profile photo', err);
    }
  }

  const current = info?.status ?? '';
  async function saveStatus() {
    const text = draft.slice(0, MAX_STATUS_MESSAGE_CHARS);
    if (text !== current) {
      try {
        await wa('SetStatusMessage', text);
        setInfo((i) => (i ? { ...i, status: text } : { jid: '', name: '', phone: '', is_business: false, status: text }));
      } catch (err) {
        logFailure('set status message', err);
        return;
      }
    }
    setEditing(false);
  }

  return (
    <div className="side-panel">
      <BackHeader title="Perfil" onBack={onBack} />
      {!loaded ? (
        <div className="center">
          <span className="spinner" />
        </div>
      ) : (
        <div className="scroll">
          <div style={{ display: 'flex', justifyContent: 'center', padding: 28 }}>
            <div style={{ position: 'relative' }}>
              <span className="avatar" style={{ width: 200, height: 200, fontSize: 64 }}>
                {initials(info?.name) || <PersonIcon size={96} />}
              </span>
              <button
                className="icon-btn"
                style={{ position: 'absolute', right: 8, bottom: 8, background: 'var(--accent)', color: '#111b21', width: 44, height: 44 }}
                aria-label="Selecionar foto de perfil"
                title="Selecionar foto de perfil"
                onClick={changePhoto}
              >
                <CameraIcon />
              </button>
            </div>
          </div>
          <div className="section">
            <span className="label">Nome</span>
            <span>{info?.name || '-'}</span>
            <span className="muted" style={{ fontSize: 13 }}>
              Este não é seu nome de usuário. Este nome será visível para seus contatos.
            </span>
          </div>
          <div className="section">
            <span className="label">Recado</span>
            {editing ? (
              <div style={{ display: 'flex', gap: 6, alignItems: 'center' }}>
                <TextField
                  autoFocus
                  maxLength={MAX_STATUS_MESSAGE_CHARS}
                  value={draft}
                  label="Recado"
                  onChange={(text) => setDraft(text.slice(0, MAX_STATUS_MESSAGE_CHARS))}
                  onSubmit={saveStatus}
                />
                <button className="icon-btn" aria-label="Salvar" title="Salvar" onClick={saveStatus}>
                  <CheckIcon />
                </button>
                <button className="icon-btn" aria-label="Cancelar" title="Cancelar" onClick={() => setEditing(false)}>
                  <CloseIcon />
                </button>
              </div>
            ) : (
              <div style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
                <span style={{ flex: 1 }}>{current || 'Olá, estou usando Vyn Desktop!'}</span>
                <button
                  className="icon-btn"
                  aria-label="Editar recado"
                  title="Editar recado"
                  onClick={() => {
                    setDraft(current);
                    setEditing(true);
                  }}
                >
                  <PencilIcon size={18} />
                </button>
              </div>
            )}
          </div>
          <div className="section">
            <span className="label">Telefone</span>
            <span>{info?.phone ? '+' + info.phone : '-'}</span>
          </div>
        </div>
      )}
    </div>
  );
}
