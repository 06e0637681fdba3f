// The "Envios" view: the campaign list with live progress, the campaign detail and the new campaign form.
import { useCallback, useEffect, useRef, useState } from 'react';
import { BackHeader } from '../../components/BackHeader';
import { PlusIcon } from '../../components/Icons';
import { Notice } from '../../components/Notice';
import { bulk, errorText, logFailure, onBridgeReconnect } from '../../lib/backend';
import { applyProgress, isProgress, listActions, percent, templateSnippet, type JobAction } from '../../lib/bulk';
import { useEvent } from '../../lib/hooks';
import type { BulkJob, BulkProgress } from '../../lib/types';
import { BulkDetail } from './BulkDetail';
import { BulkForm } from './BulkForm';
import { ACTION_LABELS, ActionButtons, JobStatusBadge, ProgressBar, runJobAction } from './JobParts';

function JobRow({ job, busy, onOpen, onAction }: {
  job: BulkJob;
  busy: boolean;
  onOpen: () => void;
  onAction: (a: JobAction) => void;
}) {
  const showBar = job.status === 'running' || job.status === 'paused';
  return (
    <div className="job-row" data-testid={`job-${job.id}`}>
      <button type="button" className="job-open" onClick={onOpen} title="Ver detalhes">
        <span className="line">
          <JobStatusBadge status={job.status} />
          <span className="muted pct">{percent(job.current_index, job.total)}%</span>
        </span>
        <span className="template">{templateSnippet(job.template)}</span>
        <span className="line counts">
          <span>{job.sent_count}/{job.total} enviados</span>
          {job.failed_count > 0 && <span className="error-text">{job.failed_count} falhas</span>}
        </span>
        {showBar && <ProgressBar index={job.current_index} total={job.total} label="Progresso" />}
      </button>
      {listActions(job.status).length > 0 && (
        <div className="job-actions">
          <ActionButtons actions={listActions(job.status)} busy={busy} onAction={onAction} />
        </div>
      )}
    </div>
  );
}

export function BulkScreen({ onBack }: { onBack: () => void }) {
  const [jobs, setJobs] = useState<BulkJob[]>([]);
  const [loading, setLoading] = useState(true);
  const [openId, setOpenId] = useState<string | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [busyId, setBusyId] = useState<string | null>(null);
  const [error, setError] = useState('');
  const seq = useRef(0);

  const reload = useCallback(() => {
    const mine = ++seq.current;
    bulk<BulkJob[]>('ListJobs')
      .then(
        (list) => mine === seq.current && setJobs(list ?? []),
        (err) => logFailure('list jobs', err),
      )
      .finally(() => mine === seq.current && setLoading(false));
  }, []);
  useEffect(reload, [reload]);
  // Progress sent while the bridge was down is lost: read the jobs again.
  useEffect(() => onBridgeReconnect(reload), [reload]);

  useEvent<BulkProgress>('wa:bulk-progress', (p) => {
    if (isProgress(p)) setJobs((list) => list.map((j) => applyProgress(j, p)));
  });

  async function act(job: BulkJob, action: JobAction) {
    setBusyId(job.id);
    setError('');
    try {
      await runJobAction(action, job.id);
    } catch (err) {
      logFailure(`${action} job`, err);
      setError(`${ACTION_LABELS[action]}: ${errorText(err)}`);
    } finally {
      setBusyId(null);
      reload();
    }
  }

  if (openId !== null) {
    return (
      <BulkDetail
        key={openId}
        id={openId}
        onBack={() => {
          setOpenId(null);
          reload();
        }}
      />
    );
  }

  return (
    <div className="side-panel">
      <BackHeader title="Envio em massa" onBack={onBack}>
        <button className="icon-btn" title="Novo envio" aria-label="Novo envio" onClick={() => setFormOpen(true)}>
          <PlusIcon />
        </button>
      </BackHeader>
      {error && <Notice text={error} error onDismiss={() => setError('')} />}
      <div className="scroll" data-testid="jobs-list">
        {jobs.length === 0 ? (
          loading ? (
            <div className="center" style={{ height: 'auto', padding: 32 }}>
              <span className="spinner" />
            </div>
          ) : (
            <div className="empty-note">
              <p>Nenhum envio ainda</p>
              <button className="btn" onClick={() => setFormOpen(true)}>Criar envio</button>
            </div>
          )
        ) : (
          jobs.map((j) => (
            <JobRow key={j.id} job={j} busy={busyId === j.id} onOpen={() => setOpenId(j.id)} onAction={(a) => act(j, a)} />
          ))
        )}
      </div>
      {formOpen && (
        <BulkForm
          onClose={() => setFormOpen(false)}
          onCreated={() => {
            setFormOpen(false);
            reload();
          }}
        />
      )}
    </div>
  );
}
