import { beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('./backend', async () => (await import('./testing')).backendModule);
import { openFileDialog, pickFile, type PickerKind } from './pickers';
import { fake } from './testing';

beforeEach(() => fake.reset());

describe('file pickers', () => {
  it.each<[PickerKind, string, string, string]>([
    ['image', 'Selecionar Imagem', 'Imagens', '*.jpg;*.jpeg;*.png;*.gif;*.webp'],
    ['video', 'Selecionar Vídeo', 'Vídeos', '*.mp4;*.avi;*.mkv;*.mov'],
    ['audio', 'Selecionar Áudio', 'Áudios', '*.mp3;*.ogg;*.wav;*.m4a;*.opus'],
    ['document', 'Selecionar Documento', 'Documentos', '*.pdf;*.doc;*.docx;*.xls;*.xlsx;*.ppt;*.pptx;*.txt;*.csv'],
    ['file', 'Selecionar Arquivo', '', ''],
  ])('%s opens the framework dialog with its own title and filter', async (kind, title, filterName, patterns) => {
    fake.answer = () => '/home/u/escolhido';
    expect(await pickFile(kind)).toBe('/home/u/escolhido');
    expect(fake.calls).toEqual([{ method: 'runtime.OpenFileDialog', args: [title, filterName, patterns] }]);
  });

  it('gives an empty path when cancelled and passes the dialog failure on', async () => {
    fake.answer = () => null;
    expect(await pickFile('image')).toBe('');
    fake.answer = () => {
      throw new Error('no file dialog is available');
    };
    await expect(pickFile('video')).rejects.toThrow('no file dialog is available');
  });

  it('keeps the WhatsApp dialog for the profile photo and statuses', async () => {
    fake.answer = () => '/home/u/foto.jpg';
    expect(await openFileDialog('Selecionar foto de perfil')).toBe('/home/u/foto.jpg');
    expect(fake.calls).toEqual([{ method: 'whatsapp.Service.OpenFileDialog', args: ['Selecionar foto de perfil'] }]);
  });
});
