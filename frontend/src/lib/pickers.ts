// Native file pickers. The composer's pickers open the framework's dialog with one filter per
// kind; the profile-photo and status pickers use the bound WhatsApp dialog, which offers the
// attachment filters.
import { runtime, wa } from './backend';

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

/** Opens the framework's dialog for one kind; resolves to the chosen path, "" when cancelled. */
export async function pickFile(kind: PickerKind): Promise<string> {
  const p = pickers[kind];
  // Empty filter name and patterns: no filter, any file.
  return (await runtime<string>('OpenFileDialog', p.title, p.filterName ?? '', p.patterns ?? '')) ?? '';
}

/** The bound WhatsApp dialog (attachment filters); "" when cancelled. */
export async function openFileDialog(title: string): Promise<string> {
  return (await wa<string>('OpenFileDialog', title)) ?? '';
}
