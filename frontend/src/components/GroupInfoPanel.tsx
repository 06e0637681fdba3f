import { useCallback, useEffect, useState } from 'react';
import { logFailure, wa } from '../lib/backend';
import { digitsOnly, initials } from '../lib/format';
import type { GroupInfo, GroupParticipant } from '../lib/types';
import { CheckIcon, CloseIcon, CrownIcon, PencilIcon } from './Icons';
import { TextField } from './TextField';

export function GroupInfoPanel({ jid, onClose }: { jid: string; onClose: () => void }) {
  const [info, setInfo] = useState<GroupInfo | null>(null);
  const [editingName, setEditingName] = useState(false);
  const [nameDraft, setNameDraft] = useState('');
  const [editingDesc, setEditingDesc] = useState(false);
  const [descDraft, setDescDraft] = useState('');
  const [adding, setAdding] = useState(false);
  const [number, setNumber] = useState('');

  const reload = useCallback(() => {
    wa<GroupInfo>('GetGroupInfo', jid).then(setInfo, (err) => logFailure('load group info', err));
  }, [jid]);
  useEffect(reload, [reload]);

  async function act(what: string, method: string, ...args: unknown[]) {
    try {
      await wa(method, ...args);
    } catch (err) {
      logFailure(what, err);
    }
    reload();
  }

  async function saveName() {
    const name = nameDraft.trim();
    if (name && name !== info?.name) await act('update group subject', 'UpdateGroupSubject', jid, name);
    setEditingName(false);
  }

  async function saveDescription() {
    if (descDraft !== (info?.description ?? '')) await act('update group description', 'UpdateGroupDescription', jid, descDraft);
    setEditingDesc(false);
  }

  async function addParticipant() {
    const digits = digitsOnly(number);
    if (digits.length < 8) return;
    setNumber('');
    setAdding(false);
    await act('add group participant', 'AddGroupParticipants', jid, [digits]);
  }

  const admin = !!info?.is_admin;
  const participants: GroupParticipant[] = info?.participants ?? [];
  const count = info?.participant_count ?? participants.length;

  return (
    <aside className="side-panel info-panel" aria-label="Info do grupo">
      <div className="panel-header">
        <button className="icon-btn" aria-label="Fechar" onClick={onClose}>
          <CloseIcon />
        </button>
        <h2>Info do grupo</h2>
      </div>
      {!info ? (
        <div className="center">
          <span className="spinner" />
        </div>
      ) : (
        <div className="scroll">
          <div className="section" style={{ alignItems: 'center' }}>
            <span className="avatar" style={{ width: 120, height: 120, fontSize: 40 }}>{initials(info.name) || '?'}</span>
            {editingName ? (
              <div style={{ display: 'flex', gap: 6, width: '100%' }}>
                <TextField autoFocus label="Nome do grupo" value={nameDraft} onChange={setNameDraft} onSubmit={saveName} />
                <button className="icon-btn" aria-label="Salvar nome" onClick={saveName}>
                  <CheckIcon />
                </button>
              </div>
            ) : (
              <div style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
                <span style={{ fontSize: 20 }}>{info.name}</span>
                {admin && (
                  <button
                    className="icon-btn"
                    aria-label="Editar nome do grupo"
                    onClick={() => {
                      setNameDraft(info.name);
                      setEditingName(true);
                    }}
                  >
                    <PencilIcon size={16} />
                  </button>
                )}
              </div>
            )}
            <span className="muted">Grupo · {count} participantes</span>
          </div>
          <div className="section">
            <span className="label">Descrição</span>
            {editingDesc ? (
              <>
                <textarea className="text-input" rows={3} aria-label="Descrição" value={descDraft} onChange={(e) => setDescDraft(e.target.value)} />
                <div className="dialog-actions">
                  <button className="btn secondary" onClick={() => setEditingDesc(false)}>Cancelar</button>
                  <button className="btn" onClick={saveDescription}>Salvar</button>
                </div>
              </>
            ) : (
              <div style={{ display: 'flex', alignItems: 'flex-start', gap: 6 }}>
                <span style={{ flex: 1, whiteSpace: 'pre-wrap' }} className={info.description ? '' : 'muted'}>
                  {info.description || 'Sem descrição'}
                </span>
                {admin && (
                  <button
                    className="icon-btn"
                    aria-label="Editar descrição"
                    onClick={() => {
                      setDescDraft(info.description ?? '');
                      setEditingDesc(true);
                    }}
                  >
                    <PencilIcon size={16} />
                  </button>
                )}
              </div>
            )}
          </div>
          <div className="section">
            <div style={{ display: 'flex', alignItems: 'center' }}>
              <span className="muted" style={{ flex: 1 }}>{count} participantes</span>
              {admin && (
                <button className="btn secondary" onClick={() => setAdding((v) => !v)}>Adicionar participante</button>
              )}
            </div>
            {adding && (
              <div style={{ display: 'flex', gap: 6 }}>
                <TextField
                  type="tel"
                  autoFocus
                  placeholder="Número do contato"
                  label="Número do contato"
                  value={number}
                  onChange={setNumber}
                  onSubmit={addParticipant}
                />
                <button className="btn" onClick={addParticipant}>Adicionar</button>
              </div>
            )}
          </div>
          {participants.map((p) => (
            <div className="list-row" key={p.jid}>
              <span className="avatar" style={{ width: 40, height: 40, fontSize: 15 }}>{initials(p.name || p.phone) || '?'}</span>
              <div className="grow">
                <div style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
                  <span>{p.name || p.phone}</span>
                  {p.is_super_admin ? (
                    <span title="Criador do grupo" aria-label="Criador do grupo" style={{ color: '#f2c94c' }}>
                      <CrownIcon size={14} />
                    </span>
                  ) : (
                    p.is_admin && <span className="chip selected" style={{ padding: '1px 8px', fontSize: 11 }}>Admin</span>
                  )}
                </div>
                <div className="muted" style={{ fontSize: 12 }}>+{p.phone}</div>
                {admin && !p.is_super_admin && (
                  <div style={{ display: 'flex', gap: 10, marginTop: 4, fontSize: 12 }}>
                    <button
                      style={{ color: 'var(--accent)' }}
                      onClick={() =>
                        p.is_admin
                          ? act('demote participant', 'DemoteGroupParticipants', jid, [p.jid])
                          : act('promote participant', 'PromoteGroupParticipants', jid, [p.jid])
                      }
                    >
                      {p.is_admin ? 'Remover admin' : 'Promover a admin'}
                    </button>
                    <button style={{ color: 'var(--danger)' }} onClick={() => act('remove participant', 'RemoveGroupParticipants', jid, [p.jid])}>
                      Remover
                    </button>
                  </div>
                )}
              </div>
            </div>
          ))}
          <div className="section">
            <button className="btn secondary" style={{ color: 'var(--danger)' }}>Sair do grupo</button>
          </div>
        </div>
      )}
    </aside>
  );
}
