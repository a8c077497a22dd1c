// The editor's state outside its form: the settings it uses, the one draft action that runs at a time,
// and the draft as "compose.new" opens it with the accounts and folders it can be sent from.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Account, Draft, Folder } from '../bindings';
import { backend, inShell, listen } from '../bridge';
import { failureText, t } from '../i18n';
import type { ComposeKindParam } from '../query';
import { readSettings } from '../settings';
import { flattenFolderNodes } from '../mail/folder_nodes';
import { formatRecipients, type Fields } from './draft_fields';
import { sanitizeToBody } from './sanitize';
import { unsavedCopiesLeft, type UnsavedCopy } from './unsaved';
import { writingLength } from './WritingTools';

/**
 * The settings the editor uses (signature, writing length), read at opening, whenever the window gains
 * focus and when they change; an answer overtaken by a newer read is dropped.
 */
export function useEditorSettings(setError: (text: string) => void) {
  const [signature, setSignature] = useState('');
  const [writingLen, setWritingLen] = useState(3);
  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    let seq = 0;
    const read = () => {
      const mine = ++seq;
      readSettings().then(
        (s) => {
          if (!live || mine !== seq) return;
          setSignature(typeof s.raw['mail.signature_text'] === 'string' ? (s.raw['mail.signature_text'] as string) : '');
          setWritingLen(writingLength(s.raw['ai.writing_length']));
        },
        (e) => live && mine === seq && setError(failureText(e)),
      );
    };
    read();
    const off = listen('store:changed', (n) => {
      if (n.scope === 'settings') read();
    });
    window.addEventListener('focus', read);
    return () => {
      live = false;
      off();
      window.removeEventListener('focus', read);
    };
    // setError is a state setter: the reads are set up once.
  }, []);
  return { signature, setSignature, writingLen };
}

/** Runs one draft action at a time; a second one asked for meanwhile is refused with a note. */
export function useExclusive(setError: (text: string) => void) {
  const [busy, setBusy] = useState(false);
  const [activity, setActivity] = useState<string | null>(null);
  const busyRef = useRef(false);
  const runExclusive = useCallback(
    async (action: () => Promise<void>, label: string | null = null) => {
      if (busyRef.current) {
        setError(t('Finish the current draft action first.'));
        return;
      }
      busyRef.current = true;
      setBusy(true);
      setActivity(label);
      try {
        await action();
      } catch (e) {
        setError(failureText(e));
      } finally {
        busyRef.current = false;
        setBusy(false);
        setActivity(null);
      }
    },
    [setError],
  );
  return { busy, busyRef, activity, runExclusive };
}

const NO_FIELDS: Fields = {
  accountId: '',
  senderMode: 'Own',
  delegatedOwner: null,
  to: '',
  cc: '',
  bcc: '',
  subject: '',
  text: '',
  priority: 'Normal',
  readReceipt: false,
  deliveryReceipt: false,
};

/** The opened draft's fields, but for the address lines and the subject typed into before it opened. */
function keepTyped(opened: Fields, typed: Fields): Fields {
  const out = { ...opened };
  for (const key of ['to', 'cc', 'bcc', 'subject'] as const) {
    if (typed[key] !== NO_FIELDS[key]) out[key] = typed[key];
  }
  return out;
}

/**
 * The draft the window edits: opened by "compose.new" (a new message, a reply, a forward or a saved
 * draft), or from the copy a crash left on this computer, together with the accounts it can be sent
 * from and the folder tree (for the shared mailboxes an account may send for). A formatted draft starts
 * in the formatted body with its inline pictures.
 */
/** An empty first paragraph: the place left for writing above a signature or a quote. */
const EMPTY_FIRST_PARAGRAPH = /^<p>\s*(<br>)?\s*<\/p>/i;

