// What the main window does with the events the back end and the shell send it: store notices reload
// the tree, the page or the open message (gathered for 80 ms and applied together), a job's new state and
// counters show at once, job and sync updates reload their lists, reminders and links change the surface,
// and .eml files dropped on a folder of Local Folders are imported.
import { useEffect, type RefObject } from 'react';
import type { Account, Folder, JobProgressEvent, StoreChanged } from '../bindings';
import { backend, listen, listenShell } from '../bridge';
import { FILES_DROPPED_EVENT, readFilesDropped } from '../files_dropped';
import { failureText, t, translateBackendMessage } from '../i18n';
import { emlDropTarget, messageNeedsReload, pageNeedsReload, ROUTE_OPEN_EVENT, type FolderChoice, type RouteOpen, type Surface } from './mail_view';

/** The latest state and reads of the window, as the event handlers find them when an event arrives. */
export interface MailLatest {
  choice: FolderChoice;
  openId: string | null;
  folders: readonly Folder[];
  accounts: readonly Account[];
  loadTree: () => Promise<void>;
  loadPage: () => Promise<void>;
  loadMessage: () => Promise<void>;
  loadSettings: () => Promise<void>;
  loadJobs: () => void;
  applyJobProgress: (event: JobProgressEvent) => void;
  loadSync: () => void;
}

/** What the events change in the window; each is a state setter, the same for the window's life. */
export interface MailEventTargets {
  error: (text: string) => void;
  notice: (text: string) => void;
  surface: (surface: Surface) => void;
  calendarTarget: (target: { id: string; when: string }) => void;
  /** A job started here: its failure is shown in this window. */
  watchJob: (id: string) => void;
}

export function useMailEvents(shell: boolean, latest: RefObject<MailLatest>, on: MailEventTargets): void {
  useEffect(() => {
    if (!shell) return;
    let batch: StoreChanged[] = [];
    let timer: ReturnType<typeof setTimeout> | null = null;
    // Job and sync updates reload their lists once per 80 ms burst.
    const timers: Partial<Record<'loadJobs' | 'loadSync', ReturnType<typeof setTimeout>>> = {};
    const later = (key: 'loadJobs' | 'loadSync') => {
      if (timers[key]) return;
      timers[key] = setTimeout(() => {
        timers[key] = undefined;
        latest.current[key]();
      }, 80);
    };
    const offs = [
      listen('job:progress', (event) => {
        latest.current.applyJobProgress(event);
        later('loadJobs');
      }),
      listen('sync:status', () => later('loadSync')),
      listen('store:changed', (n) => {
        if (n.scope === 'settings') {
          void latest.current.loadSettings();
          return;
        }
        if (n.scope !== 'messages' && n.scope !== 'folders' && n.scope !== 'accounts') return;
        batch.push(n);
        if (timer) return;
        timer = setTimeout(() => {
          const notices = batch;
          batch = [];
          timer = null;
          const l = latest.current;
          void l.loadTree();
          if (pageNeedsReload(notices, l.choice)) void l.loadPage();
          if (messageNeedsReload(notices, l.openId)) void l.loadMessage();
        }, 80);
      }),
      listen('notification', (n) => {
        if (n.kind === 'error') on.error(`${n.title}: ${n.body}`);
      }),
      listen('send:result', (r) => {
        if (!r.ok && r.error) on.error(translateBackendMessage(r.error));
      }),
      // An event link: events belong to the calendar, which cannot show one event yet, so it opens there.
      listenShell<RouteOpen>(ROUTE_OPEN_EVENT, (r) => {
        if (r?.kind === 'event') on.surface('calendar');
      }),
      // A reminder's "open": a task goes to the tasks, an appointment to the calendar around its time.
      listen('reminder:open', (r) => {
        if (!r) return;
        if (r.task) {
          on.surface('tasks');
        } else {
          on.calendarTarget({ id: r.source_id, when: r.when });
          on.surface('calendar');
        }
      }),
      listenShell<unknown>(FILES_DROPPED_EVENT, (payload) => {
        const drop = readFilesDropped(payload);
        if (!drop) return;
        const ratio = window.devicePixelRatio || 1;
        const under = document.elementFromPoint(drop.x / ratio, drop.y / ratio)?.closest('[role="treeitem"]');
        const l = latest.current;
        const folder = under ? (l.folders.find((f) => `folder-${f.id}` === under.id) ?? null) : null;
        const target = emlDropTarget(drop.paths, folder, l.accounts);
        if (!target) {
          on.notice(t('To import these email files, drop them onto a folder under Local Folders, or choose Import mail.'));
          return;
        }
        const count = drop.paths.length;
        backend.messagesImportFiles({ paths: drop.paths, folderId: target.id }).then(
          (job) => {
            on.watchJob(job.id);
            on.notice(t('Import queued: {0} {1}.', count, count === 1 ? t('.eml file') : t('.eml files')));
            l.loadJobs();
          },
          (e) => on.error(failureText(e)),
        );
      }),
    ];
    return () => {
      offs.forEach((off) => off());
      if (timer) clearTimeout(timer);
      Object.values(timers).forEach((id) => clearTimeout(id));
    };
    // The targets are state setters: they never change, so the listeners are set up once.
  }, [shell]);
}
