// Attachment names come from the sender: shown so that they cannot pass for another file type or run
// over the pane.

/** Names longer than this many characters are shortened in the middle, keeping their extension. */
export const SHOWN_NAME_LIMIT = 80;

/** What a character that is not shown as itself becomes. */
const REPLACEMENT = '\ufffd';

// Control characters (C0, DEL, C1) and the marks that reorder text (embeddings, overrides, isolates,
// direction marks): none of them belongs in a file name, and the reordering ones make
// "invoice\u202egpj.sh" read as "invoice…hs.jpg".
// eslint-disable-next-line no-control-regex
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

/** The longest extension kept whole when a name is shortened. */
const EXTENSION_LIMIT = 16;

/**
 * The form of an attachment name that the interface shows: control characters and reordering marks
 * made visible as U+FFFD, and a name over `SHOWN_NAME_LIMIT` characters cut in the middle with "…"
 * so that its start and its extension stay in view. `full` is the whole cleaned name (for a tooltip).
 */
export function shownAttachmentName(name: string): { shown: string; full: string } {
  const full = name.replace(HIDDEN, REPLACEMENT);
  const chars = [...full];
  if (chars.length <= SHOWN_NAME_LIMIT) return { shown: full, full };
  const dot = full.lastIndexOf('.');
  const extension = dot > 0 ? [...full.slice(dot)] : [];
  const tail = extension.length > 0 && extension.length <= EXTENSION_LIMIT ? extension.length + 4 : 8;
  const head = SHOWN_NAME_LIMIT - 1 - tail;
  return { shown: chars.slice(0, head).join('') + '…' + chars.slice(chars.length - tail).join(''), full };
}

/**
 * One attachment name, isolated from the text around it (its own direction cannot reorder the size or
 * the buttons beside it) and cleaned as `shownAttachmentName` says.
 */
export function AttachmentName(props: { name: string; className?: string }) {
  const { shown, full } = shownAttachmentName(props.name);
  return (
    <bdi className={props.className ?? 'attachment-name'} dir="auto" title={full}>
      {shown}
    </bdi>
  );
}

/**
 * The attachments a message lists: all but the pictures of its formatted body, which are shown in the body
 * (an image part with a Content-ID and no file name, such as a sender's logo, in a message with HTML).
 */
export function listedAttachments<A extends { filename: string | null; mime_type: string; content_id: string | null }>(
  attachments: readonly A[],
  hasHtml: boolean,
): A[] {
  return attachments.filter((a) => !(hasHtml && a.content_id && !(a.filename ?? '').trim() && a.mime_type.toLowerCase().startsWith('image/')));
}
