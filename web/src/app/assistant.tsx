// Local writing help in the main window: the AI status, its indicator and the reminder to try it (the
// assistant panel, "Ask Quillpost", is AssistantPanel.tsx).
import { useCallback, useEffect, useRef, useState } from 'react';
import type { AiDownload, AiStatus } from '../bindings';
import { AI_STATUS_CHANGED, backend, listenShell } from '../bridge';
import { failureText, t, translateBackendMessage } from '../i18n';
import { ModalFrame } from './common';
import { isNotBuilt } from '../ui/not_built';

/** What the page reads of "ai.status". */
export type AiStatusView = Pick<AiStatus, 'choice' | 'phase' | 'runtime_available' | 'error'> & {
  downloads: Pick<AiDownload, 'bytes' | 'total' | 'verified_bytes' | 'verified'>[];
} & Partial<Pick<AiStatus, 'hardware' | 'language_model_id' | 'benchmarks'>>;

function percent(part: number, whole: number): number {
  return whole > 0 ? Math.min(100, Math.floor((part * 100) / whole)) : 0;
}

/**
 * The writing help's failures that the AI settings can mend: the AI switched off or its set-up not
 * finished, the model file missing or unverified, the local model server missing, not starting or failing
 * with the model.
 */
const AI_FAILURES_MENDED_IN_SETTINGS = [
  'Activate AI and finish the verified model download first',
  'AI was disabled during rewriting',
  'AI was disabled during composition',
  'AI was disabled during planning',
  'The local language model is missing',
  'The local language model is not verified',
  'The local AI runtime is not available',
  'The local AI runtime could not load the model',
  'The local AI runtime stopped repeatedly',
  'Local AI runtime could not start',
];

/** Whether a failure as shown (the translated back-end message) is one the AI settings can mend. */
export function aiSettingsCanMend(shown: string | null): boolean {
  return shown !== null && AI_FAILURES_MENDED_IN_SETTINGS.some((m) => translateBackendMessage(m) === shown);
}

/** Bytes of all downloads from the status polls, and the speed over the last poll. */
export function useAiDownloadProgress(status: AiStatusView | null) {
  const downloading = status?.choice === 'enabled' && status.phase === 'downloading';
  const bytes = status ? status.downloads.reduce((sum, d) => sum + d.bytes, 0) : 0;
  const total = status ? status.downloads.reduce((sum, d) => sum + d.total, 0) : 0;
  const last = useRef<{ bytes: number; at: number } | null>(null);
  const [speed, setSpeed] = useState<number | null>(null);
  useEffect(() => {
    if (!downloading) {
      last.current = null;
      setSpeed(null);
      return;
    }
    const now = Date.now();
    const before = last.current;
    if (!before) {
      last.current = { bytes, at: now };
      return;
    }
    if (now > before.at) setSpeed(Math.max(0, ((bytes - before.bytes) * 1000) / (now - before.at)));
    last.current = { bytes, at: now };
  }, [downloading, bytes, status]);
  return { downloading, bytes, total, speed };
}

/** The indicator's text for a status. */
export function aiIndicatorText(status: AiStatusView): string {
  if (status.choice !== 'enabled') return t('AI: niet actief');
  switch (status.phase) {
    case 'models_ready':
      return t('AI: modellen gereed');
    case 'error':
      return t('AI: fout');
    case 'paused':
      return t('AI: gepauzeerd');
    case 'benchmarking':
      return t('AI: snelheid meten');
    case 'verifying': {
      const file = status.downloads.find((d) => d.total > 0 && d.bytes >= d.total && !d.verified);
      return t('AI: verifying {0}%', file ? percent(file.verified_bytes, file.total) : 0);
    }
    case 'downloading': {
      const bytes = status.downloads.reduce((sum, d) => sum + d.bytes, 0);
      const total = status.downloads.reduce((sum, d) => sum + d.total, 0);
      return t('AI: downloading {0}%', percent(bytes, total));
    }
    default:
      return t('AI: niet actief');
  }
}

/** The assistant can be asked only with the local model chosen, ready and its runtime installed. */
export function assistantUsable(status: AiStatusView | null): boolean {
  return status !== null && status.choice === 'enabled' && status.phase === 'models_ready' && status.runtime_available;
}

/**
 * Asks "ai.status" now and then every `everyMs` while mounted: not while the page is hidden, and not at all
 * where the build has no local AI; the page shown again, its window focused or an AI command answered
 * anywhere (AI_STATUS_CHANGED) asks at once, and a question already under way is followed by one more. A
 * failure gives its message instead. `refresh` asks again at once (after the user changed the AI setting).
 */
