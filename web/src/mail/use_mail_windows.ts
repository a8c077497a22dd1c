// The windows the main window opens: a message in its own window, the editor, the accounts window
// (on one account) and the settings window (on a section). A window that cannot open says so.
import { useCallback, useEffect, useRef } from 'react';
import type { ComposeKind, MessageRow } from '../bindings';
import { listenShell } from '../bridge';
import { openSettingsWindow } from '../app/common';
import type { CheckedSettings } from '../settings';
import { openMessageWindow as openMessageWindowOf } from './message_windows';
import { openAccountsWindow } from './accounts_window_opener';
import { EDITOR_DRAFT_EVENT, draftEditorLabel, openEditorWindow, readEditorDraft, reopenedDraft } from '../compose/editor_windows';

export function useMailWindows(settings: CheckedSettings | null, setError: (text: string) => void) {
  const openMessageWindow = useCallback(
    (row: MessageRow) => {
      openMessageWindowOf(row.id, settings?.theme ?? 'system').catch((e: Error) => setError(e.message));
    },
    [settings, setError],
  );

  // Which editor window holds which saved draft, as the editors say: a draft opened again brings its
  // editor forward (the shell shows the window that has the label) instead of opening a second editor.
  const editors = useRef(new Map<string, string>());
  useEffect(
    () =>
      listenShell<unknown>(EDITOR_DRAFT_EVENT, (p) => {
        const told = readEditorDraft(p);
        if (told) editors.current.set(told.draftId, told.label);
      }),
    [],
  );

  const openCompose = useCallback(
    (kind: ComposeKind = 'New', source: string | null = null, account: string | null = null) => {
      const draft = reopenedDraft(kind, source);
      const label = draft ? (editors.current.get(draft) ?? draftEditorLabel(draft)) : `compose-${crypto.randomUUID()}`;
      if (draft) editors.current.set(draft, label);
      const params = new URLSearchParams({ view: 'compose', kind });
      if (source) params.set('source', source);
      if (account && !source && kind === 'New') params.set('account', account);
      params.set('theme', settings?.theme ?? 'system');
      openEditorWindow(label, params).catch((e: Error) => setError(e.message));
    },
    [settings, setError],
  );

  /** Opens the accounts window; with an account, on that account's details (an open window is told to show it). */
  const openAccounts = useCallback(
    (account?: string) => {
      openAccountsWindow(account).catch((e: Error) => setError(e.message));
    },
    [setError],
  );

  const openSettings = useCallback(() => {
    openSettingsWindow().catch((e: Error) => setError(e.message));
  }, []);
  const openAiSettings = useCallback(() => {
    openSettingsWindow('ai').catch((e: Error) => setError(e.message));
  }, []);
  const openContentSettings = useCallback(() => {
    openSettingsWindow().catch((e: Error) => setError(e.message));
  }, []);

  return { openMessageWindow, openCompose, openAccounts, openSettings, openAiSettings, openContentSettings };
}
