#pragma once
// The desktop notification client: shows the program's notifications through the notification service
// on the session bus (org.freedesktop.Notifications) and turns the buttons the user presses into
// actions of the program. One task on the shared runtime, fed by a bounded queue that producers fill
// without waiting.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quillpost_desktop/desktop_notifications.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_desktop::mail_notifications {

/// The client's inbox: the producers' requests (at most `NOTIFICATION_QUEUE_CAPACITY` waiting) and the
/// service's signals, served in arrival order. Thread-safe.
class NotificationQueue {
 public:
  enum class SendError { Full, Closed };
  struct ActionInvoked {
    std::uint32_t id = 0;
    std::string key;
  };
  struct NotificationClosed {
    std::uint32_t id = 0;
  };
  using Item = std::variant<NotificationRequest, ActionInvoked, NotificationClosed>;

  /// Queues a request unless 64 are waiting or the client has ended; never waits.
  std::expected<void, SendError> try_send(NotificationRequest request);
  /// A signal of the service; dropped once the client has ended.
  void push_signal(Item signal);
  /// The client has ended: later sends fail with Closed.
  void close();
  /// The next item, waiting for one. Only the client calls it.
  boost::asio::awaitable<Item> next();

 private:
  std::mutex mutex_;
  std::deque<Item> items_;
  std::size_t requests_waiting_ = 0;
  bool closed_ = false;
  quillpost_platform::Notify wake_;
};

/// The process-wide sending end (`NOTIFICATION_SENDER`): empty until the notifications start-up fills it.
std::shared_ptr<NotificationQueue> notification_sender();

/// Fills the sending end when it is still empty; false (and nothing changes) when it was filled already.
bool offer_notification_sender(std::shared_ptr<NotificationQueue> queue);

/// What the client starts for a pressed button; each is called on a runtime thread and must start its
/// work as a task of its own and return at once.
struct NotificationActions {
  std::function<void(std::int64_t notice_id, MailNotificationAction action)> mail;
  std::function<void(std::string action_key, ReminderNotificationAction action)> reminder;
  Translate translate;
};

/// The client: connects to the session bus, follows the service's `ActionInvoked` and
/// `NotificationClosed` signals (only those of the name's owner), then serves the queue until the
/// runtime stops. A failed `Notify` loses that request and the table of shown notifications and writes
/// "Linux mail notifications are unavailable in this desktop session" once; the next request tries the
/// service again, so a restarted notification daemon is used again. Errors: no session bus, or the
/// service's proxy cannot be made (the line is written and the queue closed).
boost::asio::awaitable<void> run_notification_service(quillpost_platform::Runtime* runtime,
                                                      std::shared_ptr<NotificationQueue> queue,
                                                      NotificationActions actions);

}  // namespace quillpost_desktop::mail_notifications
