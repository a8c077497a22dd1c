#pragma once
// The task service: task lists, pages of tasks, one task, saving and deleting, and the VTODO text a save
// writes or merges into a stored one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/task.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_core/object/core.hpp"

namespace quillpost_core::tasks {

/// Page limits of `list_tasks`.
inline constexpr std::uint32_t kMaxTaskPage = 200;
inline constexpr std::size_t kMaxTaskQueryLists = 200;
inline constexpr std::size_t kMaxTaskQueryBytes = 4096;
/// The largest stored task text a change reads back.
inline constexpr std::uint64_t kMaxStoredTaskBytes = 4'194'304;

/// Every task list of every account; Local Folders gets its list "My tasks" first if it has none.
/// Errors: the converted store errors, "Storage worker stopped".
boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::model::TaskList>, CoreError>>
list_task_lists(Core core);

/// One page of tasks. Errors: "Protocol" "Task query exceeds limits" (limit outside 1 to 200, more than
/// 200 lists, a query over 4,096 bytes), the converted store errors.
boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::model::TaskDetail>, CoreError>>
list_tasks(Core core, std::optional<std::vector<quillpost_contracts::identity::LocalId>> lists,
           std::optional<quillpost_contracts::model::TaskStatus> status, std::optional<std::string> query,
           std::uint32_t offset, std::uint32_t limit);

/// One task with the flag that a change of it waits for its server.
struct TaskRead {
  quillpost_contracts::model::Task task;
  bool change_queued = false;
};

/// The read step behind `get_task`, also used by the agent tools. Errors: "NotFound" "Item not found",
/// the converted store errors.
std::expected<TaskRead, CoreError> read_task(const quillpost_store::Store& store,
                                             quillpost_contracts::identity::LocalId id);

/// One task, also while its deletion waits for the server. Errors: "NotFound" "Item not found".
boost::asio::awaitable<std::expected<quillpost_contracts::model::TaskDetail, CoreError>> get_task(
    Core core, quillpost_contracts::identity::LocalId id);

/// Creates or changes a task and answers it with its new revision; asks for a sync of a server account.
/// Errors: the draft refusals of `quillpost_contracts::model::check_task_draft`, "Conflict" "Task changed;
/// reload before saving", "Protocol" "Invalid stored task encoding", those of `merge_task_vtodo` and of
/// the store's save.
boost::asio::awaitable<std::expected<quillpost_contracts::model::TaskDetail, CoreError>> upsert_task(
    Core core, quillpost_contracts::model::TaskDraft draft);

/// Deletes a task at its expected revision; asks for a sync of a server account.
boost::asio::awaitable<std::expected<void, CoreError>> delete_task(
    Core core, quillpost_contracts::identity::LocalId id,
    quillpost_contracts::identity::Fingerprint expected_revision);

/// The UID of a new task: SHA-256 of "task:<list id>:<token>" in lower-case hexadecimal, then
/// "@tasks.quillpost.local".
std::string task_creation_uid(quillpost_contracts::identity::LocalId list, std::string_view token);

/// One DTSTART or DUE line with CR LF: an instant as UTC "YYYYMMDDTHHMMSSZ", a date as ";VALUE=DATE:" and
/// "YYYYMMDD". Errors: "Protocol" "Invalid task date" for a date text that is not a real "YYYY-MM-DD".
std::expected<std::string, CoreError> format_task_due(std::string_view name,
                                                      const quillpost_contracts::model::TaskDate& date);

/// The whole resource of a draft: one VTODO with the ten properties the service owns, unfolded, CR LF.
std::expected<std::string, CoreError> render_task_vtodo(
    std::string_view uid, const quillpost_contracts::model::TaskDraft& draft,
    quillpost_contracts::DateTime stamp, std::optional<quillpost_contracts::DateTime> completed);

/// The logical lines of an iCalendar text: CR LF or LF ends, continuation lines joined.
std::vector<std::string> unfold_ical_lines(std::string_view text);

/// A stored resource with its owned VTODO properties replaced by those of a fresh rendering, written
/// just before END:VTODO; every other line, parameter and nested component stays. Errors: "Unsupported"
/// "Editing recurring tasks" (RRULE, RDATE, EXDATE or RECURRENCE-ID directly in the VTODO), "Protocol"
/// "Stored task must contain one complete VTODO".
std::expected<std::string, CoreError> merge_task_vtodo(std::string_view stored, std::string_view rendered);

}  // namespace quillpost_core::tasks
