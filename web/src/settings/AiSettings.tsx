// The local AI setting: the user's choice (enable, later, never), and once enabled the download and
// switch-off controls. The choice controls are shared with the main window's first-time introduction.
import { useEffect, useState } from 'react';
import { backend } from '../bridge';
import { failureText, formattingLocale, t, translateBackendMessage } from '../i18n';
import { ErrorBanner } from '../app/common';
import { aiIndicatorText, assistantUsable, useAiDownloadProgress, useAiStatus, type AiStatusView } from '../app/assistant';
import { openLink } from '../mail/links';

/** The terms the embedding model is published under; the user accepts them before activation. */
export const GEMMA_TERMS_URL = 'https://ai.google.dev/gemma/terms';

export type AiChoiceMade = 'enabled' | 'later' | 'never';

/** Why a change of the AI setting failed: the fixed sentence, then the back end's own message. */
function settingFailure(e: unknown): string {
  return `${t('Could not change the AI setting.')} ${failureText(e)}`;
}

/** The speed below which the model job replaces the standard language model with the lighter one. */
const LIGHTER_MODEL_BELOW_TOKENS_PER_SECOND = 8;

/**
 * Whether the model job has replaced the standard model: another model than the selected one was measured
 * below the speed it needs on this computer.
 */
export function switchedToLighterModel(status: AiStatusView): boolean {
  return (status.benchmarks ?? []).some(
    (b) => b.model_id !== status.language_model_id && typeof b.tokens_per_second === 'number' && b.tokens_per_second < LIGHTER_MODEL_BELOW_TOKENS_PER_SECOND,
  );
}

/**
 * "Enable AI" (after accepting the embedding model's terms), "Later" and "Never". `onChosen` hears of a
 * choice the back end accepted; `onBusy` tells whether a choice is being sent, so that a dialog holding
 * the controls does not close over a running request and lose its outcome.
 */
