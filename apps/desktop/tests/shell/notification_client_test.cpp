// The desktop notification client against a notification service of the test's own on a private
// session bus (the test runs under dbus-run-session): what `Notify` carries, which buttons reach which
// handler, what is closed, that only the service's owner can press a button, and that a failed call
// does not end the client.

#include "notification_client.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "quillpost_test_support/wait.hpp"

namespace quillpost_desktop::mail_notifications {
namespace {

// GDBus checks incoming calls against this description before they reach the handler, so the
// argument types here must agree with the format strings used to unpack and answer them in
// FakeService::call.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// Opens a connection of its own instead of the shared one from g_bus_get, so each call yields a
// separate unique name on the bus. The test with a foreign sender depends on that. The caller owns
// the returned reference; null means that the address or the connection could not be had.
GDBusConnection* new_session_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return connection;
}

// Runs the main loop's context (where the service answers and the client's signals arrive) until
// `done` holds or 10 s have passed.
template <typename F>
bool spin_until(F done) {
  return quillpost_test_support::wait_until(
      [&] {
        // FALSE keeps an iteration from blocking, so the loop handles what is already pending and
        // then lets the condition be tested. Without these iterations the fake service would
        // answer no call, because its handler is dispatched from this context.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
      },
      std::chrono::seconds(10), std::chrono::milliseconds(2));
}

// A notification service that records its calls.
class FakeService {
 public:
  // One Notify call, copied out of the message so that it outlives it. Of the hints only the
  // number of entries is kept.
  struct Notify {
    std::string app_name;
    guint32 replaces = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::size_t hints = 0;
    gint32 expire = 0;
  };

  // Registers the object first and asks for the name second, so that whoever finds the name on the
  // bus also finds something that answers. Returns true only if both worked.
  bool start() {
    connection_ = new_session_connection();
    if (connection_ == nullptr) return false;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&FakeService::call, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                      info->interfaces[0], &vtable, this, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed node
    // can be released here.
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // A result of 1 means this connection is now the primary owner. If another program already has
    // the name, the request is refused instead of queued, and start fails.
    return registration_ != 0 && result == 1;
  }

  ~FakeService() {
    if (connection_ != nullptr) {
      // The registration carries a raw pointer to this object, so it is removed before the
      // connection is let go.
      if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
      g_object_unref(connection_);
    }
  }

  // Broadcasts a signal with the service's path and interface. A null sender means the service's
  // own connection; another connection gives the same signal with a different unique name as its
  // sender. The floating parameters are consumed by the call.
  void emit(GDBusConnection* from, const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(from != nullptr ? from : connection_, nullptr,
                                  "/org/freedesktop/Notifications", "org.freedesktop.Notifications", signal,
                                  parameters, nullptr);
    // Waits until the signal has been written out. A caller may drop its connection right
    // afterwards, and the signal could otherwise be lost with it.
    g_dbus_connection_flush_sync(from != nullptr ? from : connection_, nullptr, nullptr);
  }

  // These records need no lock: the handler that fills them runs while spin_until iterates the
  // main context, on the same thread as the test that reads them.
  std::vector<Notify> notified;
  std::vector<guint32> closed;
  bool fail_next_notify = false;
  // The id of the next notification shown. The first gets 100, the second 101 and so on, which is
  // where the ids in the tests' signals come from.
  guint32 next_id = 100;

