// "Exportar CSV": the book as CSV text, saved through the native dialog or downloaded.
import { useState } from 'react';
import { contacts, errorText } from '../../lib/backend';
import { saveTextFile, type Download } from '../../lib/saveText';

export function useExport(download?: Download) {
  const [exporting, setExporting] = useState(false);
  const [note, setNote] = useState('');
  const [error, setError] = useState('');

  async function run() {
    setExporting(true);
    setNote('');
    setError('');
    try {
      const text = (await contacts<string>('ExportCSV')) ?? '';
      const outcome = await saveTextFile('Exportar contatos', 'contacts.csv', text, 'text/csv', download);
      if (outcome.kind === 'saved') setNote(`Contatos exportados para ${outcome.path}`);
    } catch (err) {
      console.error('Export failed:', err);
      setError(errorText(err));
    } finally {
      setExporting(false);
    }
  }

  return { run, exporting, note, error, dismiss: () => (setNote(''), setError('')) };
}
