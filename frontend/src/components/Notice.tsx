import { CloseIcon } from './Icons';

/** A dismissable line under a panel's header: an error (announced as an alert) or a note. */
export function Notice({ text, error, onDismiss }: { text: string; error?: boolean; onDismiss: () => void }) {
  return (
    <div className={'notice' + (error ? ' error-text' : '')} role={error ? 'alert' : 'status'}>
      <span className="grow">{text}</span>
      <button className="icon-btn" style={{ width: 24, height: 24 }} aria-label="Dispensar" onClick={onDismiss}>
        <CloseIcon size={14} />
      </button>
    </div>
  );
}
