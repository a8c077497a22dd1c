/*
 * Keeps the unread badge and the new-mail notifications current, runs the reminder watcher, and
 * carries out the buttons pressed on notifications. A timer task and a change-follower task share
 * one wake-up state, and a single loop runs the passes, so no two passes of that loop overlap.
 * Store reads and claims go to the blocking pool, while finished notifications go through a
 * process-wide sender to the notification client. Button presses come back from that client as
 * newly spawned tasks. The tasks hold plain pointers to the runtime and the shell, so both must
 * outlive them.
 */
#include "back_end_notifications.hpp"

#include <chrono>
#include <functional>
#include <iostream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "notification_client.hpp"
#include "quillpost_core/mail/views/mail_actions.hpp"
#include "quillpost_core/object/store_access.hpp"
#include "quillpost_desktop/localization.hpp"
#include "quillpost_desktop/reminder_watch.hpp"
#include "quillpost_platform/broadcast.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_desktop::mail_notifications {

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_store::ChangeKind;
using quillpost_store::ChangeScope;
using quillpost_store::StoreChange;

std::string translated(std::string_view text) { return localization::translate(text); }

// Whether a change notice can change what the watcher shows: message contents alone cannot.
bool wakes_new_mail(const StoreChange& change) {
  // New or changed message rows and removals can move the unread count, so they wake the watcher;
  // for messages, any other kind of change does not. The switch has no default, which lets the
  // compiler warn when a scope is added without a decision here.
  switch (change.scope) {
    case ChangeScope::Events:
    case ChangeScope::Contacts:
    case ChangeScope::Tasks:
    case ChangeScope::Notes:
    case ChangeScope::Sends:
      return false;
    case ChangeScope::Messages:
      return change.kind == ChangeKind::Changed || change.kind == ChangeKind::Removed;
    case ChangeScope::Folders:
    case ChangeScope::Jobs:
    case ChangeScope::Accounts:
    case ChangeScope::Settings:
    case ChangeScope::Profiles:
      return true;
  }
  return false;
}

// The watcher's wake-ups: the timer and the change follower ask for passes, the pass loop runs them one
// after the other. Several requests while a pass runs give one more pass.
struct WatchState {
  quillpost_platform::Notify wake;
  // Set once, when the change channel closes, and read by both the timer and the pass loop. It is
  // atomic because these tasks may run on different runtime threads.
  std::atomic<bool> ended{false};
};

// The flag is checked only between sleeps, so this task can outlive the pass loop by up to one
// tick. The shared pointer keeps the state alive for that time.
boost::asio::awaitable<void> tick(quillpost_platform::Clock* clock, std::shared_ptr<WatchState> state) {
  // The first tick is at once; a tick missed while the computer slept is not made up.
  while (!state->ended.load()) {
    state->wake.notify_one();
    (void)co_await clock->sleep_for(std::chrono::seconds(NEW_MAIL_TICK_SECONDS));
  }
}

boost::asio::awaitable<void> follow_changes(quillpost_platform::Clock* clock,
                                            quillpost_platform::BroadcastReceiver<StoreChange> changes,
                                            std::shared_ptr<WatchState> state) {
  using Kind = quillpost_platform::RecvError::Kind;
  for (;;) {
    auto got = co_await changes.recv();
    // Lagging means that notices were lost, and one of them could have mattered. A pass is asked
    // for without looking further, since it reads the store itself and needs no notice contents.
    if (!got && got.error().kind == Kind::Lagged) {
      state->wake.notify_one();
      continue;
    }
    // Any error other than lagging ends the loop and, with it, the watcher.
    if (!got) break;
    if (!wakes_new_mail(*got)) continue;
    // A burst of changes (a synchronisation writing many rows) costs one pass.
    (void)co_await clock->sleep_for(std::chrono::seconds(NEW_MAIL_SETTLE_SECONDS));
    // Whatever queued up during the wait is dropped unread, because the coming pass sees its
    // effect in the store. The wake comes after the draining, so a change arriving later starts a
    // round of its own.
    for (;;) {
      auto queued = changes.try_recv();
      if (!queued) break;
    }
    state->wake.notify_one();
  }
  // The flag must be set before the wake: the pass loop looks at it only after waking, and in the
  // other order it could miss the end and wait again.
  state->ended.store(true);
  state->wake.notify_one();
}

