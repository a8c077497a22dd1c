// The mail ribbon above the message list: tabs "Home", "Organize" and "Tools", each a toolbar of the
// mail commands the selection allows.
import { msg, t } from '../i18n';
import type { TransferMode } from './actions';
import { Icon, type IconName } from '../ui/icons';
import { OverflowToolbar } from '../ui/OverflowToolbar';

export type RibbonTab = 'home' | 'organize' | 'tools';
const RIBBON_TABS: [RibbonTab, string][] = [
  ['home', msg('Home')],
  ['organize', msg('Organize')],
  ['tools', msg('Tools')],
];

/** Left and Right move between the ribbon's tabs and choose the one reached. */
function moveRibbonTab(e: React.KeyboardEvent<HTMLElement>): void {
  if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
  const tabs = [...e.currentTarget.querySelectorAll<HTMLElement>('[role="tab"]')];
  const at = tabs.indexOf(document.activeElement as HTMLElement);
  if (at < 0) return;
  e.preventDefault();
  const next = tabs[(at + (e.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
  next.focus();
  next.click();
}

/** What the selection and the chosen folder allow, as the ribbon's buttons show it. */
/** The three answers to the selected message: kind, icon, name, tooltip with its keys, the keys. */
const RESPONSES: ['Reply' | 'ReplyAll' | 'Forward', IconName, string, string, string][] = [
  ['Reply', 'reply', msg('Reply'), msg('Reply (Cmd/Ctrl R)'), 'Control+R'],
  ['ReplyAll', 'replyAll', msg('Reply all'), msg('Reply all (Cmd/Ctrl Shift R)'), 'Control+Shift+R'],
  ['Forward', 'forward', msg('Forward'), msg('Forward (Cmd/Ctrl Shift F)'), 'Control+Shift+F'],
];

export interface MailAllowed {
  newMessage: boolean;
  reply: boolean;
  delete: boolean;
  transfer: boolean;
  archive: boolean;
  seen: boolean;
  flag: boolean;
  notSpam: boolean;
  saveToDrive: boolean;
  createFolder: boolean;
  importMail: boolean;
  exportMail: boolean;
  /** The primary message is unread: the seen button offers "Mark read". */
  primaryUnread: boolean;
  primaryFlagged: boolean;
}

/** The mail commands the ribbon (and the keyboard, menus and command list) run. */
export interface MailActs {
  newMessage(): void;
  respond(kind: 'Reply' | 'ReplyAll' | 'Forward'): void;
  delete(): void;
  transfer(mode: TransferMode): void;
  archive(): void;
  toggleSeen(): void;
  toggleFlag(): void;
  notSpam(): void;
  sync(): void;
  importMail(): void;
  exportMail(): void;
  saveToDrive(): void;
  newFolder(): void;
  commands(): void;
}

/** "Move to…" and "Copy to…"; disabled, their tooltip says what they need of the selection. */
function transferButtons(allowed: MailAllowed, act: MailActs) {
  const hint = allowed.transfer ? undefined : t('Select messages from one account to move or copy them.');
  return (['move', 'copy'] as const).map((verb) => (
    <button key={verb} type="button" disabled={!allowed.transfer} title={hint} onClick={() => act.transfer(verb)}>
      <Icon name={verb} />
      {verb === 'move' ? t('Move to…') : t('Copy to…')}
    </button>
  ));
}

export function Ribbon(props: { tab: RibbonTab; onTab: (tab: RibbonTab) => void; allowed: MailAllowed; act: MailActs }) {
  const { allowed, act } = props;
  // Mail actions that more than one ribbon tab offers.
  const [moveButton, copyButton] = transferButtons(allowed, act);
  const archiveButton = (
    <button type="button" disabled={!allowed.archive} onClick={act.archive}>
      <Icon name="archive" />
      {t('Archive')}
    </button>
  );
  const flagButtons = (
    <>
      <button type="button" disabled={!allowed.seen} onClick={act.toggleSeen}>
        <Icon name={allowed.primaryUnread ? 'markRead' : 'markUnread'} />
        {allowed.primaryUnread ? t('Mark read') : t('Mark unread')}
      </button>
      <button
        type="button"
        disabled={!allowed.flag}
        aria-pressed={allowed.primaryFlagged}
        title={allowed.primaryFlagged ? t('Remove flag') : t('Flag message')}
        onClick={act.toggleFlag}
      >
        <Icon name="flag" />
        {t('Flag message')}
      </button>
      {allowed.notSpam && (
        <button type="button" onClick={act.notSpam}>
          <Icon name="notSpam" />
          {t('Not spam')}
        </button>
      )}
    </>
  );
  return (
    <>
      <div className="ribbon-tabs" role="tablist" onKeyDown={moveRibbonTab}>
        {RIBBON_TABS.map(([tab, label]) => (
          <button
            key={tab}
            type="button"
            role="tab"
            id={`ribbon-tab-${tab}`}
            aria-selected={props.tab === tab}
            aria-controls={`ribbon-${tab}`}
            tabIndex={props.tab === tab ? 0 : -1}
            onClick={() => props.onTab(tab)}
          >
            {t(label)}
          </button>
        ))}
      </div>
      {props.tab === 'home' && (
        <OverflowToolbar className="ribbon" id="ribbon-home" label={t('Home')}>
          <button type="button" disabled={!allowed.newMessage} title={t('New message (Cmd/Ctrl N)')} aria-keyshortcuts="Control+N" onClick={act.newMessage}>
            <Icon name="newMessage" />
            {t('New')}
          </button>
          {RESPONSES.map(([kind, icon, label, tooltip, keys]) => (
            <button key={kind} type="button" disabled={!allowed.reply} title={t(tooltip)} aria-keyshortcuts={keys} onClick={() => act.respond(kind)}>
              <Icon name={icon} />
              {t(label)}
            </button>
          ))}
          <button type="button" disabled={!allowed.delete} aria-keyshortcuts="Delete" onClick={act.delete}>
            <Icon name="delete" />
            {t('Delete')}
          </button>
          {archiveButton}
          {moveButton}
          {copyButton}
          {flagButtons}
          <button type="button" onClick={act.sync} title={t('Sync mail (F9)')} aria-keyshortcuts="F9">
            <Icon name="sync" />
            {t('Send &amp; Receive')}
          </button>
          {allowed.importMail && (
            <button type="button" onClick={act.importMail}>
              <Icon name="importMail" />
              {t('Import mail')}
            </button>
          )}
        </OverflowToolbar>
      )}
      {props.tab === 'organize' && (
        <OverflowToolbar className="ribbon" id="ribbon-organize" label={t('Organize')}>
          {moveButton}
          {copyButton}
          {archiveButton}
          {flagButtons}
          <button type="button" disabled={!allowed.saveToDrive} title={t('Save selected messages to Drive')} onClick={act.saveToDrive}>
            <Icon name="saveToDrive" />
            {t('Save to Drive')}
          </button>
          <button type="button" disabled={!allowed.createFolder} title={t('New folder inside the selected folder')} onClick={act.newFolder}>
            <Icon name="newFolder" />
            {t('New folder')}
          </button>
        </OverflowToolbar>
      )}
      {props.tab === 'tools' && (
        <OverflowToolbar className="ribbon" id="ribbon-tools" label={t('Tools')}>
          <button type="button" disabled={!allowed.importMail} onClick={act.importMail}>
            <Icon name="importMail" />
            {t('Import mail')}
          </button>
          <button
            type="button"
            disabled={!allowed.exportMail}
            title={allowed.exportMail ? t('Export selected messages from one account') : t('Select available messages from one account')}
            onClick={act.exportMail}
          >
            <Icon name="exportMail" />
            {t('Export selected message')}
          </button>
          <button type="button" onClick={act.sync} title={t('Sync mail (F9)')} aria-keyshortcuts="F9">
            <Icon name="sync" />
            {t('Send &amp; Receive')}
          </button>
          <button type="button" title={t('Commands (Cmd/Ctrl K)')} aria-keyshortcuts="Control+K" onClick={act.commands}>
            <Icon name="commands" />
            {t('Commands')}
          </button>
        </OverflowToolbar>
      )}
    </>
  );
}
