// The page until the full screens arrive: the instances of this process and their state, kept
// current by "manager:instances".
import { useEffect, useState } from 'react';
import { call, onReconnect, subscribe } from './api';
import type { InstanceInfo } from './lib/types';

export function App() {
  const [instances, setInstances] = useState<InstanceInfo[] | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    const load = () =>
      call('manager.Service.List', [])
        .then((list) => {
          setInstances((list as InstanceInfo[] | null) ?? []);
          setError('');
        })
        .catch((err: unknown) => setError(err instanceof Error ? err.message : String(err)));
    const offList = subscribe('manager:instances', (data) => {
      if (Array.isArray(data)) setInstances(data as InstanceInfo[]);
    });
    const offReconnect = onReconnect(load);
    load();
    return () => {
      offList();
      offReconnect();
    };
  }, []);

  return (
    <main className="shell">
      <h1>Vyn Desktop</h1>
      <h2>Instâncias</h2>
      {error && <p className="error" role="alert">{error}</p>}
      {instances === null && !error && <p>Carregando…</p>}
      {instances !== null && (
        <ul className="instances" aria-label="Instâncias">
          {instances.map((i) => (
            <li key={i.name} className={i.active ? 'active' : undefined}>
              <span className="name">{i.name}</span>
              <span className="state">{i.running ? 'em execução' : 'parada'}</span>
              {i.waStatus && <span className="wa">WhatsApp: {i.waStatus}</span>}
              {i.active && <span className="badge">ativa</span>}
              {i.error && <span className="error">{i.error}</span>}
            </li>
          ))}
        </ul>
      )}
    </main>
  );
}
