// The new campaign form: message, recipients, pacing; then a review of every recipient's own text.
import { useEffect, useMemo, useState } from 'react';
import { CloseIcon } from '../../components/Icons';
import { bulk, contacts, errorText, logFailure } from '../../lib/backend';
import {
  buildConfig, contactRecipient, FORM_NUMBERS, formNumber, isWithinWindow, parseManualNumbers, placeholderIssues,
  recipientText, repeatedPhones, WINDOW_END, WINDOW_START, type FormOptions,
} from '../../lib/bulk';
import type { BulkConfig, BulkJob, BulkRecipient, ContactList } from '../../lib/types';
import { useTags } from '../contacts/useTags';
import { useAllContacts, type Source } from './useAllContacts';

type Mode = 'manual' | 'contacts' | 'tag' | 'list';

const MANUAL_PLACEHOLDER = '5511999998888\n5521988887777\n5531977776666';

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
const hour = (h: number) => `${String(h).padStart(2, '0')}:00`;

/** Texts of the review's warnings, in the order shown. */
export function reviewWarnings(template: string, recipients: BulkRecipient[], config: BulkConfig, hourNow: number): string[] {
  const out: string[] = [];
  for (const issue of placeholderIssues(template, recipients)) {
    const ph = `{{${issue.name}}}`;
    if (issue.unfilled > 0) {
      out.push(`${ph} não será preenchido para ${plural(issue.unfilled, 'destinatário', 'destinatários')}: receberão "${ph}" escrito assim.`);
    }
    if (issue.blank > 0) out.push(`${ph} ficará vazio para ${plural(issue.blank, 'destinatário', 'destinatários')}.`);
  }
  const repeated = repeatedPhones(recipients);
  if (repeated.length > 0) {
    out.push(`Números repetidos receberão a mensagem mais de uma vez: ${repeated.map((p) => '+' + p).join(', ')}.`);
  }
  if (recipients.length > config.daily_limit) {
    const over = recipients.length - config.daily_limit;
    // Only successful sends count against the limit, so this is the most that can be skipped.
    const who = over === 1 ? 'destinatário será pulado e não receberá' : 'destinatários serão pulados e não receberão';
    out.push(`Limite diário de ${config.daily_limit}: até ${over} ${who} esta campanha.`);
  }
  if (!isWithinWindow(config.window_start, config.window_end, hourNow)) {
    out.push(`Fora da janela de envio (${hour(config.window_start)}–${hour(config.window_end)}): começando agora, os destinatários serão pulados.`);
  }
  return out;
}

