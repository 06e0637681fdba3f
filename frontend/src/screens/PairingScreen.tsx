import QRCode from 'qrcode';
import { useCallback, useEffect, useRef, useState } from 'react';
import { RefreshIcon } from '../components/Icons';
import { errorText, manager, wa } from '../lib/backend';
import { useEvent } from '../lib/hooks';
import type { InstanceInfo } from '../lib/types';
import { useInstanceStore } from '../stores/instanceStore';

const CONNECTING_RESET_MS = 20_000;
const RETRY_DELAY_MS = 1_500;

/** The instance offered by the back button: connected first, then running, then any. */
export function backTarget(instances: InstanceInfo[], active: string): InstanceInfo | undefined {
  const others = instances.filter((i) => i.name !== active);
  return (
    others.find((i) => i.running && i.waStatus === 'connected') ?? others.find((i) => i.running) ?? others[0]
  );
}

function QrImage({ code }: { code: string }) {
  const [svg, setSvg] = useState('');
  useEffect(() => {
    let live = true;
    QRCode.toString(code, { type: 'svg', width: 240, margin: 2, color: { dark: '#111b21', light: '#ffffff' } }).then(
      (s) => live && setSvg(s),
      (err) => console.error('Failed to draw QR code:', err),
    );
    return () => {
      live = false;
    };
  }, [code]);
  // The markup comes from the QR library, which emits paths only.
  return <div data-testid="qr-code" style={{ width: 240, height: 240 }} dangerouslySetInnerHTML={{ __html: svg }} />;
}

const steps: [string, string][] = [
  ['Abra o WhatsApp no seu celular', 'Toque em ⋮ ou ⚙️ Configurações'],
  ['Selecione Aparelhos conectados', 'Toque em Conectar um aparelho'],
  ['Aponte seu celular para esta tela', 'Escaneie o QR Code para entrar'],
];

export function PairingScreen() {
  const { instances, active, single } = useInstanceStore();
  const [code, setCode] = useState('');
  const [connecting, setConnecting] = useState(false);
  const [connectSeq, setConnectSeq] = useState(0);
  const [error, setError] = useState('');
  const [connected, setConnected] = useState(false);
  const shownBefore = useRef(false);

  const connect = useCallback(() => {
    setConnecting(true);
    setConnectSeq((n) => n + 1);
    setError('');
    setCode('');
    wa('Connect').catch((err) => {
      setError(errorText(err));
      setConnecting(false);
    });
  }, []);

  useEvent<{ code?: string }>('wa:qr-code', (p) => {
    setCode(p?.code ?? '');
    setConnecting(false);
  });
  useEvent('wa:disconnected', () => {
    setCode('');
    setConnecting(false);
  });
  useEvent('wa:connected', () => setConnected(true));

  // A connect that never produced a code must not block the screen forever.
  useEffect(() => {
    if (!connecting) return;
    const t = setTimeout(() => setConnecting(false), CONNECTING_RESET_MS);
    return () => clearTimeout(t);
  }, [connecting, connectSeq]);

  const idle = !connecting && !code && !error;
  useEffect(() => {
    if (!idle) return;
    if (!shownBefore.current) {
      shownBefore.current = true;
      connect();
      return;
    }
    const t = setTimeout(connect, RETRY_DELAY_MS);
    return () => clearTimeout(t);
  }, [idle, connect]);

  const back = single ? undefined : backTarget(instances, active);

  return (
    <div className="pairing">
      {back && (
        <button
          className="btn back-float"
          onClick={() => manager('SetActive', back.name).catch((err) => console.error('Failed to switch instance:', err))}
        >
          Voltar para {back.name}
        </button>
      )}
      <div className="pairing-band" />
      <div className="pairing-card">
        <h1 style={{ margin: 0, fontWeight: 300 }}>Vyn Desktop</h1>
        <p className="muted" style={{ marginTop: 6 }}>Conecte sua conta do WhatsApp para continuar</p>
        <div className="pairing-body">
          <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 10 }}>
            <div className="qr-box">
              {connected ? (
                <span>Conectado! Carregando...</span>
              ) : code ? (
                <>
                  <QrImage code={code} />
                  <button className="icon-btn qr-refresh" title="Atualizar QR Code" aria-label="Atualizar QR Code" onClick={connect}>
                    <RefreshIcon size={16} />
                  </button>
                </>
              ) : error ? (
                <div style={{ display: 'flex', flexDirection: 'column', gap: 10, alignItems: 'center' }}>
                  <span role="alert">{error}</span>
                  <button className="btn" onClick={connect}>
                    Tentar novamente
                  </button>
                </div>
              ) : connecting ? (
                <div style={{ display: 'flex', flexDirection: 'column', gap: 10, alignItems: 'center' }}>
                  <span className="spinner" />
                  <span>Gerando QR Code...</span>
                </div>
              ) : (
                <span>Inicializando...</span>
              )}
            </div>
            <span className="muted" style={{ fontSize: 12, maxWidth: 264, textAlign: 'center' }}>
              O QR Code é atualizado automaticamente a cada 25 segundos
            </span>
          </div>
          <ol className="pairing-steps" style={{ listStyle: 'none', padding: 0, margin: 0 }}>
            {steps.map(([title, line], i) => (
              <li key={title} className="pairing-step">
                <span className="num">{i + 1}</span>
                <div>
                  <div>{title}</div>
                  <div className="muted">{line}</div>
                </div>
              </li>
            ))}
          </ol>
        </div>
      </div>
      <footer className="muted" style={{ textAlign: 'center', padding: 16, marginTop: 'auto' }}>
        Vyn Desktop
      </footer>
    </div>
  );
}
