// The message open in the reading pane: its detail, or the note that its body is not downloaded yet
// (which is then fetched once), marking it read and loading its images as the settings ask.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import type { Account, Folder, MessageDetail } from '../bindings';
import { backend, CommandError } from '../bridge';
import { failureText, t } from '../i18n';
import type { CheckedSettings } from '../settings';
import { canChangeFlag, setFlags } from './actions';
import { coalescedLoad } from './coalesced_load';
import { loadImages } from './ReadingView';

export function useOpenMessage(
  openId: string | null,
  settings: CheckedSettings | null,
  report: (e: unknown) => void,
  setNotice: (text: string) => void,
  /** The latest folders and accounts, read when the message arrives. */
  latestTree: RefObject<{ folders: readonly Folder[]; accounts: readonly Account[] }>,
) {
  const [message, setMessage] = useState<MessageDetail | null>(null);
  const [bodyMissing, setBodyMissing] = useState<string | null>(null);
  /** Why the last download of the open message failed; shown beside the download offer. */
  const [downloadFailed, setDownloadFailed] = useState<string | null>(null);
  const messageSeq = useRef(0);
  const markedRead = useRef<string | null>(null);
  const autoImages = useRef<string | null>(null);

  // Reloads of the open message asked for while one runs wait for it (see coalesced_load).
  const loads = useRef(coalescedLoad());

  const loadMessage = useCallback(async () => {
    if (!openId || settings?.readingPane === 'off') {
      ++messageSeq.current;
      setMessage(null);
      setBodyMissing(null);
      return;
    }
    // One read of the open message; its answer is dropped when another message was opened meanwhile.
    await loads.current.run(openId, async () => {
      const mine = ++messageSeq.current;
      try {
        const detail = await backend.messagesGet({ id: openId });
        if (mine !== messageSeq.current) return;
        setMessage(detail);
        setBodyMissing(null);
        if (detail.remote_content_blocked && settings?.downloadExternalImages && autoImages.current !== openId) {
          autoImages.current = openId;
          loadImages(openId, 'automatic').then(() => loadMessage(), report);
        }
        const mayMark = canChangeFlag('seen', [detail.headers], latestTree.current.folders, latestTree.current.accounts);
        if (settings?.markReadOnOpen && !detail.headers.flags.seen && markedRead.current !== openId && mayMark) {
          markedRead.current = openId;
          setFlags([openId], { seen: true }).catch(report);
        }
      } catch (e) {
        if (mine !== messageSeq.current) return;
        setMessage(null);
        if (e instanceof CommandError && e.code === 'BodyNotCached') setBodyMissing(openId);
        else report(e);
      }
    });
  }, [openId, settings, report, latestTree]);

  const downloadBody = useCallback(
    async (id: string) => {
      setDownloadFailed(null);
      try {
        await backend.messagesDownload({ id });
        setNotice(t('Content downloaded. Updating this message…'));
        await loadMessage();
      } catch (e) {
        setDownloadFailed(failureText(e));
        report(e);
      }
    },
    [loadMessage, report, setNotice],
  );

  // A body that is not downloaded yet is fetched at once, once per message.
  const autoDownloaded = useRef<string | null>(null);
  useEffect(() => {
    if (bodyMissing && autoDownloaded.current !== bodyMissing) {
      autoDownloaded.current = bodyMissing;
      void downloadBody(bodyMissing);
    }
  }, [bodyMissing, downloadBody]);

  return { message, bodyMissing, downloadFailed, loadMessage, downloadBody };
}