export function BulkForm({ onClose, onCreated, now = () => new Date() }: {
  onClose: () => void;
  onCreated: (job: BulkJob) => void;
  /** The clock the sending-window warning reads. */
  now?: () => Date;
}) {
  const [message, setMessage] = useState('');
  const [mode, setMode] = useState<Mode>('manual');
  const [manual, setManual] = useState('');
  const [tagId, setTagId] = useState('');
  const [listId, setListId] = useState('');
  const [lists, setLists] = useState<ContactList[]>([]);
  const [opts, setOpts] = useState<FormOptions>({
    delayBase: String(FORM_NUMBERS.delayBase.initial),
    delayJitter: String(FORM_NUMBERS.delayJitter.initial),
    dailyLimit: String(FORM_NUMBERS.dailyLimit.initial),
    typingSim: true,
    dryRun: false,
  });
  const [step, setStep] = useState<'edit' | 'review'>('edit');
  const [error, setError] = useState('');
  const [creating, setCreating] = useState(false);
  const { tags } = useTags();

  useEffect(() => {
    contacts<ContactList[]>('GetLists').then((l) => setLists(l ?? []), (err) => logFailure('load lists', err));
  }, []);

  const book = useAllContacts({ kind: 'book' });
  const source: Source | null =
    mode === 'tag' && tagId ? { kind: 'tag', id: Number(tagId) } : mode === 'list' && listId ? { kind: 'list', id: Number(listId) } : null;
  const chosen = useAllContacts(source);

  const loaded = mode === 'contacts' ? book : chosen;
  const recipients: BulkRecipient[] = useMemo(
    () => (mode === 'manual' ? parseManualNumbers(manual).map((phone) => ({ phone })) : loaded.contacts.map(contactRecipient)),
    [mode, manual, loaded.contacts],
  );
  const loadingRecipients = mode !== 'manual' && loaded.state === 'loading';
  const template = message.trim();
  const config = buildConfig(opts);

  function review() {
    if (!template) {
      setError('Mensagem obrigatória');
      return;
    }
    if (mode === 'manual' && recipients.length === 0) {
      setError('Adicione pelo menos 1 número');
      return;
    }
    setError('');
    setStep('review');
  }

  async function create() {
    setCreating(true);
    setError('');
    try {
      onCreated(await bulk<BulkJob>('CreateJob', template, recipients, config, '', '', ''));
    } catch (err) {
      setError(errorText(err));
      setCreating(false);
    }
  }

  const numberField = (key: 'delayBase' | 'delayJitter' | 'dailyLimit', label: string) => (
    <label>
      {label}
      <input
        className="text-input"
        type="number"
        min={FORM_NUMBERS[key].min}
        value={opts[key]}
        onChange={(e) => setOpts({ ...opts, [key]: e.target.value })}
        onBlur={() => setOpts((o) => ({ ...o, [key]: String(formNumber(o[key], FORM_NUMBERS[key])) }))}
      />
    </label>
  );

  const modes: { value: Mode; label: string }[] = [
    { value: 'manual', label: 'Manual' },
    { value: 'contacts', label: `Contatos (${book.state === 'loading' ? '...' : book.contacts.length})` },
    { value: 'tag', label: 'Tag' },
    { value: 'list', label: 'Lista' },
  ];

  const startLabel = opts.dryRun ? 'Iniciar teste' : 'Iniciar envio';
  const warnings = step === 'review' ? reviewWarnings(template, recipients, config, now().getHours()) : [];

  return (
    <div className="overlay" onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <form
        className="dialog bulk-form"
        role="dialog"
        aria-modal="true"
        aria-labelledby="bulk-form-title"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          if (step === 'edit') review();
          else if (!creating) create();
        }}
      >
        <div className="dialog-head">
          <h3 id="bulk-form-title">Novo envio em massa</h3>
          <button type="button" className="icon-btn" aria-label="Fechar" onClick={onClose}>
            <CloseIcon />
          </button>
        </div>

        {step === 'edit' ? (
          <>
            <label className="field-block">
              <span>
                Mensagem (use <code>{'{{nome}}'}</code>, <code>{'{{empresa}}'}</code> para personalizar)
              </span>
              <textarea
                className="text-input"
                rows={4}
                autoFocus
                placeholder="Olá {{nome}}, tudo bem? Gostaríamos de..."
                value={message}
                onChange={(e) => setMessage(e.target.value)}
              />
            </label>

            <fieldset className="field-block bulk-recipients">
              <legend>Destinatários</legend>
              <div className="tag-toggles">
                {modes.map((m) => (
                  <label key={m.value} className={'chip' + (mode === m.value ? ' selected' : '')}>
                    <input type="radio" name="bulk-mode" value={m.value} checked={mode === m.value} onChange={() => setMode(m.value)} />
                    {m.label}
                  </label>
                ))}
              </div>

              {mode === 'manual' && (
                <label className="field-block">
                  Números (1 por linha ou separados por vírgula)
                  <textarea
                    className="text-input"
                    rows={4}
                    placeholder={MANUAL_PLACEHOLDER}
                    value={manual}
                    onChange={(e) => setManual(e.target.value)}
                  />
                </label>
              )}
              {mode === 'contacts' && book.state === 'ready' && book.contacts.length === 0 && (
                <span className="muted">Nenhum contato disponível</span>
              )}
              {mode === 'contacts' && book.state === 'error' && <span className="error-text">Erro ao carregar contatos</span>}
              {mode === 'tag' && (
                <label className="field-block">
                  Selecionar tag
                  <select className="text-input" value={tagId} onChange={(e) => setTagId(e.target.value)}>
                    <option value="">Escolha uma tag...</option>
                    {tags.map((t) => (
                      <option key={t.id} value={String(t.id)}>{`${t.name} (${t.contact_count ?? 0} contatos)`}</option>
                    ))}
                  </select>
                  {tagId && chosen.state === 'ready' && chosen.contacts.length === 0 && <span className="muted">Nenhum contato com esta tag</span>}
                  {tagId && chosen.state === 'error' && <span className="error-text">Erro ao carregar contatos da tag</span>}
                </label>
              )}
              {mode === 'list' && (
                <label className="field-block">
                  Selecionar lista
                  <select className="text-input" value={listId} onChange={(e) => setListId(e.target.value)}>
                    <option value="">Escolha uma lista...</option>
                    {lists.map((l) => (
                      <option key={l.id} value={String(l.id)}>{`${l.name} (${l.contact_count ?? 0} contatos)`}</option>
                    ))}
                  </select>
                  {listId && chosen.state === 'ready' && chosen.contacts.length === 0 && <span className="muted">Lista vazia</span>}
                  {listId && chosen.state === 'error' && <span className="error-text">Erro ao carregar lista</span>}
                </label>
              )}
              <span className="muted" data-testid="recipient-count" aria-live="polite">
                {loadingRecipients ? 'Carregando destinatários...' : plural(recipients.length, 'destinatário', 'destinatários')}
              </span>
            </fieldset>

            <fieldset className="field-block">
              <legend>Anti-ban</legend>
              <div className="form-grid three">
                {numberField('delayBase', 'Delay base (s)')}
                {numberField('delayJitter', 'Jitter (s)')}
                {numberField('dailyLimit', 'Limite diário')}
              </div>
              <label className="check">
                <input type="checkbox" checked={opts.typingSim} onChange={(e) => setOpts({ ...opts, typingSim: e.target.checked })} />
                Simular digitação
              </label>
              <label className="check">
                <input type="checkbox" checked={opts.dryRun} onChange={(e) => setOpts({ ...opts, dryRun: e.target.checked })} />
                Modo teste (dry run)
              </label>
            </fieldset>
          </>
        ) : (
          <div className="bulk-review" aria-label="Revisão">
            <h4>Revisar envio</h4>
            <span data-testid="review-summary">
              {plural(recipients.length, 'destinatário', 'destinatários')} · Delay {config.delay_base}+{config.delay_jitter}s · Limite diário{' '}
              {config.daily_limit} · Janela {hour(WINDOW_START)}–{hour(WINDOW_END)} · Digitação {config.typing_sim ? 'Sim' : 'Não'}
              {config.dry_run && <strong className="dry-run"> · MODO TESTE</strong>}
            </span>
            {warnings.length > 0 && (
              <ul className="review-warnings" aria-label="Avisos">
                {warnings.map((w) => (
                  <li key={w}>{w}</li>
                ))}
              </ul>
            )}
            {recipients.length === 0 ? (
              <span className="muted">Nenhum destinatário</span>
            ) : (
              <ul className="plain-list review-list" aria-label="Mensagem de cada destinatário">
                {recipients.map((r, i) => (
                  <li key={i}>
                    <span className="phone">+{r.phone}</span>
                    <span className="message">{recipientText(template, r)}</span>
                  </li>
                ))}
              </ul>
            )}
          </div>
        )}

        {error && <span className="error-text" role="alert">{error}</span>}
        <div className="dialog-actions">
          {step === 'edit' ? (
            <>
              <button type="button" className="btn secondary" onClick={onClose}>
                Cancelar
              </button>
              <button type="submit" className="btn" disabled={loadingRecipients}>
                Revisar envio
              </button>
            </>
          ) : (
            <>
              <button type="button" className="btn secondary" disabled={creating} onClick={() => { setError(''); setStep('edit'); }}>
                Voltar
              </button>
              <button type="submit" className="btn" disabled={creating}>
                {startLabel}
              </button>
            </>
          )}
        </div>
      </form>
    </div>
  );
}
