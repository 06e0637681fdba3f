// Campaign rules of the page: the per-recipient text as the backend renders it, the recipients a
// form produces, the configuration it sends, and how jobs and results are shown.
import type { BulkConfig, BulkJob, BulkProgress, BulkRecipient, ManagedContact, PaginatedContacts } from './types';

// Two braces, one or more ASCII letters, digits or underscores, two braces (no `u` flag: \w stays ASCII).
const PLACEHOLDER = /\{\{(\w+)\}\}/g;

// The backend fills the Portuguese and the English name of the same value from either one.
const ALIASES: [string, string][] = [
  ['name', 'nome'],
  ['company', 'empresa'],
];

/** The fields with both names of each aliased pair present; a name already present is kept. */
export function withAliases(fields: Record<string, string>): Record<string, string> {
  const out = { ...fields };
  for (const [en, pt] of ALIASES) {
    const hasEn = Object.hasOwn(out, en);
    const hasPt = Object.hasOwn(out, pt);
    if (hasEn && !hasPt) out[pt] = out[en];
    else if (hasPt && !hasEn) out[en] = out[pt];
  }
  return out;
}

/** Replaces each placeholder by the field of exactly that name; one without a field stays as written. */
export function renderTemplate(template: string, fields: Record<string, string>): string {
  return template.replace(PLACEHOLDER, (whole, name: string) => (Object.hasOwn(fields, name) ? fields[name] : whole));
}

/** The text one recipient receives: a recipient without fields gets the template unchanged. */
export function recipientText(template: string, r: BulkRecipient): string {
  if (!r.fields || Object.keys(r.fields).length === 0) return template;
  return renderTemplate(template, withAliases(r.fields));
}

/** The placeholder names of a template, each once, in order of appearance. */
export function placeholderNames(template: string): string[] {
  return [...new Set(Array.from(template.matchAll(PLACEHOLDER), (m) => m[1]))];
}

export interface PlaceholderIssue {
  name: string;
  /** Recipients whose text would keep the placeholder as written. */
  unfilled: number;
  /** Recipients whose value for it is blank. */
  blank: number;
}

/** For each placeholder that some recipient would not get a value for, how many are affected. */
export function placeholderIssues(template: string, recipients: BulkRecipient[]): PlaceholderIssue[] {
  const names = placeholderNames(template);
  const issues = names.map((name) => ({ name, unfilled: 0, blank: 0 }));
  for (const r of recipients) {
    const fields = r.fields && Object.keys(r.fields).length > 0 ? withAliases(r.fields) : null;
    issues.forEach((issue) => {
      if (!fields || !Object.hasOwn(fields, issue.name)) issue.unfilled++;
      else if (!fields[issue.name].trim()) issue.blank++;
    });
  }
  return issues.filter((i) => i.unfilled > 0 || i.blank > 0);
}

/** Pasted numbers: split at line breaks, commas and semicolons, digits only, pieces under 8 digits dropped. */
export function parseManualNumbers(text: string): string[] {
  return text
    .split(/[\r\n,;]+/)
    .map((piece) => piece.replace(/\D/g, ''))
    .filter((digits) => digits.length >= 8);
}

/** Phones that occur more than once among the recipients, each once. */
export function repeatedPhones(recipients: BulkRecipient[]): string[] {
  const seen = new Set<string>();
  const repeated = new Set<string>();
  for (const r of recipients) (seen.has(r.phone) ? repeated : seen).add(r.phone);
  return [...repeated];
}

/** A contact as a recipient: its phone, with name, e-mail and company as fields. */
export function contactRecipient(c: ManagedContact): BulkRecipient {
  return { phone: c.phone, fields: { name: c.name ?? '', email: c.email ?? '', company: c.company ?? '' } };
}

/** The largest page the contact book answers as asked (a larger one is answered with 50). */
export const RECIPIENT_PAGE_SIZE = 200;

/**
 * Every contact of a paged listing: pages of RECIPIENT_PAGE_SIZE from page 1 until the answer says
 * there is no more. A contact that moved onto a later page between two loads is kept once; an
 * empty page ends the walk even if it claims more.
 */
export async function loadAllContacts(
  fetchPage: (page: number, pageSize: number) => Promise<PaginatedContacts>,
): Promise<ManagedContact[]> {
  const out: ManagedContact[] = [];
  const ids = new Set<number>();
  for (let page = 1; ; page++) {
    const res = await fetchPage(page, RECIPIENT_PAGE_SIZE);
    const rows = res?.contacts ?? [];
    for (const c of rows) {
      if (ids.has(c.id)) continue;
      ids.add(c.id);
      out.push(c);
    }
    if (!res?.has_more || rows.length === 0) return out;
  }
}

