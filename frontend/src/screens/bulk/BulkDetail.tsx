// One campaign: progress, configuration and every recipient's result with its reason.
import { useCallback, useEffect, useRef, useState } from 'react';
import { BackHeader } from '../../components/BackHeader';
import { Notice } from '../../components/Notice';
import { bulk, errorText, logFailure, onBridgeReconnect } from '../../lib/backend';
import { applyProgress, detailActions, isProgress, percent, type JobAction } from '../../lib/bulk';
import { useEvent } from '../../lib/hooks';
import type { BulkJob, BulkProgress } from '../../lib/types';
import { ACTION_LABELS, ActionButtons, JobStatusBadge, ProgressBar, ResultIcon, runJobAction } from './JobParts';

const hour = (h: number) => `${String(h).padStart(2, '0')}:00`;

export function BulkDetail({ id, onBack }: { id: string; onBack: () => void }) {
  const [job, setJob] = useState<BulkJob | null>(null);
  const [currentPhone, setCurrentPhone] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // One load at a time; progress that arrives meanwhile asks for one more afterwards.
  const loading = useRef(false);
  const again = useRef(false);
  const alive = useRef(true);
  // The latest progress and when it came, so an answer read before it does not undo it.
  const lastProgress = useRef<{ p: BulkProgress; at: number } | null>(null);
  const ticks = useRef(0);

  const load = useCallback(() => {
    if (loading.current) {
      again.current = true;
      return;
    }
    loading.current = true;
    const startedAt = ++ticks.current;
    bulk<BulkJob>('GetJobWithResults', id)
      .then(
        (j) => {
          if (!alive.current || !j) return;
          const last = lastProgress.current;
          setJob(last && last.at > startedAt ? applyProgress(j, last.p) : j);
        },
        (err) => logFailure('load job', err),
      )
      .finally(() => {
        loading.current = false;
        if (again.current && alive.current) {
          again.current = false;
          load();
        }
      });
  }, [id]);

  useEffect(() => {
    alive.current = true;
    load();
    return () => {
      alive.current = false;
    };
  }, [load]);
  useEffect(() => onBridgeReconnect(load), [load]);

  useEvent<BulkProgress>('wa:bulk-progress', (p) => {
    if (!isProgress(p) || p.job_id !== id) return;
    lastProgress.current = { p, at: ++ticks.current };
    setJob((j) => (j ? applyProgress(j, p) : j));
    setCurrentPhone(p.status === 'running' ? (p.current_phone ?? '') : '');
    // The recipients' rows change with every step: read them again.
    load();
  });

  async function act(action: JobAction) {
    setBusy(true);
    setError('');
    try {
      await runJobAction(action, id);
    } catch (err) {
      logFailure(`${action} job`, err);
      setError(`${ACTION_LABELS[action]}: ${errorText(err)}`);
    } finally {
      setBusy(false);
      load();
    }
  }

  const cfg = job?.config;
  const recipients = job?.recipients ?? [];
  return (
    <div className="side-panel">
      <BackHeader title="Detalhes do envio" onBack={onBack}>
        {job && <ActionButtons actions={detailActions(job.status)} busy={busy} onAction={act} />}
      </BackHeader>
      {error && <Notice text={error} error onDismiss={() => setError('')} />}
      {!job ? (
        <div className="center" style={{ height: 'auto', padding: 32 }}>
          <span className="spinner" />
        </div>
      ) : (
        <div className="scroll job-detail" data-testid="job-detail">
          <div className="section">
            <div className="job-progress-line">
              <JobStatusBadge status={job.status} />
              <span data-testid="job-progress">
                Progresso: {job.current_index}/{job.total} ({percent(job.current_index, job.total)}%)
              </span>
            </div>
            <ProgressBar index={job.current_index} total={job.total} label="Progresso" />
            {currentPhone && <span className="muted">Enviando para +{currentPhone}</span>}
            <div className="job-counters">
              <div><strong data-testid="count-sent">{job.sent_count}</strong><span>Enviados</span></div>
              <div><strong data-testid="count-failed">{job.failed_count}</strong><span>Falhas</span></div>
              <div><strong data-testid="count-skipped">{job.skipped_count}</strong><span>Pulados</span></div>
            </div>
          </div>
          <div className="section">
            <span className="label">Template:</span>
            <div className="template-box">{job.template}</div>
          </div>
          <div className="section meta">
            <span>Status: {job.status}</span>
            {cfg && (
              <>
                <span>Delay: {cfg.delay_base}+{cfg.delay_jitter}s</span>
                <span>Limite diário: {cfg.daily_limit}</span>
                <span>Janela: {hour(cfg.window_start)}–{hour(cfg.window_end)}</span>
                <span>Typing: {cfg.typing_sim ? 'Sim' : 'Não'}</span>
                {cfg.dry_run && <strong className="dry-run">MODO TESTE</strong>}
              </>
            )}
            {job.error && <span className="error-text" data-testid="job-error">{job.error}</span>}
          </div>
          <div className="section">
            <span className="label">Destinatários ({recipients.length})</span>
            <ul className="plain-list result-list">
              {recipients.map((r) => (
                <li key={r.id} data-testid={`result-${r.id}`} title={r.error || undefined}>
                  <ResultIcon status={r.status} />
                  <span className="grow">
                    <span className="phone">+{r.phone}</span>
                    <span className="muted message">{r.message}</span>
                    {r.error && <span className="error-text reason">{r.error}</span>}
                  </span>
                  <span className="muted status">{r.status}</span>
                </li>
              ))}
            </ul>
          </div>
        </div>
      )}
    </div>
  );
}