 private:
  // Handles the calls made to the registered object. The name is compared only with
  // CloseNotification; the description above lets just one other method through, Notify, so the
  // rest of the body serves that one.
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeService*>(data);
    if (std::string_view(method) == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      self->closed.push_back(id);
      // Closing is only recorded and answered. No NotificationClosed signal follows by itself; a
      // test that wants one emits it.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    if (self->fail_next_notify) {
      // The flag is cleared before the error goes out, so exactly one call fails. That call is not
      // recorded and uses up no id.
      self->fail_next_notify = false;
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "busy");
      return;
    }
    Notify n;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    // The "&s" strings are borrowed from the message and are copied into the record below. The
    // "as" iterator and the "@a{sv}" value belong to this function, which has to free the one and
    // unref the other.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &n.replaces, &icon, &summary, &body, &actions,
                  &hints, &n.expire);
    n.app_name = app;
    n.icon = icon;
    n.summary = summary;
    n.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) n.actions.emplace_back(action);
    g_variant_iter_free(actions);
    n.hints = g_variant_n_children(hints);
    g_variant_unref(hints);
    self->notified.push_back(std::move(n));
    // The id is given out before it is raised, so the reply to the first successful call carries
    // 100.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", self->next_id++));
  }

  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
};

// The presses that reached the handlers. The client runs on the runtime while the test reads from
// its own thread, so both lists are touched only under the mutex.
struct Pressed {
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, MailNotificationAction>> mail;
  std::vector<std::pair<std::string, ReminderNotificationAction>> reminders;
  std::size_t count() {
    // Takes the lock itself, so it must not be called while the mutex is already held: std::mutex
    // is not recursive.
    const std::lock_guard lock(mutex);
    return mail.size() + reminders.size();
  }
};

// Builds a request to show mail. The notice number comes back in the button keys, so notice 5
// gives "open:5" and "delete:5". The markup in the title is there to show what happens to it on
// the way.
NotificationRequest show_mail(std::int64_t notice, std::string text, std::string detail = "") {
  return NotificationRequest{NotificationRequest::Show{DesktopNotification{
      "Bob <b>", std::move(text), std::move(detail), NotificationTarget{MailTarget{notice}}}}};
}

NotificationRequest show_reminder(std::string action_key, bool meeting) {
  DueReminder r;
  // The key is the same for all reminders and only action_key differs. The buttons are built from
  // action_key: a reminder made with b offers "dismiss:" followed by b.
  r.key = std::string(64, 'a');
  r.action_key = std::move(action_key);
  if (meeting) r.meeting_url = "https://meet.example.test/x";
  return NotificationRequest{NotificationRequest::Show{DesktopNotification{
      "Appointment reminder", "Standup", "", NotificationTarget{ReminderTarget{std::move(r)}}}}};
}

class NotificationClient : public ::testing::Test {
 protected:
  // The service has to own its name before the client is spawned, so that the first request
  // already finds a receiver. Without a session bus the test is skipped, and its body does not
  // run.
  void SetUp() override {
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
    ASSERT_TRUE(service_.start());
    queue_ = std::make_shared<NotificationQueue>();
    NotificationActions actions;
    // The added "~" shows which texts went through translation: the button labels come out with
    // it, while the application name and the mail's text do not.
    actions.translate = [](std::string_view text) { return "~" + std::string(text); };
    actions.mail = [this](std::int64_t notice, MailNotificationAction action) {
      const std::lock_guard lock(pressed_.mutex);
      pressed_.mail.emplace_back(notice, action);
    };
    actions.reminder = [this](std::string key, ReminderNotificationAction action) {
      const std::lock_guard lock(pressed_.mutex);
      pressed_.reminders.emplace_back(std::move(key), action);
    };
    runtime_.spawn(run_notification_service(&runtime_, queue_, std::move(actions)));
  }

  // Fails the test if the queue is full or closed. The assertion leaves only this helper, so the
  // calling test goes on to its next line.
  void send(NotificationRequest request) { ASSERT_TRUE(queue_->try_send(std::move(request))); }

  quillpost_platform::Runtime runtime_;
  FakeService service_;
  std::shared_ptr<NotificationQueue> queue_;
  Pressed pressed_;
};

