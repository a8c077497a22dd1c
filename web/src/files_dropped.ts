// Files dropped on a window from the file manager. The shell delivers the drop as this page event and
// grants the back end access to the paths itself; the page only passes them on to a command.

/** The page event of a drop: the dropped files and the drop position in device pixels. */
export const FILES_DROPPED_EVENT = 'quillpost:files-dropped';

export interface FilesDropped {
  paths: string[];
  /** Device pixels; the page divides by the device pixel ratio to get page coordinates. */
  x: number;
  y: number;
}

/** The drop as the page uses it, or null for a payload without any file path. */
export function readFilesDropped(payload: unknown): FilesDropped | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (!Array.isArray(p.paths)) return null;
  const paths = p.paths.filter((x): x is string => typeof x === 'string' && x !== '');
  if (paths.length === 0) return null;
  return { paths, x: Number(p.x) || 0, y: Number(p.y) || 0 };
}
