// Searching the accounts' servers for the words of the search field ("messages.search"): what may be
// searched from the folder shown, the request with its progress, and the results that take the list's
// place until the words, the folder or the profile change.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Account, Folder, MessageRow } from '../bindings';
import { backend } from '../bridge';
import { msg } from '../i18n';
import type { FolderChoice } from './mail_view';

/** What the list shows of a server search: nothing yet, the request under way, or its results. */
export type ServerSearchState = { kind: 'idle' } | { kind: 'searching'; text: string } | { kind: 'results'; text: string; rows: MessageRow[]; found: number };

export interface ServerSearchPlan {
  /** The folder to search, or null for every folder of every account. */
  scope: string | null;
  /** Why the servers cannot be asked from here (a catalogue text), or null when they can. */
  refusal: string | null;
}

function searchesServer(account: Account | undefined): boolean {
  return !!account && account.behaviour.syncs_with_server && account.capabilities.mail && account.capabilities.server_search;
}

/**
 * What a server search from `choice` asks: one folder of an account whose server searches mail, or (from a
 * unified folder) every folder, when at least one shown account's server searches mail.
 */
export function serverSearchPlan(
  choice: FolderChoice,
  folders: readonly Folder[],
  accounts: readonly Account[],
  shownAccounts: readonly Account[],
): ServerSearchPlan {
  if ('unified' in choice) {
    return { scope: null, refusal: shownAccounts.some(searchesServer) ? null : msg('None of these accounts can search on a server.') };
  }
  const folder = folders.find((f) => f.id === choice.folder);
  const account = folder ? accounts.find((a) => a.id === folder.account_id) : undefined;
  if (!folder || folder.is_virtual || !searchesServer(account)) {
    return { scope: choice.folder, refusal: msg('This folder is not searched on a server.') };
  }
  return { scope: folder.id, refusal: null };
}

/**
 * The server search of the main window. `key` names what the results belong to (the search words, the
 * folder and the profile): when it changes, shown results and an answer still on its way are dropped.
 * Rows of accounts outside the shown ones are left out, and the number found shrinks by as many.
 */
export function useServerSearch(key: string, shownAccountIds: readonly string[], report: (e: unknown) => void) {
  const [state, setState] = useState<ServerSearchState>({ kind: 'idle' });
  const seq = useRef(0);
  // The key the shown state belongs to. A search started right after the words settled may run before the
  // effect of their key: it already belongs to that key, which must not drop it again.
  const rendered = useRef(key);
  rendered.current = key;
  const settled = useRef(key);
  useEffect(() => {
    if (settled.current === key) return;
    settled.current = key;
    seq.current += 1;
    setState({ kind: 'idle' });
  }, [key]);
  const shown = useRef(shownAccountIds);
  shown.current = shownAccountIds;

  const start = useCallback(
    async (text: string, scope: string | null) => {
      const words = text.trim();
      if (!words) return;
      settled.current = rendered.current;
      const mine = ++seq.current;
      setState({ kind: 'searching', text: words });
      try {
        const page = await backend.messagesSearch({ query: words, scope });
        if (mine !== seq.current) return;
        const rows = page.rows.filter((r) => shown.current.includes(r.account_id));
        setState({ kind: 'results', text: words, rows, found: Math.max(rows.length, page.total - (page.rows.length - rows.length)) });
      } catch (e) {
        if (mine !== seq.current) return;
        setState({ kind: 'idle' });
        report(e);
      }
    },
    [report],
  );

  const close = useCallback(() => {
    seq.current += 1;
    setState({ kind: 'idle' });
  }, []);

  return { state, start, close };
}
