// The main window's picture of the mailbox outside the message list: accounts, the folder tree with its
// unified counts, profiles, sync states and background jobs, and the reads that refresh them.
import { useCallback, useEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import type { Account, AccountProfileState, Folder, Job, JobProgressEvent, SyncStatus, UnifiedFolderCounts } from '../bindings';
import { backend } from '../bridge';
import { flattenFolderNodes } from './folder_nodes';
import { unlessNotBuilt } from '../ui/not_built';
import { oncePerSecond, type FolderChoice } from './mail_view';
import { behaviourOf } from '../accounts/behaviour';

/** The sync engine's notice for a send interrupted after it may have reached the server. */
export const UNCONFIRMED_DELIVERY = 'Delivery is not confirmed. Check Sent before sending again to avoid duplicate delivery.';

export function useMailbox(reportFailure: (e: unknown) => void, setChoice: Dispatch<SetStateAction<FolderChoice>>) {
  // These reads run by themselves: a feature the back end does not have yet is no error to show.
  const report = useMemo(() => unlessNotBuilt(reportFailure), [reportFailure]);
  const [accounts, setAccounts] = useState<Account[]>([]);
  /** Every account, calendar-only ones included: the calendar, people and task surfaces name theirs. */
  const [allAccounts, setAllAccounts] = useState<Account[]>([]);
  const [folders, setFolders] = useState<Folder[]>([]);
  const [counts, setCounts] = useState<Partial<UnifiedFolderCounts>>({});
  const [syncStates, setSyncStates] = useState<Map<string, SyncStatus>>(new Map());
  /**
   * Accounts with a send whose delivery is not confirmed. The sync status says so only until the next
   * "Send & Receive"; the warning stays until the user, having checked Sent, dismisses it.
   */
  const [unconfirmed, setUnconfirmed] = useState<ReadonlySet<string>>(new Set());
  const [jobs, setJobs] = useState<Job[]>([]);
  const [profiles, setProfiles] = useState<AccountProfileState | null>(null);
  /** An account just added: the next tree read opens its inbox. */
  const addedAccount = useRef<string | null>(null);
  /** The folder counts after a tree reload: at most once a second. */
  const folderCountGate = useRef(oncePerSecond());
  useEffect(() => {
    const gate = folderCountGate.current;
    return () => gate.cancel();
  }, []);

  const loadTree = useCallback(async () => {
    try {
      // Profiles only narrow what is shown: without them (or when they fail) every account shows.
      const profileCall = backend.profilesGet().catch((e) => {
        report(e);
        return null;
      });
      const [a, f, p] = await Promise.all([
        backend.accountsList(),
        backend.foldersTree({ accountId: null }).then((nodes) => flattenFolderNodes(nodes)),
        profileCall,
      ]);
      setAccounts(a.filter((x) => behaviourOf(x).has_mail));
      setAllAccounts(a);
      setProfiles(p);
      setFolders(f);
      const added = addedAccount.current;
      const inbox = added ? f.find((x) => x.account_id === added && x.role === 'inbox' && !x.is_shared) : undefined;
      if (inbox) {
        addedAccount.current = null;
        setChoice({ folder: inbox.id });
      } else {
        setChoice((c) => ('folder' in c && !f.some((x) => x.id === c.folder) ? { unified: 'unified_inbox' } : c));
      }
      const profile = p?.active_profile_id ?? null;
      folderCountGate.current.request(String(profile), () => {
        backend.messagesFolderCounts({ profileId: profile }).then(setCounts, report);
      });
    } catch (e) {
      report(e);
    }
  }, [report, setChoice]);

  const loadSync = useCallback(() => {
    backend.syncStatus().then((list) => {
      setSyncStates(new Map(list.map((x) => [x.account_id, x])));
      const flagged = list.filter((x) => x.state === 'error' && x.detail === UNCONFIRMED_DELIVERY).map((x) => x.account_id);
      if (flagged.length) setUnconfirmed((s) => (flagged.every((id) => s.has(id)) ? s : new Set([...s, ...flagged])));
    }, report);
  }, [report]);

  const dismissUnconfirmed = useCallback((accountId: string) => {
    setUnconfirmed((s) => new Set([...s].filter((id) => id !== accountId)));
  }, []);

  const loadJobs = useCallback(() => {
    backend.jobsList().then(setJobs, report);
  }, [report]);

  /** A job's new state and counters, shown at once; the next list read brings the rest (its error text). */
  const applyJobProgress = useCallback((event: JobProgressEvent) => {
    setJobs((list) => {
      const at = list.findIndex((j) => j.id === event.job_id);
      if (at < 0) return list;
      const old = list[at];
      const p = event.progress;
      const same =
        old.state === event.state &&
        old.progress.total === p.total &&
        old.progress.done === p.done &&
        old.progress.failed === p.failed &&
        old.progress.skipped === p.skipped;
      if (same) return list;
      const next = list.slice();
      next[at] = { ...old, state: event.state, progress: event.progress };
      return next;
    });
  }, []);

  /** Opens the inbox of an account that was just added once the next tree read lists it. */
  const openWhenListed = useCallback((accountId: string) => {
    addedAccount.current = accountId;
  }, []);

  return {
    accounts,
    allAccounts,
    folders,
    counts,
    syncStates,
    unconfirmed,
    dismissUnconfirmed,
    jobs,
    profiles,
    loadTree,
    loadSync,
    loadJobs,
    applyJobProgress,
    openWhenListed,
  };
}
