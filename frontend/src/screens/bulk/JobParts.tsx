// Pieces shared by the campaign list and detail: status icons, the progress bar, the action buttons.
import type { ReactNode } from 'react';
import { CheckIcon, ClockIcon, CloseIcon, ErrorIcon, PauseIcon, SendIcon, StopIcon, TrashIcon, PlayIcon } from '../../components/Icons';
import { bulk } from '../../lib/backend';
import {
  JOB_STATUS_LABELS, jobStatus, percent, RESULT_STATUS_LABELS, resultStatus, type JobAction, type JobStatus, type ResultStatus,
} from '../../lib/bulk';

const WARN = '#e9a23b';
const OK = '#25d366';
const BAD = 'var(--danger)';

const jobIcons: Record<JobStatus, ReactNode> = {
  queued: <ClockIcon size={16} />,
  running: <SendIcon size={16} color="var(--accent)" />,
  paused: <PauseIcon size={16} color={WARN} />,
  completed: <CheckIcon size={16} color={OK} />,
  failed: <ErrorIcon size={16} color={BAD} />,
  cancelled: <StopIcon size={16} />,
};

/** The status icon and label of a campaign. */
export function JobStatusBadge({ status }: { status: string }) {
  const s = jobStatus(status);
  return (
    <span className={`job-status ${s}`} data-status={s}>
      {jobIcons[s]}
      <span>{JOB_STATUS_LABELS[s]}</span>
    </span>
  );
}

const resultIcons: Record<ResultStatus, ReactNode> = {
  pending: <ClockIcon size={16} />,
  sent: <CheckIcon size={16} color={OK} />,
  failed: <CloseIcon size={16} color={BAD} />,
  skipped: <ErrorIcon size={16} color={WARN} />,
};

/** A recipient's status icon, named by its label. */
export function ResultIcon({ status }: { status: string }) {
  const s = resultStatus(status);
  return (
    <span className="result-icon" role="img" aria-label={RESULT_STATUS_LABELS[s]} title={RESULT_STATUS_LABELS[s]}>
      {resultIcons[s]}
    </span>
  );
}

export function ProgressBar({ index, total, label }: { index: number; total: number; label: string }) {
  const pct = percent(index, total);
  return (
    <div className="progress-track" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
      <span style={{ width: `${pct}%` }} />
    </div>
  );
}

export const ACTION_LABELS: Record<JobAction, string> = {
  pause: 'Pausar',
  resume: 'Retomar',
  cancel: 'Cancelar',
  delete: 'Excluir',
};

const actionMethods: Record<JobAction, string> = {
  pause: 'PauseJob',
  resume: 'ResumeJob',
  cancel: 'CancelJob',
  delete: 'DeleteJob',
};

const actionIcons: Record<JobAction, ReactNode> = {
  pause: <PauseIcon size={14} />,
  resume: <PlayIcon size={14} />,
  cancel: <StopIcon size={14} />,
  delete: <TrashIcon size={14} />,
};

/** Calls the backend for one action on a job. */
export function runJobAction(action: JobAction, id: string): Promise<unknown> {
  return bulk(actionMethods[action], id);
}

export function ActionButtons({ actions, busy, onAction }: {
  actions: JobAction[];
  busy: boolean;
  onAction: (a: JobAction) => void;
}) {
  return (
    <>
      {actions.map((a) => (
        <button
          key={a}
          type="button"
          className={'chip job-action' + (a === 'cancel' || a === 'delete' ? ' danger' : '')}
          disabled={busy}
          onClick={(e) => {
            e.stopPropagation();
            onAction(a);
          }}
        >
          {actionIcons[a]} {ACTION_LABELS[a]}
        </button>
      ))}
    </>
  );
}