TEST_F(NotificationClient, ShowsMailWithItsButtonsAndHandsTheChosenOneToTheMailHandler) {
  send(show_mail(5, "Tom & Jerry", "a < b"));
  // The reply with the id has left on the service's connection by the time this holds. Signals
  // emitted later use the same connection, so the client receives the id before any press that
  // names it.
  ASSERT_TRUE(spin_until([&] { return service_.notified.size() == 1; }));
  const auto& n = service_.notified[0];
  EXPECT_EQ(n.app_name, "Quillpost");
  EXPECT_EQ(n.replaces, 0u);
  EXPECT_EQ(n.icon, "quillpost-desktop");
  EXPECT_EQ(n.summary, "Bob <b>");  // the summary is sent as it is
  // Text and detail are escaped and joined by a line break. With an empty detail there is no
  // break, as the plain body "shown" in a later test confirms.
  EXPECT_EQ(n.body, "Tom &amp; Jerry\na &lt; b");
  // The list alternates between a key and its label, two entries for each button.
  EXPECT_EQ(n.actions, (std::vector<std::string>{"open:5", "~Open", "delete:5", "~Delete"}));
  EXPECT_EQ(n.hints, 0u);
  EXPECT_EQ(n.expire, 10000);

  // A key of another notice changes nothing; the notification's own key acts once.
  service_.emit(nullptr, "ActionInvoked", g_variant_new("(us)", 100u, "delete:6"));
  service_.emit(nullptr, "ActionInvoked", g_variant_new("(us)", 100u, "delete:5"));
  service_.emit(nullptr, "ActionInvoked", g_variant_new("(us)", 100u, "open:5"));
  // Waiting for at least one press, not exactly one, lets a wrongly accepted second press show up
  // in the comparison below.
  ASSERT_TRUE(spin_until([&] { return pressed_.count() >= 1; }));
  // The third signal has had its time: a Show sent after it is answered only after it was handled.
  send(show_mail(7, "next"));
  ASSERT_TRUE(spin_until([&] { return service_.notified.size() == 2; }));
  {
    const std::lock_guard lock(pressed_.mutex);
    EXPECT_EQ(
        pressed_.mail,
        (std::vector<std::pair<std::int64_t, MailNotificationAction>>{{5, MailNotificationAction::Delete}}));
  }
  // A mail action closes nothing itself.
  EXPECT_TRUE(service_.closed.empty());
}

TEST_F(NotificationClient, OnlyTheServicesOwnerCanPressAButton) {
  send(show_mail(5, "Subject"));
  ASSERT_TRUE(spin_until([&] { return service_.notified.size() == 1; }));
  // Another program on the bus sends the same signal from the same path and interface.
  GDBusConnection* other = new_session_connection();
  ASSERT_NE(other, nullptr);
  // The stranger presses delete and the owner presses open, so the recorded action tells whose
  // signal was taken.
  service_.emit(other, "ActionInvoked", g_variant_new("(us)", 100u, "delete:5"));
  g_object_unref(other);
  // The owner's signal after it is taken; the stranger's was not.
  service_.emit(nullptr, "ActionInvoked", g_variant_new("(us)", 100u, "open:5"));
  ASSERT_TRUE(spin_until([&] { return pressed_.count() >= 1; }));
  send(show_mail(8, "later"));
  // The second mail works as a barrier: once it is shown, the signals sent before it have been
  // handled and the list is final.
  ASSERT_TRUE(spin_until([&] { return service_.notified.size() == 2; }));
  const std::lock_guard lock(pressed_.mutex);
  EXPECT_EQ(
      pressed_.mail,
      (std::vector<std::pair<std::int64_t, MailNotificationAction>>{{5, MailNotificationAction::Open}}));
}

