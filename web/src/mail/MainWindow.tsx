// The main window: navigation rail, header, error banner and the mail surface. Its state is
// main_window_state.ts, what it does use_main_window.ts (with the mailbox, the pages of the list, the open
// message, the window's events and the mail actions in hooks of their own); this file draws, with the
// surfaces drawing themselves (Rail, AppHeader, FolderPane, Ribbon, MessageListPane, ReadingPane).
import { msg, t } from '../i18n';
import { CalendarOverview } from './CalendarOverview';
import { ReminderPanel } from './ReminderPanel';
import { ProfileManager } from './ProfileManager';
import { CalendarSurface } from '../calendar/CalendarSurface';
import { PeopleSurface } from '../people/PeopleSurface';
import { TasksSurface } from '../tasks/TasksSurface';
import { AiReminder } from '../app/assistant';
// The assistant loads with its styles when first opened.
const AssistantPanel = lazy(() => import('../app/AssistantPanel').then((m) => ({ default: m.AssistantPanel })));
import { AiIntroduction } from '../app/AiIntroduction';
import { ConfirmDialog, OutsideShell, useLanguage } from '../app/common';
import { CommandList } from '../app/CommandList';
import { openMessageWindow } from './message_windows';
import { PopupMenu } from '../app/menu';
import { FolderDialog } from './FolderDialog';
import { MoveDialog } from './MoveDialog';
import { DrivePanel } from '../drive/DrivePanel';
import { ViewControls } from './ViewControls';
import { AccountSetup } from '../accounts/AccountSetup';
import { FolderPane } from './FolderPane';
import type { Surface } from './mail_view';
import { MessageListPane } from './MessageListPane';
import { lazy, Suspense, useState } from 'react';
import { backend } from '../bridge';
import { ReadingPane } from './ReadingPane';
import { loadImages } from './ReadingView';
import { Ribbon } from './Ribbon';
import { selectAll } from './selection';
import { AppHeader, Rail, StatusArea } from './WindowFrame';
import { commandEntries, folderMenuItems, rowMenuItems } from './mail_commands';
import { UNDO_NOTICES } from './main_window_state';
import { useMainWindow } from './use_main_window';
import { behaviourOf } from '../accounts/behaviour';

type Main = ReturnType<typeof useMainWindow>;

export function MainWindow(props: { surface?: Surface; now?: () => Date }) {
  useLanguage();
  const main = useMainWindow(props);
  const [managingProfiles, setManagingProfiles] = useState(false);
  // The Drive folder that the last save to Drive goes to, offered beside its notice.
  const [driveFolder, setDriveFolder] = useState<{ account: string; node: string } | null>(null);
  const { state, dispatch, mailbox, activeProfile, deletion, windows } = main;
  const { settings } = state;
  if (!main.shell) return <OutsideShell text={msg('Open the Quillpost desktop app to access your local mail.')} />;
  const shownAccountIds = activeProfile ? activeProfile.account_ids : null;
  return (
    <div data-window="main" className={`app theme-${settings?.theme ?? 'system'} density-${settings?.density ?? 'normal'}`}>
      <Rail
        profiles={mailbox.profiles}
        surface={state.surface}
        onProfile={(id) => void main.selectProfile(id)}
        onManageProfiles={() => setManagingProfiles(true)}
        onSurface={(surface) => dispatch({ type: 'surface', surface })}
        onAccounts={() => windows.openAccounts()}
        onSettings={windows.openSettings}
      />
      <AppHeader
        surface={state.surface}
        searchRef={main.searchRef}
        searchText={state.searchText}
        onSearchText={(text) => dispatch({ type: 'searchTyped', text })}
        onAssistant={() => dispatch({ type: 'assistant', open: true })}
        onCommands={() => dispatch({ type: 'commands', open: true })}
        onAiSettings={windows.openAiSettings}
        onAiChoice={main.setAiChoice}
        calendarOverview={settings ? settings.calendarOverview : null}
        onCalendarOverview={(shown) => void main.saveAndRead({ 'layout.calendar_overview': shown })}
      />
      <StatusArea
        error={state.error}
        onDismissError={() => {
          dispatch({ type: 'errorDismissed' });
          deletion.setGooglePermission(null);
        }}
        googlePermission={deletion.googlePermission}
        onAuthorizeGoogle={deletion.authorizeGoogleDeletion}
        notice={state.notice}
        onUndo={deletion.canUndo && UNDO_NOTICES.some((text) => state.notice === t(text)) ? () => void deletion.undo() : undefined}
        onOpenInDrive={driveFolder && state.notice === t('Saving to Drive…') ? () => void backend.driveOpenItem(driveFolder).catch(main.report) : undefined}
      />
      <MainDialogs main={main} onDriveSaved={setDriveFolder} />
      {managingProfiles && (
        <ProfileManager accounts={mailbox.allAccounts} onChanged={() => void mailbox.loadTree()} onClose={() => setManagingProfiles(false)} />
      )}
      {state.surface === 'calendar' ? (
        <CalendarSurface accounts={mailbox.allAccounts} shownAccountIds={shownAccountIds} target={state.calendarTarget} now={props.now} />
      ) : state.surface === 'people' ? (
        <PeopleSurface accounts={mailbox.allAccounts} shownAccountIds={shownAccountIds} />
      ) : state.surface === 'tasks' ? (
        <TasksSurface accounts={mailbox.allAccounts} shownAccountIds={shownAccountIds} />
      ) : (
        <MailSurface main={main} />
      )}
    </div>
  );
}