boost::asio::awaitable<void> new_mail_pass(quillpost_platform::Runtime* runtime, quillpost_core::Core core,
                                           ShellWindows* shell) {
  // No account is given, so the count is not narrowed to one. A failed count ends the pass before
  // anything is claimed, and a later wake tries again.
  auto unread = co_await runtime->blocking(
      [&core] { return quillpost_store::mail_notifications::count_unread(core.store(), std::nullopt); });
  if (!unread) co_return;
  // The badge is set before the preferences are read, so it stays current even when mail
  // notifications are switched off.
  shell->set_badge(*unread);
  auto preferences = co_await quillpost_core::ui_preferences(core);
  if (!preferences) co_return;
  // This check stands before the claim: with notifications off, the pass leaves pending notices
  // unclaimed.
  if (!preference_on(*preferences, "mail.notifications")) co_return;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(core.clock().now().time_since_epoch()).count();
  auto claimed = co_await runtime->blocking([&core, now] {
    return quillpost_store::mail_notifications::claim_pending_notifications(core.store(), now);
  });
  if (!claimed) co_return;
  const bool preview = preference_on(*preferences, "mail.notification_preview");
  const auto sender = notification_sender();
  for (const auto& notice : *claimed) {
    DesktopNotification notification = new_mail_notification(notice.id, notice.row.from, notice.row.subject,
                                                             notice.row.snippet, preview, translated);
    // Without a sender the left side is false and nothing is submitted. A failure is logged for
    // that notice alone, and the loop goes on with the next one.
    const bool sent =
        sender && sender->try_send(NotificationRequest{NotificationRequest::Show{std::move(notification)}});
    if (!sent) std::cerr << "Incoming mail notification could not be submitted to the OS\n";
  }
}

// The callbacks capture the shell by reference, so the result must not be used after the shell is
// gone.
reminders::ReminderShell reminder_shell(ShellWindows& shell) {
  reminders::ReminderShell out;
  out.send = [](NotificationRequest request) {
    const auto sender = notification_sender();
    return sender && sender->try_send(std::move(request)).has_value();
  };
  // The body comes translated: the failure and the hint are translated one by one.
  out.error_notice = [&shell](std::string_view title, std::string body) {
    (void)shell.emit("notification", error_notification_payload(translated(title), body));
  };
  // The handler runs on the blocking pool, where the opener waits for the desktop's link handler.
  out.open_external = &reminders::open_meeting_link;
  // The main window is brought up first, then the event tells the page which item to show. The
  // result is true only when the event was emitted.
  out.open_reminder = [&shell](const DueReminder& reminder) {
    shell.present_main_window();
    nlohmann::ordered_json payload;
    payload["source_id"] = reminder.source_id.to_string();
    payload["when"] = reminder.when;
    payload["task"] = reminder.task;
    return shell.emit("reminder:open", payload.dump()).has_value();
  };
  return out;
}

// The reminder watcher over the core's clock and the program's blocking pool.
boost::asio::awaitable<void> watch_reminders(quillpost_platform::Runtime* runtime, quillpost_core::Core core,
                                             ShellWindows* shell,
                                             std::shared_ptr<reminders::ReminderQueue> queue,
                                             quillpost_platform::BroadcastReceiver<StoreChange> changes) {
  // Built before the co_await: GCC 12 destroys a lambda temporary of a co_await expression twice, which
  // here released the queue once too often.
  std::function<void()> pass = [queue, side = reminder_shell(*shell)] {
    reminders::reminder_pass(*queue, side, translated);
  };
  co_await reminders::watch_reminders(&core.clock(), &runtime->blocking_pool(), std::move(changes),
                                      std::move(pass));
}

// The action runs on the blocking pool because the queue's calls may block on the runtime.
// Capturing by reference works here since the coroutine frame, which holds the arguments, stays
// alive until the awaited call ends.
boost::asio::awaitable<void> run_reminder_action(quillpost_platform::Runtime* runtime, ShellWindows* shell,
                                                 std::shared_ptr<reminders::ReminderQueue> queue,
                                                 std::string action_key, ReminderNotificationAction action) {
  const auto side = reminder_shell(*shell);
  co_await runtime->blocking(
      [&] { reminders::handle_reminder_action(*queue, side, translated, action_key, action); });
}

}  // namespace

// Translates the body too, so callers pass untranslated text. The reminder path builds its payload
// directly because its body is already translated.
void emit_error_notification(ShellWindows& shell, std::string_view title, std::string_view body) {
  (void)shell.emit("notification", error_notification_payload(translated(title), translated(body)));
}

