// What the people and tasks surfaces ask for: which lists to name, and the page they show.
export const PAGE_SIZE = 100;

/**
 * The list ids a query names: null when every list of every account is shown (no profile, nothing hidden),
 * else the shown lists of the shown accounts (possibly none).
 */
export function shownListIds<L extends { id: string; account_id: string }>(
  lists: L[],
  hidden: ReadonlySet<string>,
  shownAccountIds: string[] | null,
): string[] | null {
  const inProfile = lists.filter((l) => shownAccountIds === null || shownAccountIds.includes(l.account_id));
  const shown = inProfile.filter((l) => !hidden.has(l.id));
  if (shownAccountIds === null && shown.length === lists.length) return null;
  return shown.map((l) => l.id);
}

/** The search text sent: null for an empty or blank box. */
export function queryText(text: string): string | null {
  const trimmed = text.trim();
  return trimmed ? trimmed : null;
}

/** Groups lists by account in the order the back end listed them; a group is named by its account. */
export function groupByAccount<L extends { account_id: string }>(
  lists: L[],
  accountName: (id: string) => string,
): { accountId: string; name: string; lists: L[] }[] {
  const groups: { accountId: string; name: string; lists: L[] }[] = [];
  for (const l of lists) {
    let g = groups.find((x) => x.accountId === l.account_id);
    if (!g) {
      g = { accountId: l.account_id, name: accountName(l.account_id), lists: [] };
      groups.push(g);
    }
    g.lists.push(l);
  }
  return groups;
}

/** Calls `run` `delay` ms after the last call; a later call replaces the waiting one. */
export function debounce(delay: number, run: () => void): { request: () => void; cancel: () => void } {
  let timer: ReturnType<typeof setTimeout> | null = null;
  return {
    request: () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        run();
      }, delay);
    },
    cancel: () => {
      if (timer) clearTimeout(timer);
      timer = null;
    },
  };
}
