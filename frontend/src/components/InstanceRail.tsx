import { useEffect, useState } from 'react';
import { errorText, manager, onBridgeReconnect, subscribeEvent } from '../lib/backend';
import { badgeText, shortLabel } from '../lib/format';
import type { InstanceInfo } from '../lib/types';
import { onEvent } from '../stores/events';
import { instanceStore, useInstanceStore } from '../stores/instanceStore';
import { DeleteInstanceDialog } from './DeleteInstanceDialog';
import { PlusIcon, StopIcon } from './Icons';
import { TextField } from './TextField';

export function instanceTooltip(info: InstanceInfo): string {
  let t = `${info.name} — WhatsApp ${info.waStatus || 'parado'}`;
  if (info.crmInstanceName) t += ` · CRM ${info.crmInstanceName}`;
  if (info.error) t += ` · ${info.error}`;
  return t;
}

export function statusDotColour(info: InstanceInfo): string {
  if (info.error) return '#ea4335';
  if (!info.running) return '#8696a0';
  return info.waStatus === 'connected' ? '#00a884' : '#f2c94c';
}

// Connection changes of any instance: the manager announces only its own changes, so the rail asks
// again for the list to keep the status dots true.
const CONNECTION_EVENTS = ['wa:connected', 'wa:disconnected', 'wa:logged-out'];

export function InstanceRail() {
  const state = useInstanceStore();
  const [listFailed, setListFailed] = useState(false);
  const [error, setError] = useState('');
  const [creating, setCreating] = useState(false);
  const [newName, setNewName] = useState('');
  const [deleting, setDeleting] = useState<InstanceInfo | null>(null);

  useEffect(() => {
    let live = true;
    // Lists come as answers and as events, and an answer can arrive after an event announced
    // later than its question: a list older than the one shown is dropped (an answer dates from
    // its question), or a stale answer would make the instance just left active again.
    let asked = 0;
    let shown = 0;
    const show = (seq: number, list: InstanceInfo[] | null | undefined) => {
      if (!live || seq < shown) return;
      shown = seq;
      instanceStore.setInstances(list ?? []);
    };
    const first = ++asked;
    Promise.all([manager<InstanceInfo[]>('List'), manager<boolean>('SingleMode')]).then(
      ([list, single]) => {
        if (!live) return;
        instanceStore.setSingle(!!single);
        show(first, list);
      },
      (err) => {
        console.error('Failed to load instances:', err);
        if (!live) return;
        setListFailed(true);
        instanceStore.setSingle(true);
      },
    );
    const off = onEvent<InstanceInfo[]>('manager:instances', (list) => show(++asked, list));
    const reload = () => {
      const seq = ++asked;
      manager<InstanceInfo[]>('List').then(
        (list) => show(seq, list),
        (err) => console.error('Failed to load instances:', err),
      );
    };
    // Lists announced while the bridge was down are lost; ask again.
    const offReconnect = onBridgeReconnect(reload);
    const offConnection = CONNECTION_EVENTS.map((event) => subscribeEvent(event, reload));
    return () => {
      live = false;
      off();
      offReconnect();
      offConnection.forEach((unsubscribe) => unsubscribe());
    };
  }, []);

  if (listFailed || state.single || (!state.loaded && state.instances.length === 0)) return null;

  async function activate(info: InstanceInfo) {
    setError('');
    try {
      if (!info.running) await manager('Start', info.name);
      await manager('SetActive', info.name);
      instanceStore.clearBadge(info.name);
    } catch (err) {
      setError(errorText(err));
    }
  }

  async function create() {
    const name = newName.trim();
    if (!name) return;
    try {
      await manager('Create', name);
      setCreating(false);
      setNewName('');
      setError('');
    } catch (err) {
      setError(errorText(err));
    }
  }

  return (
    <nav className="rail" data-testid="instance-rail">
      {state.instances.map((info) => {
        const count = state.badges[info.name] ?? 0;
        return (
          <button
            key={info.name}
            className={'rail-btn' + (info.name === state.active ? ' active' : '')}
            title={instanceTooltip(info)}
            aria-label={instanceTooltip(info)}
            data-testid={`instance-${info.name}`}
            onClick={() => activate(info)}
            onContextMenu={(e) => {
              e.preventDefault();
              setDeleting(info);
            }}
          >
            {info.running ? shortLabel(info.name) : <StopIcon size={18} />}
            <span className="status-dot" data-testid={`status-dot-${info.name}`} style={{ background: statusDotColour(info) }} />
            {count > 0 && (
              <span className="badge" data-testid={`badge-${info.name}`}>
                {badgeText(count)}
              </span>
            )}
          </button>
        );
      })}
      {creating ? (
        <TextField
          className="rail-input"
          autoFocus
          placeholder="chip-01"
          label="Nome da nova instância"
          value={newName}
          onChange={setNewName}
          onSubmit={create}
          onCancel={() => {
            setCreating(false);
            setNewName('');
            setError('');
          }}
        />
      ) : (
        <button className="rail-btn rail-add" title="Nova instância" aria-label="Nova instância" onClick={() => setCreating(true)}>
          <PlusIcon />
        </button>
      )}
      {error && <div className="rail-error" role="alert">{error}</div>}
      {deleting && <DeleteInstanceDialog info={deleting} onClose={() => setDeleting(null)} />}
    </nav>
  );
}
