// Opening a message in its own window. The id is checked before anything reaches the shell, and a second
// request for a message whose window is still being created waits for that one instead of asking again.
import { openWindow } from '../bridge';
import { t } from '../i18n';
import { isMessageId, type Theme } from '../query';

const pending = new Map<string, Promise<void>>();

/** Rejects with the text to show: "Invalid message reference." or the window's own failure. */
export function openMessageWindow(id: string, theme: Theme): Promise<void> {
  if (!isMessageId(id)) return Promise.reject(new Error(t('Invalid message reference.')));
  const running = pending.get(id);
  if (running) return running;
  const opening = openWindow({
    label: `message-${id}`,
    url: `index.html?view=message&id=${id}&theme=${theme}`,
    title: t('Message, Quillpost'),
    width: 840,
    height: 720,
    minWidth: 480,
    minHeight: 420,
  })
    .then(
      () => undefined,
      () => Promise.reject(new Error(t('The message window could not be opened. Try again.'))),
    )
    .finally(() => pending.delete(id));
  pending.set(id, opening);
  return opening;
}
