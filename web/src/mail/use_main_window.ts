// What the main window does: reads its settings (at opening, on focus and on notices), follows the profile
// scope, applies the search, reads the mailbox, the pages of the list and the open message through their
// hooks, follows the back end's events, and runs the mail actions; with the pane sizes it saves. Everything
// it learns goes to the window's state as an event.
import { useCallback, useEffect, useMemo, useReducer, useRef, type SetStateAction } from 'react';
import { backend, call, inShell, reportPagePainted } from '../bridge';
import { failureText, t, translateBackendMessage } from '../i18n';
import { readSettings, saveSettings } from '../settings';
import { introductionWanted } from '../app/AiIntroduction';
import { useAppearance } from '../ui/appearance';
import { pendingSources } from './actions';
import type { JobControl } from './Activity';
import { usePaneSize } from './Divider';
import { initialMainWindow, profileScope, reduceMainWindow, type MainWindowEvent, type MainWindowState } from './main_window_state';
import { buildQuery, type FolderChoice, type Surface } from './mail_view';
import type { Selection } from './selection';
import { selectionRules } from './selection_rules';
import { useDeletion } from './use_deletion';
import { useMailActions } from './use_mail_actions';
import { useMailbox } from './use_mailbox';
import { useMailEvents } from './use_mail_events';
import { useMailWindows } from './use_mail_windows';
import { useMessagePages } from './use_message_pages';
import { useOpenMessage } from './use_open_message';
import { useTransfer } from './use_transfer';

type Dispatch = (e: MainWindowEvent) => void;

/** The window's state changes as the hooks it hands them to expect them: each the same for the window's life. */
function useSetters(dispatch: Dispatch) {
  return useMemo(
    () => ({
      report: (e: unknown) => dispatch({ type: 'failed', error: failureText(e) }),
      setError: (text: string | null) => dispatch({ type: 'failed', error: text }),
      setNotice: (text: string | null) => dispatch({ type: 'notice', text }),
      setSelection: (update: SetStateAction<Selection>) => dispatch({ type: 'selection', update }),
      setChoice: (choice: SetStateAction<FolderChoice>) => dispatch({ type: 'chose', choice }),
      setSurface: (surface: Surface) => dispatch({ type: 'surface', surface }),
      setCalendarTarget: (target: { id: string; when: string }) => dispatch({ type: 'calendarTarget', target }),
      setAiChoice: (choice: string | null) => dispatch({ type: 'aiChoice', choice }),
    }),
    [dispatch],
  );
}

/** The settings, read at opening and on focus; an answer overtaken by a newer read is dropped. */
function useMainSettings(dispatch: Dispatch, report: (e: unknown) => void) {
  const settingsSeq = useRef(0);
  return useCallback(async () => {
    const mine = ++settingsSeq.current;
    try {
      const settings = await readSettings();
      if (mine === settingsSeq.current) dispatch({ type: 'settingsRead', settings });
    } catch (e) {
      if (mine === settingsSeq.current) report(e);
    }
  }, [dispatch, report]);
}

/**
 * The search applies 200 ms after the last keystroke; the day headings change at midnight; the first scope read
 * with the profiles is where the window starts, not a change (a folder chosen or a search typed before the
 * profiles arrived stays), and any later change returns to the unified inbox.
 */
function useSearchScopeAndDay(state: MainWindowState, scope: { key: string; known: boolean }, now: () => Date, dispatch: Dispatch) {
  useEffect(() => {
    const id = setTimeout(() => dispatch({ type: 'searchApplied' }), 200);
    return () => clearTimeout(id);
  }, [state.searchText]);

  useEffect(() => {
    const current = now();
    const midnight = new Date(current.getFullYear(), current.getMonth(), current.getDate() + 1).getTime();
    const id = setTimeout(() => dispatch({ type: 'midnight' }), Math.max(1000, midnight - current.getTime() + 1000));
    return () => clearTimeout(id);
  });

  const lastScope = useRef<string | null>(scope.known ? scope.key : null);
  useEffect(() => {
    if (!scope.known) return;
    if (lastScope.current === null) {
      lastScope.current = scope.key;
      return;
    }
    if (lastScope.current === scope.key) return;
    lastScope.current = scope.key;
    dispatch({ type: 'scopeChanged' });
  }, [scope.key, scope.known]);
}

