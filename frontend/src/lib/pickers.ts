// Native file pickers of the composer. The bound dialog takes a title; it offers
// the backend's own file-type filters.
import { wa } from './backend';

export type PickerKind = 'image' | 'video' | 'audio' | 'document' | 'file';

export interface Picker {
  title: string;
  filterName?: string;
  patterns?: string;
}

export const pickers: Record<PickerKind, Picker> = {
  image: { title: 'Selecionar Imagem', filterName: 'Imagens', patterns: '*.jpg;*.jpeg;*.png;*.gif;*.webp' },
  video: { title: 'Selecionar Vídeo', filterName: 'Vídeos', patterns: '*.mp4;*.avi;*.mkv;*.mov' },
  audio: { title: 'Selecionar Áudio', filterName: 'Áudios', patterns: '*.mp3;*.ogg;*.wav;*.m4a;*.opus' },
  document: {
    title: 'Selecionar Documento',
    filterName: 'Documentos',
    patterns: '*.pdf;*.doc;*.docx;*.xls;*.xlsx;*.ppt;*.pptx;*.txt;*.csv',
  },
  file: { title: 'Selecionar Arquivo' },
};

/** Opens the dialog; resolves to the chosen path, "" when cancelled. */
export async function pickFile(kind: PickerKind): Promise<string> {
  return (await wa<string>('OpenFileDialog', pickers[kind].title)) ?? '';
}

export async function openFileDialog(title: string): Promise<string> {
  return (await wa<string>('OpenFileDialog', title)) ?? '';
}
