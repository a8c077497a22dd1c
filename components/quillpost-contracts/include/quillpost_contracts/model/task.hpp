#pragma once
// Task lists, tasks (to-do items), the input of a task edit and the checks of that input.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_contracts::model {

// Texts of the task rules, shown to the user as they stand.
inline constexpr std::string_view kTaskFieldsInvalid = "Invalid task fields or completion percentage";
inline constexpr std::string_view kTaskRevisionRequired =
    "Existing tasks require a revision and no creation token";
inline constexpr std::string_view kTaskTimezoneFeature =
    "Task timezone editing; use a date-only due date or UTC instant";
inline constexpr std::string_view kTaskCreationTokenRequired = "New tasks require a fresh creation token";
inline constexpr std::string_view kTaskDateInvalid = "Invalid task date";
inline constexpr std::string_view kTaskStatusInvalid = "Invalid task status";
inline constexpr std::string_view kTaskUidRequired = "Task UID is required";
inline constexpr std::string_view kTaskNumberOutOfRange = "Task number outside range";
inline constexpr std::string_view kTaskNumberInvalid = "Invalid task number";
inline constexpr std::string_view kTaskChanged = "Task changed; reload before saving";
inline constexpr std::string_view kTaskCreationTokenReused = "Task creation token has different content";
inline constexpr std::string_view kTaskCreationUsed = "Task creation was already used; start a new task";

/// The status of a task.
enum class TaskStatus : std::uint8_t { NeedsAction, InProgress, Completed, Cancelled };

constexpr auto describe(std::type_identity<TaskStatus>) {
  return reflect::enumeration<TaskStatus>({"TaskStatus", reflect::kModelModule},
                                          {"NeedsAction", "InProgress", "Completed", "Cancelled"});
}

/// The VTODO STATUS value: "NEEDS-ACTION", "IN-PROCESS", "COMPLETED" or "CANCELLED".
std::string_view to_ical_text(TaskStatus status);
/// The status a VTODO STATUS value names, compared exactly; the empty value is `NeedsAction`
/// (as is a VTODO without STATUS). Any other value is none: the reader refuses it with
/// kTaskStatusInvalid.
std::optional<TaskStatus> task_status_from_ical(std::string_view value);

/// The start or due date of a task: a calendar date held as its "YYYY-MM-DD" text, or an instant.
struct TaskDate {
  struct Date {
    /// Kept as given; only edits are held to the ten-character form (see `parse_task_date_text`).
    std::string text;
    friend bool operator==(const Date&, const Date&) = default;
    friend constexpr auto describe(std::type_identity<Date>) {
      return reflect::newtype_alternative(&Date::text);
    }
  };
  struct Instant {
    DateTime at;
    friend bool operator==(const Instant&, const Instant&) = default;
    friend constexpr auto describe(std::type_identity<Instant>) {
      return reflect::newtype_alternative(&Instant::at);
    }
  };

  std::variant<Date, Instant> value;

  static TaskDate date(std::string text) { return {Date{std::move(text)}}; }
  static TaskDate instant(DateTime at) { return {Instant{at}}; }
  bool is_date() const { return std::holds_alternative<Date>(value); }
  bool is_instant() const { return std::holds_alternative<Instant>(value); }
  const Date* if_date() const { return std::get_if<Date>(&value); }
  const Instant* if_instant() const { return std::get_if<Instant>(&value); }

  friend bool operator==(const TaskDate&, const TaskDate&) = default;
  friend constexpr auto describe(std::type_identity<TaskDate>) {
    return reflect::tagged({"TaskDate", reflect::kModelModule}, &TaskDate::value, {"Date", "Instant"});
  }
};

/// Reads the date text of a `TaskDate::Date`: exactly ten characters "YYYY-MM-DD" naming a real
/// day (no thirtieth of February, no one-digit month). None for any other text.
std::optional<CalendarDate> parse_task_date_text(std::string_view text);
/// The ten-character text of a date with a year from 0 to 9999.
std::string format_task_date(CalendarDate date);

