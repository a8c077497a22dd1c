// What the editor derives from a draft's fields without drawing anything: recipient lists, the
// "Send later" check, signatures, the senders an account may write as and the identity it uses.
import type { Account, Address, Draft, Folder, Importance, SenderMode } from '../bindings';
import { msg } from '../i18n';

/** Parses a recipient field: addresses separated by commas or semicolons, "Name <a@b>" allowed. */
export function parseRecipients(text: string): Address[] {
  return text
    .split(/[,;]/)
    .map((part) => part.trim())
    .filter(Boolean)
    .map((part) => {
      const m = /^(.*)<([^<>]+)>$/.exec(part);
      if (m) {
        const name = m[1].trim().replace(/^"|"$/g, '');
        return { name: name || null, email: m[2].trim() };
      }
      return { name: null, email: part };
    });
}

export function formatRecipients(list: readonly Address[]): string {
  return list.map((a) => (a.name ? `${a.name} <${a.email}>` : a.email)).join(', ');
}

/** Checks the "Send later" time; returns the instant or an error text. */
export function checkSendLater(local: string, now: Date): { at: string } | { error: string } {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(local);
  const when = m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5])) : new Date(NaN);
  if (!m || Number.isNaN(when.getTime())) return { error: msg('Choose a valid local date and time, or turn off Send later.') };
  if (when.getTime() <= now.getTime()) return { error: msg('Choose a future date and time, or turn off Send later.') };
  return { at: when.toISOString().replace(/\.\d{3}Z$/, 'Z') };
}

/** The send-later time offered first: the next whole hour at least 30 minutes ahead, as "YYYY-MM-DDTHH:MM" local time. */
export function firstSendLaterTime(now: Date): string {
  const at = new Date(now.getFullYear(), now.getMonth(), now.getDate(), now.getHours() + 1);
  if (at.getTime() - now.getTime() < 30 * 60_000) at.setHours(at.getHours() + 1);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}T${pad(at.getHours())}:${pad(at.getMinutes())}`;
}

/** The text a signature adds to a plain body. */
export function appendSignature(text: string, signature: string): string {
  const body = text.replace(/\s+$/, '');
  return body ? `${body}\n\n${signature}` : signature;
}

/** A shared mailbox that an account may send for: its owner's address and the name shown. */
export interface DelegatedMailbox {
  owner: string;
  name: string;
}

/**
 * The shared mailboxes `accountId` may send for: shared inboxes of that account, with an owner, that
 * allow submission and are not virtual; one per owner (addresses compared without regard to case).
 */
export function delegatedMailboxes(folders: readonly Folder[], accountId: string): DelegatedMailbox[] {
  const out: DelegatedMailbox[] = [];
  for (const f of folders) {
    if (f.account_id !== accountId || !f.is_shared || f.shared_role !== 'inbox' || !f.owner || !f.can_submit || f.is_virtual) continue;
    const owner = f.owner;
    if (out.some((m) => m.owner.toLowerCase() === owner.toLowerCase())) continue;
    // The shared mailbox's own folder (the inbox's parent of the same owner) names it; else the address does.
    const parent = f.parent_id ? folders.find((p) => p.id === f.parent_id && p.is_shared && p.owner === owner) : undefined;
    out.push({ owner, name: parent?.name || owner.split('@')[0] });
  }
  return out;
}

/** The value of the "From" choice: the account id for its own identity, else account, mode and owner. */
export function senderValue(accountId: string, mode: SenderMode, owner: string | null): string {
  return mode === 'Own' || !owner ? accountId : `${accountId}|${mode}|${owner}`;
}

export function readSenderValue(value: string): { accountId: string; mode: SenderMode; owner: string | null } {
  const [accountId, mode, ...rest] = value.split('|');
  if ((mode === 'OnBehalf' || mode === 'SendAs') && rest.length) return { accountId, mode, owner: rest.join('|') };
  return { accountId, mode: 'Own', owner: null };
}

/**
 * The identity a draft is written from with `account`: the draft's own identity while it belongs to
 * that account (a reply keeps the address the message was sent to), else the account's first.
 */
export function identityFor(account: Account | undefined, draft: Pick<Draft, 'account_id' | 'identity_email'> | null) {
  if (!account) return null;
  if (draft && draft.account_id === account.id) {
    const own = account.identities.find((i) => i.email === draft.identity_email);
    if (own) return own;
  }
  return account.identities[0] ?? null;
}

/** The editable fields of the draft as the form holds them. */
export interface Fields {
  accountId: string;
  /** Own identity, or sending for a shared mailbox (`owner`) on behalf of it or as it. */
  senderMode: SenderMode;
  delegatedOwner: string | null;
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  text: string;
  priority: Importance;
  readReceipt: boolean;
  deliveryReceipt: boolean;
}