export function AiChoiceControls(props: { onChosen?: (choice: AiChoiceMade) => void; onBusy?: (busy: boolean) => void }) {
  const [accepted, setAccepted] = useState(false);
  const [busy, setBusy] = useState<AiChoiceMade | null>(null);
  const [error, setError] = useState<string | null>(null);
  const { onBusy } = props;
  useEffect(() => onBusy?.(busy !== null), [busy, onBusy]);

  const choose = (choice: AiChoiceMade) => {
    if (busy) return;
    setBusy(choice);
    setError(null);
    const call = choice === 'enabled' ? backend.aiActivate({ acceptEmbeddingTerms: accepted }) : backend.aiChoice({ choice });
    call.then(
      () => {
        setBusy(null);
        props.onChosen?.(choice);
      },
      (e) => {
        setBusy(null);
        setError(settingFailure(e));
      },
    );
  };

  return (
    <div className="ai-choice" aria-busy={busy !== null}>
      <p>
        {t('Activation downloads a language model and EmbeddingGemma from Hugging Face. EmbeddingGemma is subject to the')}{' '}
        <button type="button" className="link-button" onClick={() => void openLink(GEMMA_TERMS_URL).catch((e) => setError(failureText(e)))}>
          {t('Gemma terms of use')}
        </button>
        .
      </p>
      <label>
        <input type="checkbox" checked={accepted} disabled={busy !== null} onChange={(e) => setAccepted(e.target.checked)} />
        {t('I accept the Gemma terms of use for EmbeddingGemma.')}
      </label>
      <div className="dialog-buttons">
        <button type="button" disabled={busy !== null} onClick={() => choose('never')}>
          {t('Never')}
        </button>
        <button type="button" disabled={busy !== null} onClick={() => choose('later')}>
          {t('Later')}
        </button>
        <button type="button" disabled={busy !== null || !accepted} onClick={() => choose('enabled')}>
          {busy === 'enabled' ? t('Starting…') : t('Enable AI')}
        </button>
      </div>
      {error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
    </div>
  );
}

const MIB = 1024 * 1024;
const GIB = 1024 * MIB;

/** A byte count as the settings show download sizes: GiB from one GiB on, MiB below. */
export function aiSizeText(bytes: number): string {
  return bytes >= GIB ? `${(bytes / GIB).toFixed(2)} ${t('GiB')}` : t('{0} MiB', (bytes / MIB).toFixed(1));
}

/** How often the status is asked, and for how long, right after the user changed the AI setting. */
export const AI_STATUS_SOON_MS = 250;
export const AI_STATUS_SOON_FOR_MS = 5000;

/** The settings window's "AI assistant" section. */
/** What the status says of the chosen model and this computer: its state, its measured speed, the hardware. */
export function AiModelFacts(props: { status: AiStatusView }) {
  const s = props.status;
  if (s.choice !== 'enabled') return null;
  const measured = s.benchmarks?.find((b) => b.model_id === s.language_model_id) ?? null;
  const state =
    s.phase === 'benchmarking'
      ? t('Measuring speed')
      : s.phase !== 'models_ready'
        ? null
        : !s.runtime_available
          ? t('Model ready, local runtime missing')
          : measured
            ? t('Model verified and speed measured')
            : null;
  const hardware = s.hardware;
  const number = (n: number, digits = 0) => n.toLocaleString(formattingLocale(), { maximumFractionDigits: digits });
  return (
    <>
      {state && <p>{state}</p>}
      {measured && s.phase === 'models_ready' && (
        <p>{`${number(measured.tokens_per_second, 1)} ${t('tokens per second, measured with')} ${number(measured.generated_tokens)} ${t('output tokens.')}`}</p>
      )}
      {hardware && hardware.memory_bytes !== null && (
        <p className="hint">{`${t('This computer:')} ${number(hardware.cpu_cores)} ${t('CPU cores,')} ${aiSizeText(hardware.memory_bytes)} ${t('memory, tier')} ${hardware.tier}`}</p>
      )}
      {assistantUsable(s) && <p className="hint">{t('AI uses the verified local model. Your instructions and mail content stay on this computer.')}</p>}
    </>
  );
}

export function AiSettingsSection() {
  // For a few seconds after the user started, resumed or stopped a download the status is asked often:
  // one that fails at once (the hub cannot be reached) is shown failed at once, without Pause or Cancel.
  const [hurryUntil, setHurryUntil] = useState(0);
  const { status, error: statusError, refresh } = useAiStatus(Date.now() < hurryUntil ? AI_STATUS_SOON_MS : 3000);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const progress = useAiDownloadProgress(status);
  const changed = () => {
    setHurryUntil(Date.now() + AI_STATUS_SOON_FOR_MS);
    refresh();
  };

  const run = (request: () => Promise<unknown>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    request()
      .then(changed, (e) => setError(settingFailure(e)))
      .finally(() => setBusy(false));
  };
  const retry = () => run(backend.aiDownloadResume);

  if (!status && !statusError) return <p role="status">{t('Loading AI status…')}</p>;
  const downloading = progress.downloading;
  const paused = status?.choice === 'enabled' && status.phase === 'paused';
  const failure = status?.phase === 'error' && status.error ? status.error : null;
  return (
    <section aria-label={t('AI assistant')} aria-busy={busy}>
      <p>{t('Quillpost can help with writing locally. Mail content and AI data stay on this computer. AI is off by default.')}</p>
      {statusError && (
        <ErrorBanner text={`${t('Could not load AI status.')} ${statusError}`}>
          <button type="button" onClick={refresh}>
            {t('Reload status')}
          </button>
        </ErrorBanner>
      )}
      {status && <p role="status">{aiIndicatorText(status)}</p>}
      {status && <AiModelFacts status={status} />}
      {status?.choice === 'enabled' && status.language_model_id && <p className="ai-model">{`${t('Selected language model:')} ${status.language_model_id}`}</p>}
      {status && switchedToLighterModel(status) && (
        <p className="hint">{t('Quillpost automatically switched to the lighter model because the default model achieved fewer than 8 tokens per second.')}</p>
      )}
      {downloading && progress.total > 0 && (
        <p className="ai-download-progress">
          {progress.speed !== null
            ? t('Downloaded {0} of {1} at {2}', aiSizeText(progress.bytes), aiSizeText(progress.total), t('{0}/s', aiSizeText(progress.speed)))
            : t('Downloaded {0} of {1}', aiSizeText(progress.bytes), aiSizeText(progress.total))}
        </p>
      )}
      {status?.choice === 'enabled' && status.phase === 'verifying' && <p className="ai-download-progress">{t('Verifying SHA-256')}</p>}
      {failure && status?.choice === 'enabled' && <ErrorBanner text={translateBackendMessage(failure)} onRetry={busy ? undefined : retry} />}
      {failure && status?.choice !== 'enabled' && (
        <p role="alert" className="error-text">
          {translateBackendMessage(failure)}
        </p>
      )}
      {status && status.choice !== 'enabled' && <AiChoiceControls onChosen={changed} />}
      {status?.choice === 'enabled' && (
        <div className="dialog-buttons">
          {downloading && (
            <button type="button" disabled={busy} onClick={() => run(backend.aiDownloadPause)}>
              {t('Pause')}
            </button>
          )}
          {paused && (
            <button type="button" disabled={busy} onClick={() => run(backend.aiDownloadResume)}>
              {t('Resume')}
            </button>
          )}
          {(downloading || paused) && (
            <button type="button" disabled={busy} onClick={() => run(backend.aiDownloadCancel)}>
              {t('Cancel download')}
            </button>
          )}
          <button type="button" disabled={busy} onClick={() => run(() => backend.aiDeactivate({ removeModels: true }))}>
            {t('Disable AI and remove models')}
          </button>
          <button type="button" disabled={busy} onClick={() => run(() => backend.aiDeactivate({ removeModels: false }))}>
            {t('Disable AI')}
          </button>
        </div>
      )}
      {error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
    </section>
  );
}
