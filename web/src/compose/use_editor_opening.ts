// What the editor reads when it opens and while it is open: the settings it uses, and the draft as
// "compose.new" opens it with the accounts and folders it can be sent from; and the one draft action that
// runs at a time. Each answer goes to the editor as an event.
import { useCallback, useEffect, useRef } from 'react';
import type { Draft } from '../bindings';
import { backend, inShell, listen } from '../bridge';
import { failureText, t } from '../i18n';
import type { ComposeKindParam } from '../query';
import { readSettings } from '../settings';
import { flattenFolderNodes } from '../mail/folder_nodes';
import { formatRecipients, type Fields } from './draft_fields';
import type { EditorEvent } from './editor_state';
import { sanitizeToBody } from './sanitize';
import { writingLength } from './WritingTools';

type Dispatch = (e: EditorEvent) => void;

/**
 * The settings the editor uses (signature, writing length), read at opening, whenever the window gains
 * focus and when they change; an answer overtaken by a newer read is dropped.
 */
export function useEditorSettings(dispatch: Dispatch) {
  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    let seq = 0;
    const read = () => {
      const mine = ++seq;
      readSettings().then(
        (s) => {
          if (!live || mine !== seq) return;
          const signature = typeof s.raw['mail.signature_text'] === 'string' ? (s.raw['mail.signature_text'] as string) : '';
          dispatch({ type: 'settingsRead', signature, writingLength: writingLength(s.raw['ai.writing_length']) });
        },
        (e) => live && mine === seq && dispatch({ type: 'failed', error: failureText(e) }),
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
  }, [dispatch]);
}

/** Runs one draft action at a time; a second one asked for meanwhile is refused with a note. */
export function useExclusive(dispatch: Dispatch) {
  const busyRef = useRef(false);
  const runExclusive = useCallback(
    async (action: () => Promise<void>, label: string | null = null) => {
      if (busyRef.current) {
        dispatch({ type: 'failed', error: t('Finish the current draft action first.') });
        return;
      }
      busyRef.current = true;
      dispatch({ type: 'actionStarted', label });
      try {
        await action();
      } catch (e) {
        dispatch({ type: 'failed', error: failureText(e) });
      } finally {
        busyRef.current = false;
        dispatch({ type: 'actionEnded' });
      }
    },
    [dispatch],
  );
  return { busyRef, runExclusive };
}

/** An empty first paragraph: the place left for writing above a signature or a quote. */
const EMPTY_FIRST_PARAGRAPH = /^<p>\s*(<br>)?\s*<\/p>/i;

/** The fields a draft opens with; a new message's `to` parameter fills "To". */
function openedFields(d: Draft, kind: ComposeKindParam, to: string | null): Fields {
  const delegated = d.options?.sender_mode === 'OnBehalf' || d.options?.sender_mode === 'SendAs';
  return {
    accountId: d.account_id,
    senderMode: delegated && d.options.delegated_owner ? d.options.sender_mode : 'Own',
    delegatedOwner: delegated ? (d.options.delegated_owner ?? null) : null,
    to: kind === 'New' && to ? to : formatRecipients(d.to),
    cc: formatRecipients(d.cc),
    bcc: formatRecipients(d.bcc),
    subject: d.subject,
    text: d.text,
    priority: d.options?.priority ?? 'Normal',
    readReceipt: d.options?.request_read_receipt === true,
    deliveryReceipt: d.options?.request_delivery_receipt === true,
  };
}

/**
 * The draft the window edits: opened by "compose.new" (a new message, a reply, a forward or a saved
 * draft), together with the accounts it can be sent from and the folder tree (for the shared mailboxes an account may send for). A formatted draft starts
 * in the formatted body with its inline pictures.
 */
export function useOpenedDraft(props: { kind: ComposeKindParam; source: string | null; to: string | null; account: string | null }, dispatch: Dispatch) {
  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    const fail = (e: unknown) => live && dispatch({ type: 'failed', error: failureText(e) });
    const pictures = (owner: string) =>
      backend
        .composeImages({ draftId: owner })
        .then((list) => live && dispatch({ type: 'picturesRead', pictures: new Map(list.map((p) => [p.content_id, p.data_url])) }), fail);
    // The folder tree is asked for at the same time; without it only the accounts' own identities are offered.
    backend.foldersTree({ accountId: null }).then((nodes) => live && dispatch({ type: 'foldersRead', folders: flattenFolderNodes(nodes) }), fail);
    Promise.all([backend.composeNew({ kind: props.kind, sourceId: props.source, accountId: props.account }), backend.composeAccounts()]).then(
      ([d, accounts]) => {
        if (!live) return;
        const html = d.html !== null && d.html !== undefined ? d.html : null;
        const tail = d.id === null ? (html !== null ? (sanitizeToBody(html.replace(EMPTY_FIRST_PARAGRAPH, '')).textContent ?? '') : d.text) : null;
        // A new message opens with its signature as the only paragraph: an empty line above it is
        // where the message is written, so that the text does not run into the signature.
        const signatureOnly = html !== null && props.kind === 'New' && d.id === null && d.text.trim() !== '' && !EMPTY_FIRST_PARAGRAPH.test(html);
        dispatch({ type: 'opened', draft: d, accounts, fields: openedFields(d, props.kind, props.to), html: signatureOnly ? `<p></p>${html}` : html, tail });
        const owner = d.id ?? props.source;
        if (html !== null && owner && /cid:/i.test(html)) void pictures(owner);
      },
      fail,
    );
    return () => {
      live = false;
    };
    // The draft opens again only when what it is opened from changes.
  }, [props.kind, props.source, props.to, props.account, dispatch]);
}