export function useOpenedDraft(
  props: { kind: ComposeKindParam; source: string | null; to: string | null; account: string | null; restore?: string | null },
  setError: (text: string) => void,
) {
  const [draft, setDraft] = useState<Draft | null>(null);
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [fields, setFields] = useState<Fields>(NO_FIELDS);
  /** Every folder, for the shared mailboxes an account may send for. */
  const [folders, setFolders] = useState<Folder[]>([]);
  const [formatted, setFormatted] = useState(false);
  const [initialHtml, setInitialHtml] = useState('');
  const [pictures, setPictures] = useState<ReadonlyMap<string, string>>(new Map());
  /** The kept copy the window took up, once it has opened from one. */
  const [restored, setRestored] = useState<UnsavedCopy | null>(null);
  /**
   * The text a new draft opened with below the place where the message is written (its signature, a
   * reply's quote): what "Use this draft" keeps. Empty for a draft opened again.
   */
  const [openingTail, setOpeningTail] = useState('');

  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    // The folder tree is asked for at the same time; without it only the accounts' own identities are offered.
    backend.foldersTree({ accountId: null }).then(
      (nodes) => live && setFolders(flattenFolderNodes(nodes)),
      (e) => live && setError(failureText(e)),
    );
    const restore = props.restore ?? null;
    if (restore !== null) {
      // A message a crash left unsaved: the draft and the fields exactly as they were kept.
      Promise.all([unsavedCopiesLeft(), backend.composeAccounts()]).then(
        ([copies, a]) => {
          if (!live) return;
          const copy = copies.find((c) => c.key === restore);
          if (!copy) {
            setError(t('The message is unavailable. It may have been moved or deleted.'));
            return;
          }
          setDraft(copy.draft);
          setAccounts(a);
          setFields(copy.fields);
          setFormatted(copy.formatted);
          if (copy.formatted) setInitialHtml(copy.draft.html ?? '');
          const owner = copy.draft.id ?? copy.source;
          if (copy.formatted && owner && /cid:/i.test(copy.draft.html ?? '')) {
            backend.composeImages({ draftId: owner }).then(
              (list) => live && setPictures(new Map(list.map((p) => [p.content_id, p.data_url]))),
              (e) => live && setError(failureText(e)),
            );
          }
          setRestored(copy);
        },
        (e) => live && setError(failureText(e)),
      );
      return () => {
        live = false;
      };
    }
    Promise.all([backend.composeNew({ kind: props.kind, sourceId: props.source, accountId: props.account }), backend.composeAccounts()]).then(
      ([d, a]) => {
        if (!live) return;
        setDraft(d);
        setAccounts(a);
        const delegated = d.options?.sender_mode === 'OnBehalf' || d.options?.sender_mode === 'SendAs';
        setFields((typed) =>
          keepTyped(
            {
              accountId: d.account_id,
              senderMode: delegated && d.options.delegated_owner ? d.options.sender_mode : 'Own',
              delegatedOwner: delegated ? (d.options.delegated_owner ?? null) : null,
              to: props.kind === 'New' && props.to ? props.to : formatRecipients(d.to),
              cc: formatRecipients(d.cc),
              bcc: formatRecipients(d.bcc),
              subject: d.subject,
              text: d.text,
              priority: d.options?.priority ?? 'Normal',
              readReceipt: d.options?.request_read_receipt === true,
              deliveryReceipt: d.options?.request_delivery_receipt === true,
            },
            typed,
          ),
        );
        if (d.id === null)
          setOpeningTail(d.html !== null && d.html !== undefined ? (sanitizeToBody(d.html.replace(EMPTY_FIRST_PARAGRAPH, '')).textContent ?? '') : d.text);
        if (d.html !== null && d.html !== undefined) {
          setFormatted(true);
          // A new message opens with its signature as the only paragraph: an empty line above it is
          // where the message is written, so that the text does not run into the signature.
          const signatureOnly = props.kind === 'New' && d.id === null && d.text.trim() !== '' && !EMPTY_FIRST_PARAGRAPH.test(d.html);
          setInitialHtml(signatureOnly ? `<p></p>${d.html}` : d.html);
          const owner = d.id ?? props.source;
          if (owner && /cid:/i.test(d.html)) {
            backend.composeImages({ draftId: owner }).then(
              (list) => live && setPictures(new Map(list.map((p) => [p.content_id, p.data_url]))),
              (e) => live && setError(failureText(e)),
            );
          }
        }
      },
      (e) => live && setError(failureText(e)),
    );
    return () => {
      live = false;
    };
    // setError is a state setter; the draft opens again only when what it is opened from changes.
  }, [props.kind, props.source, props.to, props.account, props.restore]);

  return {
    draft,
    setDraft,
    accounts,
    folders,
    fields,
    setFields,
    formatted,
    setFormatted,
    initialHtml,
    setInitialHtml,
    pictures,
    setPictures,
    restored,
    openingTail,
  };
}