/// One task list of one account.
struct TaskList {
  identity::LocalId id;
  identity::LocalId account_id;
  /// The owning account, the server's identifier of the list (unique within the account) and
  /// the server's revision of it.
  identity::RemoteRef remote;
  std::string name;
  /// A colour text such as "#367ac4".
  std::string colour;
  bool can_write = false;
  /// The change token the next incremental synchronisation of the list's tasks continues from.
  std::optional<std::string> sync_token;

  friend bool operator==(const TaskList&, const TaskList&) = default;
  friend constexpr auto describe(std::type_identity<TaskList>) {
    using R = TaskList;
    return reflect::record<R>(
        {"TaskList", reflect::kModelModule}, reflect::field("id", &R::id),
        reflect::field("account_id", &R::account_id), reflect::field("remote", &R::remote),
        reflect::field("name", &R::name), reflect::field("colour", &R::colour),
        reflect::field("can_write", &R::can_write), reflect::field("sync_token", &R::sync_token));
  }
};

/// One stored task; the VTODO text in the blob store is authoritative.
struct Task {
  identity::LocalId id;
  identity::LocalId list_id;
  /// UID, unique within the list.
  std::string uid;
  /// Its account is the list's; its revision is absent while no server has confirmed the task.
  identity::RemoteRef remote;
  /// The fingerprint of the stored VTODO text: the task's revision.
  identity::Fingerprint vtodo_blob_ref;
  std::string title;
  std::string description;
  std::optional<TaskDate> start;
  std::optional<TaskDate> due;
  /// The zone named by the TZID parameter of DUE; absent for a date-only or UTC due date.
  std::optional<std::string> tz;
  TaskStatus status = TaskStatus::NeedsAction;
  /// 0 to 100; always 100 when `status` is Completed.
  std::uint8_t percent_complete = 0;
  /// 0 (none), 1 (highest) to 9 (lowest).
  std::uint8_t priority = 0;
  std::optional<DateTime> completed_at;

  friend bool operator==(const Task&, const Task&) = default;
  friend constexpr auto describe(std::type_identity<Task>) {
    using R = Task;
    return reflect::record<R>(
        {"Task", reflect::kModelModule}, reflect::field("id", &R::id), reflect::field("list_id", &R::list_id),
        reflect::field("uid", &R::uid), reflect::field("remote", &R::remote),
        reflect::field("vtodo_blob_ref", &R::vtodo_blob_ref), reflect::field("title", &R::title),
        reflect::field("description", &R::description), reflect::field("start", &R::start),
        reflect::field("due", &R::due), reflect::field("tz", &R::tz), reflect::field("status", &R::status),
        reflect::field("percent_complete", &R::percent_complete), reflect::field("priority", &R::priority),
        reflect::field("completed_at", &R::completed_at));
  }
};

/// The input of a task edit: creates a task (no `id`) or changes one.
struct TaskDraft {
  std::optional<identity::LocalId> id;
  identity::LocalId list_id;
  /// The revision the edit is based on; present exactly when `id` is.
  std::optional<identity::Fingerprint> expected_revision;
  /// New tasks only: a fresh token naming this one creation.
  std::optional<std::string> creation_token;
  std::string title;
  std::string description;
  std::optional<TaskDate> start;
  std::optional<TaskDate> due;
  /// Absent or "UTC".
  std::optional<std::string> tz;
  TaskStatus status = TaskStatus::NeedsAction;
  std::uint8_t percent_complete = 0;
  std::uint8_t priority = 0;

  friend bool operator==(const TaskDraft&, const TaskDraft&) = default;
  friend constexpr auto describe(std::type_identity<TaskDraft>) {
    using R = TaskDraft;
    return reflect::record<R>(
        {"TaskDraft", reflect::kModelModule}, reflect::field("id", &R::id),
        reflect::field("list_id", &R::list_id), reflect::field("expected_revision", &R::expected_revision),
        reflect::field("creation_token", &R::creation_token), reflect::field("title", &R::title),
        reflect::field("description", &R::description), reflect::field("start", &R::start),
        reflect::field("due", &R::due), reflect::field("tz", &R::tz), reflect::field("status", &R::status),
        reflect::field("percent_complete", &R::percent_complete), reflect::field("priority", &R::priority));
  }
};