export function useAiStatus(everyMs: number): { status: AiStatusView | null; error: string | null; notBuilt: boolean; refresh: () => void } {
  const [state, setState] = useState<{ status: AiStatusView | null; error: string | null; notBuilt: boolean }>({ status: null, error: null, notBuilt: false });
  const [round, setRound] = useState(0);
  const refresh = useCallback(() => setRound((r) => r + 1), []);
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let asking = false;
    // The status changed while a question was under way, whose answer may come from before the change.
    let askAgain = false;
    // The wait before the next question; null: none (this build has no local AI).
    let next: number | null = everyMs;
    const schedule = () => {
      if (timer) clearTimeout(timer);
      timer = null;
      if (!live || asking || document.hidden || next === null) return;
      timer = setTimeout(ask, next);
    };
    const ask = () => {
      timer = null;
      if (asking) return;
      asking = true;
      backend
        .aiStatus()
        .then(
          (status) => {
            if (!live) return;
            setState({ status, error: null, notBuilt: false });
          },
          (e) => {
            if (!live) return;
            // A failure may pass; a build without the local AI has nothing to ask again.
            next = isNotBuilt(e) ? null : everyMs;
            setState({ status: null, error: failureText(e), notBuilt: isNotBuilt(e) });
          },
        )
        .finally(() => {
          asking = false;
          if (askAgain && live && !document.hidden) {
            askAgain = false;
            ask();
          } else {
            schedule();
          }
        });
    };
    const again = () => {
      if (!live || document.hidden || next === null) return;
      if (asking) {
        askAgain = true;
        return;
      }
      if (timer) clearTimeout(timer);
      ask();
    };
    const shownOrHidden = () => (document.hidden ? schedule() : again());
    document.addEventListener('visibilitychange', shownOrHidden);
    window.addEventListener('focus', again);
    const offChanged = listenShell(AI_STATUS_CHANGED, again);
    ask();
    return () => {
      live = false;
      document.removeEventListener('visibilitychange', shownOrHidden);
      window.removeEventListener('focus', again);
      offChanged();
      if (timer) clearTimeout(timer);
    };
  }, [everyMs, round]);
  return { ...state, refresh };
}

/** The header's status indicator; it opens the AI settings and tells the window the user's choice. */
export function AiIndicator(props: { onOpenSettings: () => void; onChoice?: (choice: string | null) => void }) {
  const { status, error, notBuilt } = useAiStatus(3000);
  const { onChoice } = props;
  const choice = status?.choice ?? null;
  useEffect(() => onChoice?.(choice), [choice, onChoice]);
  // Without the local AI in this build there is nothing to report or to open.
  if ((!status && !error) || notBuilt) return null;
  const text = status ? aiIndicatorText(status) : t('AI: fout');
  const failure = status?.phase === 'error' ? status.error : null;
  const detail = error ?? (failure ? translateBackendMessage(failure) : null);
  return (
    <button type="button" className="ai-indicator" title={detail ?? undefined} aria-label={detail ? `${text}: ${detail}` : text} onClick={props.onOpenSettings}>
      {text}
    </button>
  );
}

export const REMINDER_EVERY_MS = 60 * 60 * 1000;

/**
 * After the user chose "later", the window asks "ai.reminder_claim" while it is visible and focused:
 * at once, on focus, on becoming visible and every hour. A claimed reminder offers the AI settings.
 */
export function AiReminder(props: { later: boolean; onOpenSettings: () => void }) {
  const [shown, setShown] = useState(false);
  const { later } = props;
  useEffect(() => {
    if (!later) return;
    let live = true;
    let asking = false;
    const claim = () => {
      if (asking || document.hidden || !document.hasFocus()) return;
      asking = true;
      backend
        .aiReminderClaim()
        .then(
          (due) => {
            if (live && due === true) setShown(true);
          },
          // A reminder that cannot be claimed stays for a later try; nothing to show meanwhile.
          () => undefined,
        )
        .finally(() => {
          asking = false;
        });
    };
    const onVisible = () => {
      if (!document.hidden) claim();
    };
    claim();
    window.addEventListener('focus', claim);
    document.addEventListener('visibilitychange', onVisible);
    const hourly = setInterval(claim, REMINDER_EVERY_MS);
    return () => {
      live = false;
      window.removeEventListener('focus', claim);
      document.removeEventListener('visibilitychange', onVisible);
      clearInterval(hourly);
    };
  }, [later]);
  if (!shown) return null;
  return (
    <ModalFrame labelledBy="ai-reminder-title" roleDescription={t('AI-assistent herinnering')} onEscape={() => setShown(false)}>
      <h2 id="ai-reminder-title">{t('AI-assistent proberen?')}</h2>
      <p>{t('Je koos eerder voor Later. Je kunt de lokale schrijfhulp nu activeren.')}</p>
      <div className="dialog-buttons">
        <button type="button" title={t('Herinnering sluiten')} onClick={() => setShown(false)}>
          {t('Sluiten')}
        </button>
        <button
          type="button"
          onClick={() => {
            setShown(false);
            props.onOpenSettings();
          }}
        >
          {t('Open AI-instellingen')}
        </button>
      </div>
    </ModalFrame>
  );
}
