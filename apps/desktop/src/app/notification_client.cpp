#include "notification_client.hpp"

#include <iostream>
#include <utility>

#include <gio/gio.h>

namespace quillpost_desktop::mail_notifications {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kUnavailable = "Linux mail notifications are unavailable in this desktop session\n";
// How long one call may take: a hung service must not hold the client for ever.
constexpr int kCallTimeoutMs = 25000;
// The desktop starts its notification daemon when the first notification is sent, not when the client
// starts: a session that never shows one never starts one.
constexpr auto kProxyFlags = static_cast<GDBusProxyFlags>(
    G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START_AT_CONSTRUCTION);

std::mutex sender_mutex;
std::shared_ptr<NotificationQueue> sender;

struct ProxyRef {
  GDBusProxy* proxy = nullptr;
  gulong handler = 0;
  ~ProxyRef() {
    if (proxy != nullptr) {
      if (handler != 0) g_signal_handler_disconnect(proxy, handler);
      g_object_unref(proxy);
    }
  }
};

// Runs where the proxy was made (the main loop's context); the queue outlives the proxy's handler.
void on_signal(GDBusProxy*, gchar*, gchar* signal, GVariant* parameters, gpointer data) {
  auto* queue = static_cast<NotificationQueue*>(data);
  const std::string_view name = signal != nullptr ? signal : "";
  if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    queue->push_signal(NotificationQueue::ActionInvoked{id, key != nullptr ? key : ""});
  } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    queue->push_signal(NotificationQueue::NotificationClosed{id});
  }
}

GVariant* notify_arguments(const DesktopNotification& notification, const Translate& translate) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  for (const auto& [key, label] : notification_actions(notification.target, translate)) {
    g_variant_builder_add(&actions, "s", key.c_str());
    g_variant_builder_add(&actions, "s", label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The bus takes only valid UTF-8; the watchers' texts are cleaned already, this guards anything else.
  const std::string summary = valid_utf8(notification.summary);
  const std::string body = valid_utf8(notification_body(notification));
  return g_variant_new("(susssasa{sv}i)", std::string(kNotificationAppName).c_str(), 0u,
                       std::string(kNotificationIcon).c_str(), summary.c_str(), body.c_str(), &actions,
                       &hints, NOTIFICATION_EXPIRE_MS);
}

// Asks the service to take down notification `id`.
boost::asio::awaitable<void> close_notification(quillpost_platform::Runtime* runtime,
                                                std::shared_ptr<ProxyRef> proxy, std::uint32_t id) {
  co_await runtime->blocking([&proxy, id] {
    GVariant* reply = g_dbus_proxy_call_sync(proxy->proxy, "CloseNotification", g_variant_new("(u)", id),
                                             G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  });
}

}  // namespace

std::expected<void, NotificationQueue::SendError> NotificationQueue::try_send(NotificationRequest request) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(SendError::Closed);
    if (requests_waiting_ >= NOTIFICATION_QUEUE_CAPACITY) return std::unexpected(SendError::Full);
    ++requests_waiting_;
    items_.emplace_back(std::move(request));
  }
  wake_.notify_one();
  return {};
}

void NotificationQueue::push_signal(Item signal) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    items_.push_back(std::move(signal));
  }
  wake_.notify_one();
}

void NotificationQueue::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  items_.clear();
  requests_waiting_ = 0;
}

boost::asio::awaitable<NotificationQueue::Item> NotificationQueue::next() {
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        Item item = std::move(items_.front());
        items_.pop_front();
        if (std::holds_alternative<NotificationRequest>(item)) --requests_waiting_;
        co_return item;
      }
    }
    (void)co_await wake_.notified();
  }
}

std::shared_ptr<NotificationQueue> notification_sender() {
  const std::lock_guard lock(sender_mutex);
  return sender;
}

bool offer_notification_sender(std::shared_ptr<NotificationQueue> queue) {
  const std::lock_guard lock(sender_mutex);
  if (sender) return false;
  sender = std::move(queue);
  return true;
}

boost::asio::awaitable<void> run_notification_service(quillpost_platform::Runtime* runtime,
                                                      std::shared_ptr<NotificationQueue> queue,
                                                      NotificationActions actions) {
  // Set-up on the blocking pool: made there, the proxy delivers its signals on the main loop's context.
  auto proxy = std::make_shared<ProxyRef>();
  const bool connected = co_await runtime->blocking([&proxy, &queue] {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      g_clear_error(&error);
      return false;
    }
    // A proxy follows the owner of the service's name: signals from any other sender are not taken, so
    // no other program on the bus can press a button of ours.
    proxy->proxy =
        g_dbus_proxy_new_sync(bus, kProxyFlags, nullptr, kService, kPath, kInterface, nullptr, &error);
    g_object_unref(bus);
    if (proxy->proxy == nullptr) {
      g_clear_error(&error);
      return false;
    }
    proxy->handler = g_signal_connect(proxy->proxy, "g-signal", G_CALLBACK(on_signal), queue.get());
    return true;
  });
  if (!connected) {
    std::cerr << kUnavailable;
    queue->close();
    co_return;
  }

  ShownNotifications shown;
  bool failing = false;
  for (;;) {
    NotificationQueue::Item item = co_await queue->next();
    if (auto* request = std::get_if<NotificationRequest>(&item)) {
      if (auto* show = std::get_if<NotificationRequest::Show>(&request->value)) {
        GVariant* arguments = notify_arguments(show->notification, actions.translate);
        const std::optional<std::uint32_t> id = co_await runtime->blocking([&proxy, arguments]() {
          std::optional<std::uint32_t> out;
          GError* error = nullptr;
          GVariant* reply = g_dbus_proxy_call_sync(proxy->proxy, "Notify", arguments, G_DBUS_CALL_FLAGS_NONE,
                                                   kCallTimeoutMs, nullptr, &error);
          if (reply != nullptr && g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) {
            guint32 value = 0;
            g_variant_get(reply, "(u)", &value);
            out = value;
          }
          if (reply != nullptr) g_variant_unref(reply);
          g_clear_error(&error);
          return out;
        });
        if (!id) {
          if (!failing) std::cerr << kUnavailable;
          failing = true;
          shown.clear();
          continue;
        }
        failing = false;
        shown.record(*id, std::move(show->notification.target));
      } else {
        const auto& keys = std::get<NotificationRequest::RetainReminders>(request->value).action_keys;
        for (const std::uint32_t id : shown.drop_reminders_except(keys))
          co_await close_notification(runtime, proxy, id);
      }
    } else if (auto* invoked = std::get_if<NotificationQueue::ActionInvoked>(&item)) {
      const NotificationTarget* target = shown.find(invoked->id);
      if (target == nullptr) continue;
      const auto chosen = match_action(*target, invoked->key);
      if (!chosen) continue;
      shown.take(invoked->id);
      if (const auto* mail = std::get_if<ChosenAction::Mail>(&chosen->value)) {
        if (actions.mail) actions.mail(mail->notice_id, mail->action);
      } else {
        const auto& reminder = std::get<ChosenAction::Reminder>(chosen->value);
        if (actions.reminder) actions.reminder(reminder.action_key, reminder.action);
        co_await close_notification(runtime, proxy, invoked->id);
      }
    } else {
      shown.take(std::get<NotificationQueue::NotificationClosed>(item).id);
    }
  }
}

}  // namespace quillpost_desktop::mail_notifications