/// Limits of a task edit.
inline constexpr std::size_t kTaskMaxTitleBytes = 4096;
inline constexpr std::size_t kTaskMaxDescriptionBytes = 65536;
inline constexpr std::size_t kCreationTokenMinBytes = 16;
inline constexpr std::size_t kCreationTokenMaxBytes = 256;

/// Why a draft was refused: an error record of code "Protocol" with its message, or (for a time
/// zone other than UTC) the provider error Unsupported that the interface receives as such.
struct TaskDraftRefusal {
  /// The message of a "Protocol" refusal; empty for the time-zone refusal.
  std::string_view protocol_message;
  /// The time-zone refusal.
  std::optional<provider::ProviderError> provider_error;

  /// "Protocol", or the provider error's code ("Unsupported").
  std::string_view code() const;
  /// The exact text the user sees.
  std::string message() const;

  friend bool operator==(const TaskDraftRefusal&, const TaskDraftRefusal&) = default;
};

/// Checks a draft before anything is stored, rule by rule, and answers the first rule broken:
/// 1. title more than white space and at most 4096 bytes, description at most 65536 bytes, no
///    NUL in either, percent at most 100, priority at most 9, status Completed exactly when the
///    percent is 100 (kTaskFieldsInvalid);
/// 2. `id` and `expected_revision` both present or both absent, and no creation token with an
///    `id` (kTaskRevisionRequired);
/// 3. `tz` absent or "UTC" (Unsupported kTaskTimezoneFeature);
/// 4. a new task's creation token of 16 to 256 bytes without control characters
///    (kTaskCreationTokenRequired);
/// 5. `start`, then `due`, when a Date, hold a valid date text (kTaskDateInvalid).
std::expected<void, TaskDraftRefusal> check_task_draft(const TaskDraft& draft);

/// Whether a creation token can name a creation: 16 to 256 bytes of UTF-8, no control character
/// (U+0000 to U+001F, U+007F to U+009F). The one rule of every creation token (tasks, contacts,
/// appointments).
bool is_valid_creation_token(std::string_view token);

// Synchronisation states of a task.
inline constexpr std::string_view kTaskSyncLocal = "local";
inline constexpr std::string_view kTaskSyncSynced = "synced";
inline constexpr std::string_view kTaskSyncPending = "pending";
inline constexpr std::string_view kTaskSyncRejected = "rejected";

/// Whether Google Tasks can hold the task: no start, no due instant (a due date is fine), status
/// NeedsAction or Completed, priority 0, and percent 0 or 100.
bool google_tasks_can_hold(const Task& task);

/// What the store knows about a task when it derives its synchronisation state.
struct TaskSyncFacts {
  /// The task belongs to the Local Folders account.
  bool local_account = false;
  /// The task belongs to a Gmail account.
  bool gmail_account = false;
  /// A save or deletion of the task is queued for its server and not done.
  bool change_queued = false;
};

/// "local" for every task of the Local Folders account; with a queued change "pending", or
/// "rejected" on a Gmail account when Google Tasks cannot hold the task; otherwise "synced" once
/// the server's revision is present and "local" before.
std::string_view task_sync_state(const Task& task, TaskSyncFacts facts);

/// A task as the interface shows it.
struct TaskDetail {
  Task task;
  /// Always the `vtodo_blob_ref` of `task`.
  identity::Fingerprint revision;
  /// "local", "synced", "pending" or "rejected".
  std::string sync_state;

  /// The detail of a task, its revision taken from the task itself.
  static TaskDetail of(Task task, std::string_view sync_state) {
    auto revision = task.vtodo_blob_ref;
    return {std::move(task), revision, std::string(sync_state)};
  }

  friend bool operator==(const TaskDetail&, const TaskDetail&) = default;
  friend constexpr auto describe(std::type_identity<TaskDetail>) {
    using R = TaskDetail;
    return reflect::record<R>({"TaskDetail", reflect::kModelModule}, reflect::field("task", &R::task),
                              reflect::field("revision", &R::revision),
                              reflect::field("sync_state", &R::sync_state));
  }
};

}  // namespace quillpost_contracts::model