TEST_F(NotificationClient, RemindersAreClosedAfterAnActionAndWhenNoLongerDue) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  send(show_reminder(a, true));
  send(show_reminder(b, false));
  send(show_mail(3, "mail"));
  // Ids follow the order of sending: 100 for reminder a, 101 for reminder b and 102 for the mail.
  ASSERT_TRUE(spin_until([&] { return service_.notified.size() == 3; }));
  // The meeting button appears only for the reminder that has a meeting address.
  EXPECT_EQ(service_.notified[0].actions,
            (std::vector<std::string>{"dismiss:" + a, "~Dismiss", "meeting:" + a, "~Open meeting"}));
  EXPECT_EQ(service_.notified[1].actions, (std::vector<std::string>{"dismiss:" + b, "~Dismiss"}));

  // "snooze:" is not offered but taken; the notification is closed after the handler starts.
  service_.emit(nullptr, "ActionInvoked", g_variant_new("(us)", 100u, ("snooze:" + a).c_str()));
  ASSERT_TRUE(spin_until([&] { return service_.closed == std::vector<guint32>{100}; }));
  {
    const std::lock_guard lock(pressed_.mutex);
    EXPECT_EQ(pressed_.reminders, (std::vector<std::pair<std::string, ReminderNotificationAction>>{
                                      {a, ReminderNotificationAction::Snooze}}));
  }
  // Retaining every due reminder closes nothing; an empty list closes the reminders, not the mail.
  send(NotificationRequest{NotificationRequest::RetainReminders{{b}}});
  // Reminder a is already closed, so b with id 101 is the one left to close. The mail, 102, has to
  // stay open for the check after this.
  send(NotificationRequest{NotificationRequest::RetainReminders{{}}});
  ASSERT_TRUE(spin_until([&] { return service_.closed.size() == 2; }));
  EXPECT_EQ(service_.closed, (std::vector<guint32>{100, 101}));
  // A notification the service closed is forgotten: its buttons do nothing afterwards.
  service_.emit(nullptr, "NotificationClosed", g_variant_new("(uu)", 102u, 2u));
  service_.emit(nullptr, "ActionInvoked", g_variant_new("(us)", 102u, "open:3"));
  send(show_mail(4, "after"));
  // The fourth Notify shows that the press on 102 has been dealt with, so an empty mail list means
  // it was ignored and not merely late.
  ASSERT_TRUE(spin_until([&] { return service_.notified.size() == 4; }));
  const std::lock_guard lock(pressed_.mutex);
  EXPECT_TRUE(pressed_.mail.empty());
}

TEST_F(NotificationClient, AFailedNotifyLosesThatRequestOnly) {
  // Set before the first request is queued, so that it is the "lost" mail that meets the error.
  service_.fail_next_notify = true;
  send(show_mail(1, "lost"));
  send(show_mail(2, "shown"));
  // The failed call left no record and took no id, so the "shown" mail is the first entry and has
  // id 100, the id used in the signal below.
  ASSERT_TRUE(spin_until([&] { return service_.notified.size() == 1; }));
  EXPECT_EQ(service_.notified[0].body, "shown");
  // The client still serves the buttons of what it showed after the failure.
  service_.emit(nullptr, "ActionInvoked", g_variant_new("(us)", 100u, "delete:2"));
  ASSERT_TRUE(spin_until([&] { return pressed_.count() == 1; }));
}

TEST(NotificationQueueLimits, SixtyFourWaitingAndNothingAfterTheClientEnded) {
  NotificationQueue queue;
  // No client reads from this queue, so each accepted request keeps its place and the next one
  // after the loop finds no room.
  for (std::size_t i = 0; i < NOTIFICATION_QUEUE_CAPACITY; ++i)
    ASSERT_TRUE(queue.try_send(show_mail(1, "x")));
  EXPECT_EQ(queue.try_send(show_mail(1, "x")).error(), NotificationQueue::SendError::Full);
  // Signals do not take the producers' room.
  queue.push_signal(NotificationQueue::NotificationClosed{1});
  queue.close();
  // The test has taken nothing out of the full queue, yet the answer is now Closed and not Full.
  EXPECT_EQ(queue.try_send(show_mail(1, "x")).error(), NotificationQueue::SendError::Closed);
}

}  // namespace
}  // namespace quillpost_desktop::mail_notifications
