// Small components shared by every window.
import { useEffect, useLayoutEffect, useReducer, useRef, useState, type RefObject } from 'react';
import { emitTo, openWindow } from '../bridge';
import { onLanguageChange, t } from '../i18n';

/** Re-renders the calling component when the interface language changes. */
export function useLanguage(): void {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const off = onLanguageChange(bump);
    // Dates and times are drawn again when the shell publishes new regional preferences.
    window.addEventListener('quillpost:regional', bump);
    window.addEventListener('languagechange', bump);
    return () => {
      off();
      window.removeEventListener('quillpost:regional', bump);
      window.removeEventListener('languagechange', bump);
    };
  }, []);
}

/**
 * The window's error line. `text` is already translated; it may hold anything a server or a
 * message author wrote, so it is only ever rendered as a text node.
 */
export function ErrorBanner(props: { text: string | null; onDismiss?: () => void; onRetry?: () => void; children?: React.ReactNode }) {
  if (!props.text) return null;
  return (
    <div className="error-banner" role="alert">
      <span className="error-text">{props.text}</span>
      {props.onRetry && (
        <button type="button" onClick={props.onRetry}>
          {t('Retry')}
        </button>
      )}
      {props.children}
      {props.onDismiss && (
        <button type="button" aria-label={t('Dismiss error')} onClick={props.onDismiss}>
          ×
        </button>
      )}
    </div>
  );
}

/** How long a notice stays in view. */
export const NOTICE_SHOWN_MS = 6000;

/**
 * A passing notice: shown over the window's lower edge, where it moves nothing of the layout, for
 * NOTICE_SHOWN_MS after its text last changed. `children` (an action such as Undo) go and come with it.
 */
export function Notice(props: { text: string | null; children?: React.ReactNode }) {
  // The text whose time in view is over; a new text shows at once.
  const [expired, setExpired] = useState<string | null>(null);
  const text = props.text;
  useEffect(() => {
    setExpired(null);
    if (!text) return;
    const timer = setTimeout(() => setExpired(text), NOTICE_SHOWN_MS);
    return () => clearTimeout(timer);
  }, [text]);
  const shown = text && text !== expired ? text : null;
  return (
    <div className="notice" role="status" aria-live="polite">
      {shown ?? ''}
      {shown && props.children}
    </div>
  );
}

export function OutsideShell(props: { text: string }) {
  return (
    <main className="outside-shell" aria-labelledby="outside-shell-title">
      <h1 id="outside-shell-title">{t('Desktop app required')}</h1>
      <p role="alert">{t(props.text)}</p>
    </main>
  );
}

export function senderText(from: { name: string | null; email: string }[]): string {
  const names = from.map((a) => (a.name && a.name.trim()) || a.email).filter(Boolean);
  return names.length ? names.join(', ') : t('Unknown sender');
}

export function addressList(list: { name: string | null; email: string }[]): string {
  return list.map((a) => (a.name ? `${a.name} <${a.email}>` : a.email)).join(', ');
}

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [href], [tabindex]:not([tabindex="-1"])';

/**
 * Focus handling of a modal dialog: Tab and Shift Tab stay inside it, and when it closes the focus
 * goes back to the control that had it before it opened.
 */
export function useModalFocus(ref: RefObject<HTMLElement | null>): void {
  // Read while rendering: by the time effects run, an autofocused field inside has the focus.
  const [before] = useState<Element | null>(() => document.activeElement);
  useLayoutEffect(() => {
    const root = ref.current;
    if (root && !root.contains(document.activeElement)) {
      (root.querySelector<HTMLElement>('[autofocus]') ?? root.querySelector<HTMLElement>(FOCUSABLE))?.focus();
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || !ref.current) return;
      const items = [...ref.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
      if (!items.length) return;
      const first = items[0];
      const last = items[items.length - 1];
      if (e.shiftKey && (document.activeElement === first || !ref.current.contains(document.activeElement))) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (document.activeElement === last || !ref.current.contains(document.activeElement))) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      const back = before as HTMLElement | null;
      if (back && back.isConnected && typeof back.focus === 'function') back.focus();
    };
  }, [ref, before]);
}

// The browser's own look of a modal <dialog> (a framed box sized to its content) is undone so that the
// element is the full-window backdrop; the box inside carries the dialog's look.
const BACKDROP_RESET: React.CSSProperties = {
  width: 'auto',
  height: 'auto',
  maxWidth: 'none',
  maxHeight: 'none',
  margin: 0,
  padding: 0,
  border: 0,
  color: 'inherit',
};