/** The jobs started from this window whose outcome is still awaited: a failure shows its error here. */
function useWatchedJobs(jobs: ReturnType<typeof useMailbox>['jobs'], setError: (text: string) => void) {
  const watchedJobs = useRef(new Set<string>());
  const watchJob = useCallback((id: string) => {
    watchedJobs.current.add(id);
  }, []);
  useEffect(() => {
    for (const id of [...watchedJobs.current]) {
      const job = jobs.find((j) => j.id === id);
      if (!job || (job.state !== 'failed' && job.state !== 'done' && job.state !== 'cancelled')) continue;
      watchedJobs.current.delete(id);
      if (job.error && job.state !== 'cancelled') setError(translateBackendMessage(job.error));
    }
  }, [jobs]);
  return watchJob;
}

/** The three dividers: the folder pane's width, the list's width or height; each saved once a drag ends. */
function usePanes(settings: MainWindowState['settings'], save: (key: string) => (value: number) => Promise<unknown>) {
  const folderPane = usePaneSize({
    stored: settings?.folderWidth ?? 208,
    min: 160,
    max: () => Math.max(160, Math.min(420, window.innerWidth - 600)),
    orientation: 'vertical',
    label: t('Resize folder pane'),
    save: save('layout.folder_width'),
  });
  const listWidth = usePaneSize({
    stored: settings?.listWidth ?? 320,
    min: 240,
    max: () => 900,
    orientation: 'vertical',
    label: t('Resize message list width'),
    save: save('layout.list_width'),
  });
  const listHeight = usePaneSize({
    stored: settings?.listHeight ?? 300,
    min: 160,
    max: () => 1000,
    orientation: 'horizontal',
    label: t('Resize message list height'),
    save: save('layout.list_height'),
  });
  return { folderPane, listWidth, listHeight };
}