/** The dialogs, menus and panels over the window. */
function MainDialogs(props: { main: Main; onDriveSaved: (folder: { account: string; node: string }) => void }) {
  const { main } = props;
  const { state, dispatch, mailbox, deletion, windows, transfers, selectedRows } = main;
  const { setupOpen, signInFor, menu, introOpen, introDone, assistantOpen } = state;
  const askPermanent = deletion.askPermanent;
  return (
    <>
      {setupOpen && (
        <AccountSetup
          onClose={() => dispatch({ type: 'setup', open: false })}
          onAdded={(account) => {
            dispatch({ type: 'setup', open: false });
            mailbox.openWhenListed(account.id);
            void mailbox.loadTree();
          }}
        />
      )}
      {signInFor && (
        <AccountSetup
          update={signInFor}
          onClose={() => dispatch({ type: 'signIn', account: null })}
          onAdded={() => {
            dispatch({ type: 'signIn', account: null });
            void mailbox.loadTree();
            mailbox.loadSync();
          }}
        />
      )}
      {askPermanent && (
        <ConfirmDialog
          title={askPermanent.length === 1 ? t('Permanently delete message?') : t('Permanently delete {0} messages?', askPermanent.length)}
          body={t('The selected mail and its attachments will be permanently deleted. This cannot be undone.')}
          confirmLabel={t('Delete permanently')}
          onCancel={() => deletion.setAskPermanent(null)}
          onConfirm={() => void deletion.deletePermanently(askPermanent)}
        />
      )}
      {menu && (
        <PopupMenu
          label={menu.folder ? t('Folder actions') : t('Mail commands')}
          items={
            menu.folder
              ? folderMenuItems(menu.folder, mailbox.folders, mailbox.accounts, {
                  markAllRead: main.markAllRead,
                  dialog: (request) => dispatch({ type: 'folderDialog', request }),
                })
              : rowMenuItems(main.allowed, main.act, main.primaryRow, (row) => void main.openRow(row))
          }
          x={menu.x}
          y={menu.y}
          onClose={() => dispatch({ type: 'menu', menu: null })}
        />
      )}
      <AiReminder later={state.aiChoice === 'later'} onOpenSettings={windows.openAiSettings} />
      {introOpen && !introDone && !setupOpen && !signInFor && !assistantOpen && (
        <AiIntroduction onClose={() => dispatch({ type: 'introDone' })} onChosen={() => dispatch({ type: 'introDone' })} />
      )}
      {assistantOpen && (
        <Suspense fallback={null}>
          <AssistantPanel
            sourceMessageId={main.openId}
            accounts={mailbox.accounts}
            onClose={() => dispatch({ type: 'assistant', open: false })}
            onOpenSettings={windows.openAiSettings}
            onOpenDraft={(draftId) => windows.openCompose('New', draftId)}
            onOpenMessage={(id) => openMessageWindow(id, state.settings?.theme ?? 'system').catch((e: Error) => dispatch({ type: 'failed', error: e.message }))}
            onReport={main.setNotice}
          />
        </Suspense>
      )}
      {state.commandsOpen && (
        <CommandList
          entries={commandEntries(
            { ...main.allowed, sync: mailbox.accounts.some((a) => behaviourOf(a).syncs_with_server), editDraft: main.rules.canEditDraft },
            main.act,
            main.win,
          )}
          onClose={() => dispatch({ type: 'commands', open: false })}
        />
      )}
      {state.driveSave && (
        <DrivePanel
          mode="save"
          accountId={state.driveSave.accountId}
          messageIds={state.driveSave.ids}
          onCancel={() => dispatch({ type: 'driveSave', save: null })}
          onSaved={(_job, folder) => {
            props.onDriveSaved({ account: state.driveSave!.accountId, node: folder });
            dispatch({ type: 'driveSave', save: null });
            dispatch({ type: 'notice', text: t('Saving to Drive…') });
            mailbox.loadJobs();
          }}
        />
      )}
      {transfers.transferMode && main.rules.transferAccount && (
        <MoveDialog
          mode={transfers.transferMode}
          rows={selectedRows}
          source={main.rules.transferAccount}
          folders={mailbox.folders}
          accounts={mailbox.accounts}
          busy={transfers.transferBusy}
          onCancel={() => transfers.setTransferMode(null)}
          onChoose={(target) => void transfers.transfer(transfers.transferMode!, selectedRows, target)}
        />
      )}
      {state.folderDialog && (
        <FolderDialog
          request={state.folderDialog}
          onClose={() => dispatch({ type: 'folderDialog', request: null })}
          onDone={(text) => {
            dispatch({ type: 'folderDialog', request: null });
            if (text) dispatch({ type: 'notice', text });
            void mailbox.loadTree();
          }}
        />
      )}
    </>
  );
}

