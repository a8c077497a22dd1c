// Which editor window holds which saved draft. An editor tells the main window once its draft is saved, and
// the main window opens a draft in the editor that already holds it (the shell brings forward the window
// that has the label) instead of in a second editor, whose edits would undo the first one's or send twice.
import { emitTo, openWindow, windowLabel } from '../bridge';
import { t } from '../i18n';

/** What an editor window tells the main window: its label and the saved draft it holds. */
export const EDITOR_DRAFT_EVENT = 'quillpost:editor-draft';
export interface EditorDraft {
  label: string;
  draftId: string;
}

const EDITOR_LABEL = /^compose-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const DRAFT_ID = /^[1-9][0-9]*$/;

/** The announcement as the main window takes it; anything else is none. */
export function readEditorDraft(p: unknown): EditorDraft | null {
  if (typeof p !== 'object' || p === null) return null;
  const { label, draftId } = p as Partial<EditorDraft>;
  return typeof label === 'string' && EDITOR_LABEL.test(label) && typeof draftId === 'string' && DRAFT_ID.test(draftId) ? { label, draftId } : null;
}

/** The label of the editor that a saved draft opens in when no editor has said it holds the draft: one named
 * after the draft, so that the same draft opened again finds the same window. */
export function draftEditorLabel(draftId: string): string {
  const hex = BigInt(draftId).toString(16).padStart(32, '0').slice(-32);
  return `compose-${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** The draft that kind New with `source` reopens, when the source is one. */
export function reopenedDraft(kind: string, source: string | null): string | null {
  return kind === 'New' && source !== null && DRAFT_ID.test(source) ? source : null;
}

/** Tells the main window that this editor holds `draftId` (nothing outside an editor window). */
export function announceDraft(draftId: string): void {
  const label = windowLabel();
  if (!label || !EDITOR_LABEL.test(label)) return;
  emitTo('main', EDITOR_DRAFT_EVENT, { label, draftId } satisfies EditorDraft).catch(() => undefined);
}

/** The title of an editor window of `kind`: "New message, Quillpost" for a new message, else the kind's name
 * followed by ", Quillpost". */
function editorTitle(kind: string | null): string {
  if (kind === 'Reply') return t('{0}, Quillpost', t('Reply'));
  if (kind === 'ReplyAll') return t('{0}, Quillpost', t('Reply all'));
  if (kind === 'Forward') return t('{0}, Quillpost', t('Forward'));
  return t('New message, Quillpost');
}

/** Opens the editor window `label` (or brings it forward) on the address `query`, titled after its `kind`;
 * rejects with the text to show when it could not be opened. */
export function openEditorWindow(label: string, query: URLSearchParams): Promise<void> {
  return openWindow({
    label,
    url: `index.html?${query.toString()}`,
    title: editorTitle(query.get('kind')),
    width: 800,
    height: 720,
    minWidth: 600,
    minHeight: 500,
  }).then(
    () => undefined,
    () => Promise.reject(new Error(t('The message window could not be opened. Try again.'))),
  );
}