export function useMainWindow(props: { surface?: Surface; now?: () => Date }) {
  const now = props.now ?? (() => new Date());
  // The overview reloads when its clock changes; the window's clock stays the same for its life.
  const overviewNow = useCallback(() => (props.now ? props.now() : new Date()), [props.now]);
  const [state, dispatch] = useReducer(reduceMainWindow, props.surface ?? 'mail', initialMainWindow);
  const { settings, choice, search, selection } = state;
  useAppearance(settings?.theme, settings?.density);
  const setters = useSetters(dispatch);
  const { report, setError, setNotice, setSelection } = setters;
  const mailbox = useMailbox(report, setters.setChoice);
  const { accounts, allAccounts, folders, jobs, profiles, loadTree, loadSync, loadJobs, applyJobProgress } = mailbox;
  useEffect(() => dispatch({ type: 'introduction', wanted: introductionWanted(state.aiChoice, allAccounts) }), [state.aiChoice, allAccounts]);

  const { profile: activeProfile, key: scopeKey } = profileScope(profiles);
  const profileId = activeProfile?.id ?? null;
  const query = useMemo(() => buildQuery(choice, search, settings, profileId), [choice, search, settings, profileId]);
  const pending = useMemo(() => pendingSources(jobs), [jobs]);
  const latestTree = useRef({ folders, accounts });
  latestTree.current = { folders, accounts };
  const shell = inShell();
  const loadSettings = useMainSettings(dispatch, report);

  const pages = useMessagePages(settings, query, report, setSelection);
  const { page, loadPage } = pages;
  const shownAccounts = activeProfile ? accounts.filter((a) => activeProfile.account_ids.includes(a.id)) : accounts;
  const rows = page.rows;

  const openId = selection.selected.size === 1 ? selection.primary : null;
  const reading = useOpenMessage(openId, settings, report, setNotice, latestTree);
  const { loadMessage } = reading;

  // Opening: settings, then the tree; the page follows once settings are in.
  useEffect(() => {
    if (!shell) return;
    void loadSettings();
    void loadTree();
    loadJobs();
    loadSync();
    const onFocus = () => void loadSettings();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [shell, loadSettings, loadTree, loadJobs, loadSync]);

  useEffect(() => {
    if (shell) void loadPage();
  }, [shell, loadPage]);

  // The first picture worth waiting for is the folder tree: once it is drawn (two frames later), the
  // shell is told, and start-up is measured to that moment.
  const painted = useRef(false);
  useEffect(() => {
    if (!shell || painted.current || accounts.length === 0) return;
    painted.current = true;
    requestAnimationFrame(() => requestAnimationFrame(() => void reportPagePainted().catch(() => undefined)));
  }, [shell, accounts]);

  useEffect(() => {
    if (shell) void loadMessage();
  }, [shell, loadMessage]);

  // The handlers read the latest state when an event arrives.
  const latest = useRef({ choice, openId, loadTree, loadPage, loadMessage, loadSettings, loadJobs, applyJobProgress, loadSync, folders, accounts });
  latest.current = { choice, openId, loadTree, loadPage, loadMessage, loadSettings, loadJobs, applyJobProgress, loadSync, folders, accounts };
  const watchJob = useWatchedJobs(jobs, setError);
  useMailEvents(shell, latest, { error: setError, notice: setNotice, surface: setters.setSurface, calendarTarget: setters.setCalendarTarget, watchJob });
  useSearchScopeAndDay(state, { key: scopeKey, known: profiles !== null }, now, dispatch);

  // Any change of folder, search, sort or filters starts again at the first page.
  const restartPages = pages.restart;
  useEffect(() => {
    restartPages();
  }, [restartPages, choice, search, scopeKey, settings?.sort, settings?.filters.unread, settings?.filters.flagged, settings?.filters.attachments]);

  const windows = useMailWindows(settings, setError);
  const deletion = useDeletion({ rows, selection, folders, accounts, pending, jobs, notice: state.notice, setSelection, setNotice, setError, report });
  const selectedRows = useMemo(() => rows.filter((r) => selection.selected.has(r.id)), [rows, selection.selected]);
  const primaryRow = rows.find((r) => r.id === selection.primary) ?? null;
  const rules = selectionRules({ selectedRows, choice, folders, accounts, shownAccounts, pending });
  const transfers = useTransfer({ rows, selection, selectedRows, accounts, pending, setSelection, setNotice, loadJobs, loadPage, report });
  const searchRef = useRef<HTMLInputElement>(null);
  const actions = useMailActions(
    { state, dispatch, mailbox, windows, rules, selectedRows, primaryRow, transfers, latest, watchJob, loadPage, report },
    deletion,
    searchRef,
  );

  const saveAndRead = (patch: Parameters<typeof saveSettings>[0]) => saveSettings(patch).then(loadSettings, report);
  const panes = usePanes(settings, (key) => (value) => saveAndRead({ [key]: value }));

  return {
    ...setters,
    state,
    dispatch,
    now,
    overviewNow,
    shell,
    mailbox,
    activeProfile,
    shownAccounts,
    pages,
    rows,
    openId,
    reading,
    windows,
    deletion,
    selectedRows,
    primaryRow,
    rules,
    transfers,
    ...actions,
    panes,
    saveAndRead,
    searchRef,
    jobControl: (command: JobControl, id: string) => void call(command, { id }).then(loadJobs, report),
    selectProfile: (id: string | null) => backend.profilesSelect({ id }).then(() => loadTree(), report),
  };
}
