// The CSV import form: pasted or opened text, optional tags, the result summary.
import { useEffect, useRef, useState } from 'react';
import { CloseIcon } from '../../components/Icons';
import { contacts, errorText } from '../../lib/backend';
import { useEvent } from '../../lib/hooks';
import type { ImportProgress, ImportResult, Tag } from '../../lib/types';
import { TagToggles } from './ContactRow';

export const CSV_PLACEHOLDER =
  'phone,name,email\n5511999998888,João Silva,joao@email.com\n5521988887777,Maria Souza,maria@email.com';

/** How long a summary of an import that added contacts stays before the form closes. */
export const AUTO_CLOSE_MS = 2000;

// The bridge carries one call in one message of at most 32 MiB; leave room for JSON escapes.
export const MAX_CSV_BYTES = 16 * 1024 * 1024;

export function ImportCsvForm({ tags, onClose, onImported }: {
  tags: Tag[];
  onClose: () => void;
  /** Called when the form closes after an import that added contacts. */
  onImported: () => void;
}) {
  const [text, setText] = useState('');
  const [tagIds, setTagIds] = useState<number[]>([]);
  const [importing, setImporting] = useState(false);
  const [progress, setProgress] = useState<ImportProgress | null>(null);
  const [result, setResult] = useState<ImportResult | null>(null);
  const [error, setError] = useState('');
  const importingRef = useRef(false);

  useEvent<ImportProgress>('contacts:import-progress', (p) => {
    if (importingRef.current && p && typeof p.done === 'number' && typeof p.total === 'number') setProgress(p);
  });

  const imported = result?.imported ?? 0;
  const onImportedRef = useRef(onImported);
  onImportedRef.current = onImported;
  // Only a new result starts the countdown.
  useEffect(() => {
    if (imported <= 0) return;
    const t = setTimeout(() => onImportedRef.current(), AUTO_CLOSE_MS);
    return () => clearTimeout(t);
  }, [result, imported]);
  // Closed by hand after contacts were added: the list must still show them.
  const close = () => (imported > 0 ? onImported() : onClose());

  async function openFile(file: File | undefined) {
    if (!file) return;
    if (file.size > MAX_CSV_BYTES) {
      setError(`Arquivo grande demais (máximo ${MAX_CSV_BYTES / 1024 / 1024} MB)`);
      return;
    }
    try {
      setText(await file.text());
      setError('');
    } catch (err) {
      setError(errorText(err));
    }
  }

  async function run() {
    if (!text.trim()) {
      setError('Cole o conteúdo CSV');
      return;
    }
    setImporting(true);
    importingRef.current = true;
    setProgress(null);
    setResult(null);
    setError('');
    try {
      setResult(await contacts<ImportResult>('ImportCSV', text, tagIds));
    } catch (err) {
      setError(errorText(err));
    } finally {
      importingRef.current = false;
      setImporting(false);
      setProgress(null);
    }
  }

  const details = result?.error_details ?? [];
  const pct = progress && progress.total > 0 ? Math.min(100, Math.round((progress.done / progress.total) * 100)) : 0;

  return (
    <div className="overlay" onKeyDown={(e) => e.key === 'Escape' && !importing && close()}>
      <div className="dialog import-form" role="dialog" aria-modal="true" aria-labelledby="import-csv-title">
        <div className="dialog-head">
          <h3 id="import-csv-title">Importar contatos</h3>
          <button className="icon-btn" aria-label="Fechar" onClick={close} disabled={importing}>
            <CloseIcon />
          </button>
        </div>
        <p className="muted" style={{ margin: 0 }}>
          Cole os dados CSV com cabeçalho. Colunas aceitas: <strong>phone</strong> (obrigatória), name, email, company, city,
          state. Também aceita nomes em português: telefone, nome, empresa, cidade, estado.
        </p>
        <label className="file-pick">
          <span className="btn secondary">Abrir arquivo</span>
          <input
            type="file"
            accept=".csv,text/csv"
            aria-label="Abrir arquivo"
            disabled={importing}
            onChange={(e) => {
              openFile(e.target.files?.[0]);
              e.target.value = '';
            }}
          />
        </label>
        <label>
          Dados CSV
          <textarea
            className="text-input"
            rows={8}
            placeholder={CSV_PLACEHOLDER}
            value={text}
            disabled={importing}
            onChange={(e) => setText(e.target.value)}
          />
        </label>
        {tags.length > 0 && (
          <div className="field-block">
            <span>Aplicar tags aos importados</span>
            <TagToggles
              tags={tags}
              selected={tagIds}
              label="Aplicar tags aos importados"
              onToggle={(id) => setTagIds((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]))}
            />
          </div>
        )}
        {importing && progress && (
          <div className="import-progress">
            <div className="progress-track" role="progressbar" aria-label="Progresso da importação" aria-valuemin={0}
              aria-valuemax={progress.total} aria-valuenow={progress.done}>
              <span style={{ width: `${pct}%` }} />
            </div>
            <span className="muted">
              {progress.done} / {progress.total}
            </span>
          </div>
        )}
        {result && (
          <div className="import-result" role="status">
            <strong>Importação concluída</strong>
            <span>Total: {result.total_rows}</span>
            <span>Importados: {result.imported}</span>
            <span>Duplicados: {result.duplicates}</span>
            {result.errors > 0 && (
              <>
                <span>Erros: {result.errors}</span>
                <ul>
                  {details.slice(0, 5).map((d, i) => (
                    <li key={i}>
                      Linha {d.row}: {d.reason}
                    </li>
                  ))}
                </ul>
              </>
            )}
          </div>
        )}
        {error && <span className="error-text" role="alert">{error}</span>}
        <div className="dialog-actions">
          <button className="btn secondary" onClick={close} disabled={importing}>
            {result ? 'Concluir' : 'Cancelar'}
          </button>
          <button className="btn" onClick={run} disabled={importing || !text.trim()}>
            {importing ? 'Importando...' : 'Importar'}
          </button>
        </div>
      </div>
    </div>
  );
}
