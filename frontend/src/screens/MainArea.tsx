import { useCallback, useEffect, useRef, useState } from 'react';
import { Logo } from '../components/Icons';
import { onBridgeReconnect, wa } from '../lib/backend';
import { useEvent } from '../lib/hooks';
import type { ConnectionStatus } from '../lib/types';
import { MainScreen } from './MainScreen';
import { PairingScreen } from './PairingScreen';

/** Connection status of the active instance; null until the first answer. */
export function useConnectionStatus(): ConnectionStatus | null {
  const [status, setStatus] = useState<ConnectionStatus | null>(null);
  const seq = useRef(0);
  const refresh = useCallback(() => {
    const mine = ++seq.current;
    wa<ConnectionStatus>('GetConnectionStatus').then(
      (s) => {
        // An older answer must not overwrite a newer one.
        if (mine === seq.current) setStatus(s ?? { status: 'disconnected' });
      },
      (err) => console.error('Failed to get connection status:', err),
    );
  }, []);
  useEffect(refresh, [refresh]);
  useEffect(() => onBridgeReconnect(refresh), [refresh]);
  useEvent('wa:connected', refresh);
  useEvent('wa:disconnected', refresh);
  useEvent('wa:logged-out', refresh);
  return status;
}

export function LoadingScreen() {
  return (
    <div className="center loading-screen">
      <Logo size={72} />
      <div className="muted">Carregando...</div>
    </div>
  );
}

export function MainArea() {
  const status = useConnectionStatus();
  if (!status) return <LoadingScreen />;
  if (status.status !== 'connected') return <PairingScreen />;
  return <MainScreen status={status} />;
}
