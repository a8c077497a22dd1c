// The Corvane Drive link of one account: whether it is linked, the sign-in in the browser, and the
// drive server address.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { DriveLinkStatus } from '../bindings';
import { backend } from '../bridge';
import { failureText, t, translateBackendMessage } from '../i18n';

/** While a sign-in is pending the status is asked again this often. */
export const DRIVE_LINK_POLL_MS = 2000;

export function DriveLink(props: { account: string }) {
  const [state, setState] = useState<DriveLinkStatus | null>(null);
  const [url, setUrl] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const live = useRef(true);
  const seq = useRef(0);

  /** Takes a new status; the address field follows it unless the user is editing it. */
  const apply = useCallback((next: DriveLinkStatus, resetUrl: boolean) => {
    setState(next);
    if (resetUrl) setUrl(next.url);
  }, []);

  const read = useCallback(
    (resetUrl: boolean) => {
      const mine = ++seq.current;
      return backend.driveStatus({ account: props.account }).then(
        (value) => {
          if (!live.current || mine !== seq.current) return;
          apply(value, resetUrl);
          setError(null);
        },
        (e) => {
          if (live.current && mine === seq.current) setError(failureText(e));
        },
      );
    },
    [props.account, apply],
  );

  useEffect(() => {
    live.current = true;
    setState(null);
    setError(null);
    void read(true);
    return () => {
      live.current = false;
    };
  }, [read]);

  // While the sign-in runs in the browser, the status is asked every 2 s until it ends.
  const linking = state?.linking === true;
  useEffect(() => {
    if (!linking) return;
    const timer = setInterval(() => void read(false), DRIVE_LINK_POLL_MS);
    return () => clearInterval(timer);
  }, [linking, read]);

  const run = (request: (account: string) => Promise<DriveLinkStatus>, resetUrl: boolean, thenRead = false) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    seq.current += 1;
    request(props.account)
      .then(
        (value) => {
          if (!live.current) return;
          apply(value, resetUrl);
          if (thenRead) void read(false);
        },
        (e) => live.current && setError(failureText(e)),
      )
      .finally(() => live.current && setBusy(false));
  };

  const saveUrl = () => run((account) => backend.driveSetUrl({ account, url: url.trim() }), true);
  return (
    <fieldset className="drive-link" aria-busy={busy}>
      <legend>{t('Corvane Drive')}</legend>
      {!state && !error && <p role="status">{t('Loading Drive…')}</p>}
      {error && (
        <p role="alert" className="error-text">
          {error}{' '}
          {!state && (
            <button type="button" onClick={() => void read(true)}>
              {t('Retry')}
            </button>
          )}
        </p>
      )}
      {state && (
        <>
          {state.linked_as ? <p>{t('Linked as {0}', state.linked_as)}</p> : <p className="hint">{t('Link Corvane Drive to use files with this account.')}</p>}
          {state.error && <p role="alert">{translateBackendMessage(state.error)}</p>}
          {state.linking && <p role="status">{t('Complete sign-in in your browser…')}</p>}
          <div className="dialog-buttons start">
            {state.linked_as ? (
              <button type="button" disabled={busy} onClick={() => run((account) => backend.driveUnlink({ account }), false)}>
                {t('Unlink Drive')}
              </button>
            ) : (
              <button type="button" disabled={busy || state.linking} onClick={() => run((account) => backend.driveStartLink({ account }), false, true)}>
                {t('Link Corvane Drive')}
              </button>
            )}
          </div>
          <label>
            {t('Drive server URL')}
            <input
              type="url"
              value={url}
              spellCheck={false}
              onChange={(e) => setUrl(e.target.value)}
              onKeyDown={(e) => {
                // The field sits inside the account form: Enter saves the address, not the account.
                if (e.key === 'Enter') {
                  e.preventDefault();
                  if (url.trim() && url.trim() !== state.url) saveUrl();
                }
              }}
            />
          </label>
          <button type="button" disabled={busy || !url.trim() || url.trim() === state.url} onClick={saveUrl}>
            {t('Save Drive URL')}
          </button>
        </>
      )}
    </fieldset>
  );
}