/**
 * The backdrop of every modal dialog. It is a <dialog> shown modally, so it sits in the page's top
 * layer above everything else (a message list's positioned rows included) and the rest of the
 * window is inert: no click behind it reaches the list. Escape calls `onEscape` and never closes the
 * element by itself; the owner closes the dialog by not rendering it.
 */
export function ModalBackdrop(props: { onEscape: () => void; children: React.ReactNode }) {
  const ref = useRef<HTMLDialogElement>(null);
  const escape = useRef(props.onEscape);
  escape.current = props.onEscape;
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || el.open) return;
    // jsdom has no top layer; there the element is only marked open.
    if (typeof el.showModal === 'function') {
      // Showing it moves the focus to its first control. The control the dialog focused itself keeps it (a
      // suggestion's "Use", a name field), so that Enter does what the dialog offers; a question's answer
      // buttons and destructive buttons leave it where showing put it (Cancel first), so that Enter never
      // deletes or confirms by itself.
      const chosen = document.activeElement;
      el.showModal();
      const question = chosen instanceof HTMLButtonElement && (chosen.classList.contains('destructive') || chosen.closest('[role=alertdialog]') !== null);
      if (chosen instanceof HTMLElement && chosen !== el && el.contains(chosen) && !question && document.activeElement !== chosen) chosen.focus();
    } else el.setAttribute('open', '');
    return () => {
      if (el.open && typeof el.close === 'function') el.close();
    };
  }, []);
  return (
    <dialog
      ref={ref}
      // The box inside is the dialog that assistive technology announces; this is only its backdrop.
      role="presentation"
      className="dialog-backdrop"
      style={BACKDROP_RESET}
      onCancel={(e) => {
        e.preventDefault();
        escape.current();
      }}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          escape.current();
        }
      }}
    >
      {props.children}
    </dialog>
  );
}

/** A modal dialog frame: backdrop, Escape, focus kept inside and given back when it closes. */
/**
 * A modal dialog. With `scrolling`, its children are the title, one `.dialog-scroll` element and the
 * `.dialog-buttons`: only the middle scrolls, so the buttons stay in view however tall the content is.
 */
export function ModalFrame(props: {
  role?: 'dialog' | 'alertdialog';
  labelledBy: string;
  onEscape: () => void;
  scrolling?: boolean;
  /** What assistive technology calls the dialog in place of "dialog". */
  roleDescription?: string;
  children: React.ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useModalFocus(ref);
  return (
    <ModalBackdrop onEscape={props.onEscape}>
      <div
        ref={ref}
        role={props.role ?? 'dialog'}
        aria-roledescription={props.roleDescription}
        aria-modal="true"
        aria-labelledby={props.labelledBy}
        className={props.scrolling ? 'dialog scrolling' : 'dialog'}
      >
        {props.children}
      </div>
    </ModalBackdrop>
  );
}

/** A modal question with a confirm and a cancel button; Escape cancels. Texts are translated by the caller. */
export function ConfirmDialog(props: {
  title: string;
  body?: string;
  confirmLabel: string;
  /** What the button that leaves things as they are says; "Cancel" when not given. */
  cancelLabel?: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useModalFocus(ref);
  return (
    <ModalBackdrop onEscape={props.onCancel}>
      <div
        ref={ref}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="confirm-title"
        aria-describedby={props.body ? 'confirm-body' : undefined}
        className="dialog"
      >
        <h2 id="confirm-title">{props.title}</h2>
        {props.body && <p id="confirm-body">{props.body}</p>}
        <div className="dialog-buttons">
          <button type="button" onClick={props.onCancel}>
            {props.cancelLabel ?? t('Cancel')}
          </button>
          <button type="button" autoFocus onClick={props.onConfirm}>
            {props.confirmLabel}
          </button>
        </div>
      </div>
    </ModalBackdrop>
  );
}

/** The page event that turns an open settings window to one section. */
export const SETTINGS_SECTION_EVENT = 'quillpost:settings-section';

/** Opens (or brings forward) the settings window, on its AI section when asked (an open window is told to
 *  turn to it: the AI status and the AI reminder open the AI settings); rejects with the text to show when
 *  it cannot. */
export function openSettingsWindow(section?: 'ai'): Promise<void> {
  return openWindow({
    label: 'settings',
    url: section ? `index.html?view=settings&section=${section}` : 'index.html?view=settings',
    title: t('Settings, Quillpost'),
    width: 960,
    height: 760,
    minWidth: 680,
    minHeight: 560,
  }).then(
    (opened) => (section && !opened.created ? emitTo('settings', SETTINGS_SECTION_EVENT, section).catch(() => undefined) : undefined),
    () => Promise.reject(new Error(t('Settings could not be opened. Please retry.'))),
  );
}
