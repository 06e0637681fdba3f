import { beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('./backend', async () => (await import('./testing')).backendModule);
import { NO_FILE_DIALOG, saveTextFile } from './saveText';
import { fake } from './testing';

beforeEach(() => fake.reset());

const csv = 'phone,name\n5511999998888,José Ñandú\n';

describe('saving text', () => {
  it.each([
    ['/home/u/contacts.csv', { kind: 'saved', path: '/home/u/contacts.csv' }],
    ['', { kind: 'cancelled' }],
    [null, { kind: 'cancelled' }],
  ])('through the native dialog answering %j gives %j and downloads nothing', async (answer, outcome) => {
    fake.answer = () => answer;
    const download = vi.fn();
    expect(await saveTextFile('Exportar contatos', 'contacts.csv', csv, 'text/csv', download)).toEqual(outcome);
    expect(fake.calls).toEqual([{ method: 'runtime.SaveTextFile', args: ['Exportar contatos', 'contacts.csv', csv] }]);
    expect(download).not.toHaveBeenCalled();
  });

  it('falls back to a browser download of the same bytes when no window exists', async () => {
    fake.answer = () => {
      throw new Error(NO_FILE_DIALOG);
    };
    const download = vi.fn();
    expect(await saveTextFile('Exportar contatos', 'contacts.csv', csv, 'text/csv', download)).toEqual({ kind: 'downloaded' });
    expect(download).toHaveBeenCalledTimes(1);
    const [name, blob] = download.mock.calls[0] as [string, Blob];
    expect(name).toBe('contacts.csv');
    expect(blob.type).toBe('text/csv');
    expect(await blob.text()).toBe(csv);
  });

  it('passes any other failure on without downloading', async () => {
    fake.answer = () => {
      throw new Error('não foi possível salvar o arquivo: disco cheio');
    };
    const download = vi.fn();
    await expect(saveTextFile('Exportar contatos', 'contacts.csv', csv, 'text/csv', download)).rejects.toThrow('disco cheio');
    expect(download).not.toHaveBeenCalled();
  });
});