boost::asio::awaitable<void> watch_new_mail(quillpost_platform::Runtime* runtime, quillpost_core::Core core,
                                            ShellWindows* shell,
                                            quillpost_platform::BroadcastReceiver<StoreChange> changes) {
  auto state = std::make_shared<WatchState>();
  runtime->spawn(tick(&core.clock(), state));
  runtime->spawn(follow_changes(&core.clock(), std::move(changes), state));
  for (;;) {
    (void)co_await state->wake.notified();
    // Checked before the pass, so the wake that announces the end does not start another one.
    if (state->ended.load()) co_return;
    co_await new_mail_pass(runtime, core, shell);
  }
}

boost::asio::awaitable<void> handle_notification_action(quillpost_platform::Runtime* runtime,
                                                        quillpost_core::Core core, ShellWindows* shell,
                                                        std::int64_t notice_id,
                                                        MailNotificationAction action) {
  // The button carries only the notice id, so the message is looked up again when it is pressed.
  // The lookup can come back empty long after the notification was shown.
  auto message = co_await runtime->blocking([&core, notice_id] {
    return quillpost_store::mail_notifications::notified_message(core.store(), notice_id);
  });
  if (!message) {
    emit_error_notification(*shell, "Message no longer available",
                            "The message has been removed from this device.");
    co_return;
  }
  const LocalId id = LocalId::from_row(*message);
  if (action == MailNotificationAction::Delete) {
    std::vector<LocalId> ids{id};
    // A successful deletion is silent. On failure the main window is raised as well, so that the
    // error event has a visible place to appear.
    auto deleted = co_await quillpost_core::mail_actions::delete_messages(core, std::move(ids), false);
    if (!deleted) {
      emit_error_notification(*shell, "Message could not be deleted", deleted.error().message);
      shell->present_main_window();
    }
    co_return;
  }
  // Read before opening, only to know that the message can still be shown.
  auto row = co_await runtime->blocking(
      [&core, id] { return quillpost_store::get_message(core.store(), id.value()); });
  if (!row) {
    emit_error_notification(*shell, "Message could not be opened",
                            quillpost_core::storage_error_to_core(row.error()).message);
    shell->present_main_window();
    co_return;
  }
  auto preferences = co_await quillpost_core::ui_preferences(core);
  // Unreadable preferences do not stop the message from opening; the window then gets the "system"
  // theme.
  const std::string theme = preferences ? theme_preference(*preferences) : std::string("system");
  shell->open_message_window(id.value(), theme);
}

void start_notifications(quillpost_platform::Runtime& runtime, quillpost_core::Core core, ShellWindows& shell,
                         std::shared_ptr<reminders::ReminderQueue> reminder_queue) {
  auto queue = std::make_shared<NotificationQueue>();
  // When the offer is refused, this queue is dropped and no second client starts, but the watchers
  // below start all the same.
  if (offer_notification_sender(queue)) {
    NotificationActions actions;
    actions.translate = translated;
    // The callback keeps its own core and clones it for each press, so every spawned task owns the
    // core it works with.
    actions.mail = [&runtime, core, &shell](std::int64_t notice_id, MailNotificationAction action) {
      runtime.spawn(handle_notification_action(&runtime, core.clone(), &shell, notice_id, action));
    };
    if (reminder_queue) {
      actions.reminder = [&runtime, &shell, reminder_queue](std::string action_key,
                                                            ReminderNotificationAction action) {
        runtime.spawn(run_reminder_action(&runtime, &shell, reminder_queue, std::move(action_key), action));
      };
    }
    runtime.spawn(run_notification_service(&runtime, std::move(queue), std::move(actions)));
  }
  if (reminder_queue) {
    // Subscribing here, not inside the task, means that changes written before the task first runs
    // are still received.
    auto reminder_changes = core.store().subscribe_changes();
    runtime.spawn(
        watch_reminders(&runtime, core.clone(), &shell, reminder_queue, std::move(reminder_changes)));
  }
  // A second subscription, because each watcher drains its receiver at its own pace and one must
  // not take notices from the other.
  auto changes = core.store().subscribe_changes();
  runtime.spawn(watch_new_mail(&runtime, core.clone(), &shell, std::move(changes)));
}

}  // namespace quillpost_desktop::mail_notifications
