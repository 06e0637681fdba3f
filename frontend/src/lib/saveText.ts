// Saving text the page made (an export). The desktop window's web view does not download by
// itself, so the native save dialog writes the file; without a window (`--serve` in a browser)
// the browser's own download takes over.
import { runtime } from './backend';

/** The backend's answer when no window, hence no dialog, exists. */
export const NO_FILE_DIALOG = 'no file dialog is available';

export type SaveOutcome =
  | { kind: 'saved'; path: string }
  | { kind: 'cancelled' }
  | { kind: 'downloaded' };

export type Download = (fileName: string, blob: Blob) => void;

/** Starts a browser download of `blob` under `fileName`. */
export function browserDownload(fileName: string, blob: Blob): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  // The download has taken its copy once the click's task ran; revoking at once can cut it.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/**
 * Offers `text` for saving as `fileName` of MIME `type`: the native dialog titled `title` when a
 * window exists, else a browser download. Any other failure of the dialog or the write rejects.
 */
export async function saveTextFile(
  title: string,
  fileName: string,
  text: string,
  type: string,
  download: Download = browserDownload,
): Promise<SaveOutcome> {
  let path: string | null;
  try {
    path = await runtime<string | null>('SaveTextFile', title, fileName, text);
  } catch (err) {
    if (messageOf(err) !== NO_FILE_DIALOG) throw err;
    download(fileName, new Blob([text], { type }));
    return { kind: 'downloaded' };
  }
  return path ? { kind: 'saved', path } : { kind: 'cancelled' };
}