/** The form's number fields: default and smallest value. */
export const FORM_NUMBERS = {
  delayBase: { initial: 15, min: 5 },
  delayJitter: { initial: 10, min: 0 },
  dailyLimit: { initial: 200, min: 1 },
} as const;

/** A typed number as a whole number: blank or unreadable gives `initial`, below `min` gives `min`. */
export function formNumber(text: string, bounds: { initial: number; min: number }): number {
  const n = Math.floor(Number(text.trim()));
  if (text.trim() === '' || !Number.isFinite(n)) return bounds.initial;
  return Math.max(bounds.min, n);
}

export interface FormOptions {
  delayBase: string;
  delayJitter: string;
  dailyLimit: string;
  typingSim: boolean;
  dryRun: boolean;
}

export const WINDOW_START = 8;
export const WINDOW_END = 20;

/** The configuration a new campaign is created with. */
export function buildConfig(o: FormOptions): BulkConfig {
  return {
    delay_base: formNumber(o.delayBase, FORM_NUMBERS.delayBase),
    delay_jitter: formNumber(o.delayJitter, FORM_NUMBERS.delayJitter),
    daily_limit: formNumber(o.dailyLimit, FORM_NUMBERS.dailyLimit),
    window_start: WINDOW_START,
    window_end: WINDOW_END,
    typing_sim: o.typingSim,
    fingerprint: true,
    dry_run: o.dryRun,
    retry_max: 2,
    retry_backoff: 30,
    chars_per_sec: 3,
  };
}

/** Whether `hour` (0–23, local) is inside the sending window; a window may span midnight. */
export function isWithinWindow(start: number, end: number, hour: number): boolean {
  if (end < start) return hour >= start || hour < end;
  return hour >= start && hour < end;
}

export type JobStatus = 'queued' | 'running' | 'paused' | 'completed' | 'failed' | 'cancelled';

export const JOB_STATUS_LABELS: Record<JobStatus, string> = {
  queued: 'Na fila',
  running: 'Enviando',
  paused: 'Pausado',
  completed: 'Concluído',
  failed: 'Falhou',
  cancelled: 'Cancelado',
};

/** A job status as shown: an unknown one counts as "queued". */
export function jobStatus(status: string): JobStatus {
  return Object.hasOwn(JOB_STATUS_LABELS, status) ? (status as JobStatus) : 'queued';
}

export type ResultStatus = 'pending' | 'sent' | 'failed' | 'skipped';

export const RESULT_STATUS_LABELS: Record<ResultStatus, string> = {
  pending: 'Pendente',
  sent: 'Enviado',
  failed: 'Falhou',
  skipped: 'Pulado',
};

/** A recipient status as shown by its icon: an unknown one (also "sending") counts as "pending". */
export function resultStatus(status: string): ResultStatus {
  return Object.hasOwn(RESULT_STATUS_LABELS, status) ? (status as ResultStatus) : 'pending';
}

export type JobAction = 'pause' | 'resume' | 'cancel' | 'delete';

/** The buttons of a job in the list, by its status. */
export function listActions(status: string): JobAction[] {
  switch (status) {
    case 'running':
      return ['pause', 'cancel'];
    case 'paused':
      return ['resume', 'cancel'];
    case 'queued':
      return ['cancel'];
    case 'completed':
    case 'failed':
    case 'cancelled':
      return ['delete'];
    default:
      return [];
  }
}

/** The buttons of the open campaign's header, by its status. */
export function detailActions(status: string): JobAction[] {
  if (status === 'running') return ['pause', 'cancel'];
  if (status === 'paused') return ['resume', 'cancel'];
  return [];
}

/** Current index over total, as a whole percentage; 0 without recipients. */
export function percent(index: number, total: number): number {
  return total > 0 ? Math.round((index / total) * 100) : 0;
}

/** The first 60 characters of a template, then "...". */
export function templateSnippet(template: string): string {
  return Array.from(template).slice(0, 60).join('') + '...';
}

/** The job with the progress applied when the progress is about it; else the same job. */
export function applyProgress<J extends BulkJob>(job: J, p: BulkProgress): J {
  if (job.id !== p.job_id) return job;
  return {
    ...job,
    status: p.status,
    current_index: p.current_index,
    sent_count: p.sent_count,
    failed_count: p.failed_count,
    skipped_count: p.skipped_count,
  };
}

/** Whether an event payload has the shape of a progress report. */
export function isProgress(p: unknown): p is BulkProgress {
  const o = p as Record<string, unknown> | null;
  return !!o && typeof o === 'object' && typeof o.job_id === 'string' && typeof o.status === 'string';
}