/** The mail surface: folders, the list with its ribbon and view controls, the reading pane and the overview. */
function MailSurface(props: { main: Main }) {
  const { main } = props;
  const { state, dispatch, mailbox, pages, reading, transfers, panes, rows } = main;
  const { settings, selection } = state;
  const { folderPane, listWidth, listHeight } = panes;
  return (
    <main className={`mail-surface pane-${settings?.readingPane ?? 'right'}`} aria-label={t('Mail workspace')}>
      <FolderPane
        width={folderPane.value}
        profileName={main.activeProfile ? main.activeProfile.name : null}
        shownAccounts={main.shownAccounts}
        accounts={mailbox.accounts}
        folders={mailbox.folders}
        counts={mailbox.counts}
        syncStates={mailbox.syncStates}
        unconfirmed={mailbox.unconfirmed}
        onDismissUnconfirmed={mailbox.dismissUnconfirmed}
        jobs={mailbox.jobs}
        choice={state.choice}
        dropTarget={transfers.dropTarget}
        createRoot={main.rules.createRoot}
        onPick={(choice) => dispatch({ type: 'picked', choice })}
        onFolderMenu={(folder, x, y) => dispatch({ type: 'menu', menu: { folder, x, y } })}
        dropHandlers={transfers.dropHandlers}
        onCreateFolder={(account) => dispatch({ type: 'folderDialog', request: { kind: 'create', folder: null, account } })}
        onAddAccount={() => dispatch({ type: 'setup', open: true })}
        onOpenAccount={(id) => main.windows.openAccounts(id)}
        onReconnect={main.reconnect}
        onSignIn={(account) => dispatch({ type: 'signIn', account })}
        onJobControl={main.jobControl}
      />
      {folderPane.divider}
      <section
        className="list-pane"
        aria-label={t('Messages')}
        style={
          settings?.readingPane === 'bottom'
            ? { flex: `0 0 ${listHeight.value}px`, height: listHeight.value, width: '100%' }
            : settings?.readingPane === 'off'
              ? { flex: '1 1 auto' }
              : { flex: `0 1 ${listWidth.value}px` }
        }
      >
        <Ribbon tab={state.ribbonTab} onTab={(tab) => dispatch({ type: 'ribbonTab', tab })} allowed={main.allowed} act={main.act} />
        {settings && <ViewControls settings={settings} onSave={(patch) => main.saveAndRead(patch)} />}
        <MessageListPane
          listState={pages.listState}
          range={pages.range}
          filtered={!!settings && (settings.filters.unread || settings.filters.flagged || settings.filters.attachments)}
          searched={state.search.trim() !== ''}
          hasPrevious={pages.pageIndex > 0}
          hasNext={!!pages.page.next_cursor}
          onSelectPage={() => dispatch({ type: 'selection', update: selectAll(rows.map((r) => r.id)) })}
          onPrevious={pages.previous}
          onNext={pages.next}
          rows={rows}
          selection={selection}
          onSelect={main.setSelection}
          onOpen={(row) => void main.openRow(row)}
          onRowMenu={(_, x, y) => dispatch({ type: 'menu', menu: { folder: null, x, y } })}
          onDragRows={transfers.startDrag}
          onDragEnd={transfers.endDrag}
          compact={settings?.density === 'compact'}
          grouped={(settings?.groups ?? true) && (settings?.sort ?? 'received_desc').startsWith('received_')}
          now={main.now()}
        />
      </section>
      {settings?.readingPane === 'bottom' ? listHeight.divider : settings?.readingPane !== 'off' ? listWidth.divider : null}
      {settings?.readingPane !== 'off' && (
        <ReadingPane
          message={reading.message}
          bodyMissing={reading.bodyMissing}
          downloadFailed={reading.downloadFailed}
          selected={selection.selected.size}
          onLoadImages={(message) => loadImages(message.headers.id, 'once').then(() => reading.loadMessage(), main.report)}
          onDownload={(id) => void reading.downloadBody(id)}
          onOpenContentSettings={main.windows.openContentSettings}
          onNotice={main.setNotice}
          onError={main.report}
        />
      )}
      {settings?.calendarOverview && (
        <CalendarOverview
          now={main.overviewNow}
          onClose={() => void main.saveAndRead({ 'layout.calendar_overview': false })}
          onOpenCalendar={() => dispatch({ type: 'surface', surface: 'calendar' })}
        />
      )}
      <ReminderPanel />
    </main>
  );
}
