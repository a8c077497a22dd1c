#pragma once
// The interface events: their payload records, the table that binds each payload to its event name,
// and the typed emitters that the forwarders and the shell call.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_contracts/type_registry.hpp"
#include "quillpost_ipc/shell_bridge.hpp"
#include "quillpost_ipc/sync_status.hpp"

namespace quillpost_ipc::events {

inline constexpr std::string_view kEventsModule = "quillpost_ipc::events";

/// "store:changed": stored data of one kind changed; the interface reloads what `scope` names.
struct StoreChanged {
  /// "folders", "messages", "events", "contacts", "tasks", "notes", "accounts", "settings" or "profiles".
  std::string scope;
  std::optional<quillpost_contracts::identity::LocalId> account_id;
  std::optional<quillpost_contracts::identity::LocalId> folder_id;
  std::optional<std::vector<quillpost_contracts::identity::LocalId>> ids;

  friend bool operator==(const StoreChanged&, const StoreChanged&) = default;
  friend constexpr auto describe(std::type_identity<StoreChanged>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = StoreChanged;
    return reflect::record<R>({"StoreChanged", kEventsModule}, reflect::field("scope", &R::scope),
                              reflect::field("account_id", &R::account_id),
                              reflect::field("folder_id", &R::folder_id), reflect::field("ids", &R::ids));
  }
};

/// "job:progress": a job's state or counters changed.
struct JobProgressEvent {
  quillpost_contracts::identity::LocalId job_id;
  quillpost_contracts::model::JobState state = quillpost_contracts::model::JobState{};
  quillpost_contracts::model::JobProgress progress;

  friend bool operator==(const JobProgressEvent&, const JobProgressEvent&) = default;
  friend constexpr auto describe(std::type_identity<JobProgressEvent>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = JobProgressEvent;
    return reflect::record<R>({"JobProgressEvent", kEventsModule}, reflect::field("job_id", &R::job_id),
                              reflect::field("state", &R::state), reflect::field("progress", &R::progress));
  }
};

/// "sync:status": one account's synchronisation status, without its transfer figures and warnings.
struct SyncStatusEvent {
  quillpost_contracts::identity::LocalId account_id;
  std::string state;
  std::optional<std::string> detail;
  /// Written as null when absent or not finite.
  std::optional<double> progress;

  friend bool operator==(const SyncStatusEvent&, const SyncStatusEvent&) = default;
  friend constexpr auto describe(std::type_identity<SyncStatusEvent>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = SyncStatusEvent;
    return reflect::record<R>({"SyncStatusEvent", kEventsModule},
                              reflect::field("account_id", &R::account_id),
                              reflect::field("state", &R::state), reflect::field("detail", &R::detail),
                              reflect::field("progress", &R::progress));
  }
};

/// "notification": an in-app notice, emitted by the desktop shell.
struct Notification {
  std::string kind;
  std::string title;
  std::string body;
  std::optional<std::string> action;

  friend bool operator==(const Notification&, const Notification&) = default;
  friend constexpr auto describe(std::type_identity<Notification>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = Notification;
    return reflect::record<R>({"Notification", kEventsModule}, reflect::field("kind", &R::kind),
                              reflect::field("title", &R::title), reflect::field("body", &R::body),
                              reflect::field("action", &R::action));
  }
};

/// "reminder:open": open the appointment or task of a reminder; emitted by the desktop shell.
struct ReminderOpen {
  quillpost_contracts::identity::LocalId source_id;
  quillpost_contracts::DateTime when;
  bool task = false;

  friend bool operator==(const ReminderOpen&, const ReminderOpen&) = default;
  friend constexpr auto describe(std::type_identity<ReminderOpen>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = ReminderOpen;
    return reflect::record<R>({"ReminderOpen", kEventsModule}, reflect::field("source_id", &R::source_id),
                              reflect::field("when", &R::when), reflect::field("task", &R::task));
  }
};

/// "account:auth_required": the account must be signed in again.
struct AuthRequired {
  quillpost_contracts::identity::LocalId account_id;

  friend bool operator==(const AuthRequired&, const AuthRequired&) = default;
  friend constexpr auto describe(std::type_identity<AuthRequired>) {
    namespace reflect = quillpost_contracts::reflect;
    return reflect::record<AuthRequired>({"AuthRequired", kEventsModule},
                                         reflect::field("account_id", &AuthRequired::account_id));
  }
};

/// "account:oauth_completed": registered and declared; nothing emits it.
struct OAuthCompleted {
  quillpost_contracts::identity::LocalId account_id;
  bool ok = false;
  std::optional<std::string> error;

  friend bool operator==(const OAuthCompleted&, const OAuthCompleted&) = default;
  friend constexpr auto describe(std::type_identity<OAuthCompleted>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = OAuthCompleted;
    return reflect::record<R>({"OAuthCompleted", kEventsModule}, reflect::field("account_id", &R::account_id),
                              reflect::field("ok", &R::ok), reflect::field("error", &R::error));
  }
};

/// "send:result": a queued message was sent, or failed for good.
struct SendResult {
  quillpost_contracts::identity::LocalId draft_id;
  bool ok = false;
  std::optional<std::string> error;

  friend bool operator==(const SendResult&, const SendResult&) = default;
  friend constexpr auto describe(std::type_identity<SendResult>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = SendResult;
    return reflect::record<R>({"SendResult", kEventsModule}, reflect::field("draft_id", &R::draft_id),
                              reflect::field("ok", &R::ok), reflect::field("error", &R::error));
  }
};

/// One entry of the event table: the event name and the registry path of its payload record.
struct EventEntry {
  std::string name;
  std::string payload_path;
};

/// The eight events, bound to their payload records, in registration order. Filled once at start-up and
/// read-only afterwards (readers take its shared lock for the look-up only).
class EventTable {
 public:
  /// Registers the eight events in their fixed order. Declares each payload in `registry` when given.
  static std::shared_ptr<const EventTable> standard(
      quillpost_contracts::types::TypeRegistry* registry = nullptr);

  /// Adds one binding. A name registered twice is a programming error and ends the process.
  void add(std::string name, std::string payload_path);
  /// The event name bound to the payload at `payload_path`; none when the payload has no entry.
  std::optional<std::string> name_for(std::string_view payload_path) const;
  std::vector<EventEntry> entries() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<EventEntry> entries_;
};

/// Why an event did not reach the interface.
struct EmitError {
  enum class Kind { IllegalName, Encoding, Delivery };
  Kind kind = Kind::Delivery;
  std::string text;
};

/// What the emitters need: the shell's emitter and the event table.
struct EventChannel {
  std::shared_ptr<EventEmitter> emitter;
  std::shared_ptr<const EventTable> table;
};

/// Whether every character of `name` is an ASCII letter, a digit, '-', '/', ':' or '_' (and it is not empty).
bool is_legal_event_name(std::string_view name);

std::expected<void, EmitError> emit_store_changed(const EventChannel& channel, const StoreChanged& payload);
std::expected<void, EmitError> emit_job_progress(const EventChannel& channel,
                                                 const JobProgressEvent& payload);
std::expected<void, EmitError> emit_send_result(const EventChannel& channel, const SendResult& payload);
std::expected<void, EmitError> emit_notification(const EventChannel& channel, const Notification& payload);
std::expected<void, EmitError> emit_reminder_open(const EventChannel& channel, const ReminderOpen& payload);
/// Emits "sync:status" and, when the state is exactly "auth_required", "account:auth_required" after it,
/// whatever became of the first. Errors are dropped.
void emit_sync_status(const EventChannel& channel, SyncStatus status);

}  // namespace quillpost_ipc::events
