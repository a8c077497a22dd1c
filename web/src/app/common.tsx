// Small components shared by every window.
import { useEffect, useReducer } from 'react';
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
export function ErrorBanner(props: { text: string | null; onDismiss?: () => void; onRetry?: () => void }) {
  if (!props.text) return null;
  return (
    <div className="error-banner" role="alert">
      <span className="error-text">{props.text}</span>
      {props.onRetry && (
        <button type="button" onClick={props.onRetry}>
          {t('Retry')}
        </button>
      )}
      {props.onDismiss && (
        <button type="button" aria-label={t('Dismiss error')} onClick={props.onDismiss}>
          ×
        </button>
      )}
    </div>
  );
}

export function Notice(props: { text: string | null }) {
  return (
    <div className="notice" role="status" aria-live="polite">
      {props.text ?? ''}
    </div>
  );
}

export function OutsideShell(props: { text: string }) {
  return (
    <main className="outside-shell">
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

/** A modal question with a confirm and a cancel button; Escape cancels. Texts are translated by the caller. */
export function ConfirmDialog(props: {
  title: string;
  body?: string;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  return (
    <div
      className="dialog-backdrop"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          props.onCancel();
        }
      }}
    >
      <div role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" aria-describedby={props.body ? 'confirm-body' : undefined} className="dialog">
        <h2 id="confirm-title">{props.title}</h2>
        {props.body && <p id="confirm-body">{props.body}</p>}
        <div className="dialog-buttons">
          <button type="button" onClick={props.onCancel}>
            {t('Cancel')}
          </button>
          <button type="button" autoFocus onClick={props.onConfirm}>
            {props.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
