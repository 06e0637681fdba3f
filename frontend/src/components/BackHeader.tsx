import type { ReactNode } from 'react';
import { BackIcon } from './Icons';

/** The header of a side view: back button, title, and any actions after it. */
export function BackHeader({ title, onBack, children }: { title: string; onBack: () => void; children?: ReactNode }) {
  return (
    <div className="panel-header">
      <button className="icon-btn" aria-label="Voltar" title="Voltar" onClick={onBack}>
        <BackIcon />
      </button>
      <h2>{title}</h2>
      {children}
    </div>
  );
}
