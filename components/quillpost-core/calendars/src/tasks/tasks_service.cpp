/*
 * Reads, lists, saves and deletes tasks, each kept as a row beside a blob that holds its VTODO
 * text. A save checks the draft, renders a fresh VTODO and, for an existing task, merges it into
 * the stored text so that lines from other sources survive; the blob is then stored and the row
 * saved under its fingerprint. That fingerprint is also the revision an editor must hand back, and
 * a save holding an old one is refused. The coroutines pass their storage work to a worker and
 * call sync_after_change only once a save or deletion has succeeded.
 */
#include "quillpost_core/calendars/tasks/tasks_service.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <span>
#include <utility>

#include "collaboration_items_internal.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_ical/component.hpp"
#include "quillpost_ical/tasks.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/content_lines.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/calendar_store.hpp"

namespace quillpost_core::tasks {

namespace {

namespace model = quillpost_contracts::model;
namespace qs = quillpost_store;
namespace rows = quillpost_store::task_rows;
using collaboration_items::sync_after_change;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;

// unfold_ical_lines strips line ends and the writers add this one back, so a merged text has CRLF
// throughout even where the stored one had bare line feeds.
constexpr std::string_view kCrLf = "\r\n";
using quillpost_ical::protocol::kBeginHead;
using quillpost_ical::protocol::kEndHead;

std::string begin_line(std::string_view component) {
  return std::string(kBeginHead) + std::string(component);
}
std::string end_line(std::string_view component) { return std::string(kEndHead) + std::string(component); }

// The properties a save writes; every other line of a stored VTODO belongs to its source.
constexpr std::array<std::string_view, 10> kOwnedProperties = {
    "UID",      "DTSTAMP", "SUMMARY", "DESCRIPTION", "STATUS", "PERCENT-COMPLETE",
    "PRIORITY", "DTSTART", "DUE",     "COMPLETED"};

// One of these directly inside the stored VTODO makes merge_task_vtodo refuse the edit.
constexpr std::array<std::string_view, 4> kRecurrenceProperties = {"RECURRENCE-ID", "EXDATE", "RRULE",
                                                                   "RDATE"};

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

// Cuts at the first colon or semicolon, so parameters do not hide a property:
// "DUE;VALUE=DATE:20250310" gives "DUE". A line with neither is its own name.
std::string_view line_name(std::string_view line) {
  const auto end = line.find_first_of(":;");
  return end == std::string_view::npos ? line : line.substr(0, end);
}

// Drops any fraction of a second. Rounding down to the day keeps the time of day positive before
// 1970 too: -1 becomes 19691231T235959Z.
std::string utc_basic(DateTime at) {
  using namespace std::chrono;
  const sys_seconds seconds{std::chrono::seconds(at.unix_seconds)};
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> time{seconds - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// The fraction is zero because utc_basic writes whole seconds: a completion time taken from here
// is the same in the row and in the COMPLETED line.
DateTime now_of(const Core& core) {
  return DateTime{
      std::chrono::duration_cast<std::chrono::seconds>(core.clock().now().time_since_epoch()).count(), 0};
}

// The code comes from the provider error when the refusal carries one and is Protocol otherwise;
// the message is the refusal's own in both cases.
CoreError draft_refusal(const model::TaskDraftRefusal& refusal) {
  const ErrorCode code = refusal.provider_error.has_value()
                             ? provider_error_to_core(*refusal.provider_error).code
                             : ErrorCode::Protocol;
  return CoreError{code, refusal.message(), false};
}

// Runs on the calling thread, so store_task_draft can use it inside a worker job that is already
// running.
std::expected<TaskRead, CoreError> read_step(const qs::Store& store, LocalId id) {
  auto data = rows::load_task_data(store, id.value());
  if (!data) return std::unexpected(storage_error_to_core(data.error()));
  return TaskRead{std::move(data->task), data->change_queued};
}

// The fields of a stored VTODO that decide whether Google Tasks can hold it.
std::expected<model::Task, quillpost_contracts::provider::ProviderError> read_stored_task(
    std::string_view text) {
  const auto parsed = QP_TRY(quillpost_ical::edits::parse_task_calendar(text));
  model::Task task;
  task.start = parsed.start;
  task.due = parsed.due;
  task.status = parsed.status;
  task.percent_complete = parsed.percent_complete;
  task.priority = parsed.priority;
  return task;
}

// The save step: the UID and completion time, the text written or merged, the blob and the row.
std::expected<model::TaskDetail, CoreError> store_task_draft(const qs::Store& store,
                                                             const model::TaskDraft& draft, DateTime now) {
  std::optional<TaskRead> stored;
  std::string uid;
  std::optional<DateTime> completed;
  // An edit must carry expected_revision and a new task creation_token: both are dereferenced
  // directly, which is why upsert_task runs check_task_draft first.
  if (draft.id) {
    stored = QP_TRY(read_step(store, *draft.id));
    // The list is compared as well as the revision, so an edit cannot move a task to another list.
    // Checking here ends a stale edit before anything is rendered or stored.
    if (stored->task.list_id != draft.list_id || stored->task.vtodo_blob_ref != *draft.expected_revision)
      return std::unexpected(CoreError{"Conflict", std::string(model::kTaskChanged), false});
    uid = stored->task.uid;
    // A task completed at 10:00 and edited at 12:00 keeps 10:00. With any other status the value
    // stays empty, and the merge then drops the old COMPLETED line.
    if (draft.status == model::TaskStatus::Completed) completed = stored->task.completed_at.value_or(now);
  } else {
    uid = task_creation_uid(draft.list_id, *draft.creation_token);
    if (draft.status == model::TaskStatus::Completed) completed = now;
  }
  std::string text = QP_TRY(render_task_vtodo(uid, draft, now, completed));
  if (stored) {
    auto bytes = qs::blobs::read_blob_limited(store, stored->task.vtodo_blob_ref, kMaxStoredTaskBytes);
    if (!bytes) return std::unexpected(storage_error_to_core(bytes.error()));
    std::string stored_text(bytes->begin(), bytes->end());
    // The merge copies foreign lines byte for byte, so invalid encoding in the stored text would
    // pass into the new one.
    if (!quillpost_platform::unicode::is_utf8(stored_text))
      return std::unexpected(protocol_error("Invalid stored task encoding"));
    text = QP_TRY(merge_task_vtodo(stored_text, text));
  }

  // The row repeats the values that were rendered into the text; a field added to one has to be
  // added to the other, or the two will disagree.
  rows::TaskSave save;
  model::Task& record = save.record;
  record.list_id = draft.list_id;
  record.uid = uid;
  record.title = draft.title;
  record.description = draft.description;
  record.start = draft.start;
  record.due = draft.due;
  record.tz = draft.tz;
  record.status = draft.status;
  record.percent_complete = draft.percent_complete;
  record.priority = draft.priority;
  record.completed_at = completed;
  if (draft.id) save.id = draft.id->value();
  // The comparison above was a read of its own, so the revision travels with the save as well.
  save.expected_revision = draft.expected_revision;
  // A stored text the reader refuses ends the save with the reader's own failure; the store carries it as
  // a refusal of its own.
  std::optional<quillpost_contracts::provider::ProviderError> unreadable;
  // The callback holds a reference to the local above, so it may be called only while this
  // function runs.
  save.read_task_text =
      [&unreadable](std::string_view stored_text) -> std::expected<model::Task, qs::StoreError> {
    auto read = read_stored_task(stored_text);
    if (read) return std::move(*read);
    unreadable = std::move(read.error());
    return std::unexpected(qs::StoreError::invalid("Invalid canonical task"));
  };

  // The blob's fingerprint is known only inside this callback, so the row can name its text no
  // earlier.
  auto saved = collaboration_items::store_blob_then_save(store, text, [&](const Fingerprint& blob) {
    save.blob = blob;
    return rows::save_task(store, save);
  });
  // The reader's failure replaces the store's general refusal, and only when the save itself
  // failed.
  if (!saved && unreadable) return std::unexpected(provider_error_to_core(*unreadable));
  return saved;
}

}  // namespace

// The same list and token always give the same UID, so a repeated creation names the same task.
// List 7 with token "abc" hashes "task:7:abc"; the id is a number, so the colon after it keeps
// different pairs from sharing a seed.
std::string task_creation_uid(LocalId list, std::string_view token) {
  const std::string seed = "task:" + std::to_string(list.value()) + ":" + std::string(token);
  return quillpost_contracts::identity::fingerprint_to_hex(
             quillpost_contracts::identity::fingerprint_of(seed)) +
         "@tasks.quillpost.local";
}

// Returns a whole line including its CRLF, for DTSTART as well as DUE. An instant gives
// "DUE:20250310T090000Z", the date "2025-03-10" gives "DUE;VALUE=DATE:20250310".
std::expected<std::string, CoreError> format_task_due(std::string_view name, const model::TaskDate& date) {
  std::string line(name);
  if (const auto* instant = date.if_instant())
    return line + ":" + utc_basic(instant->at) + std::string(kCrLf);
  const std::string& text = date.if_date()->text;
  auto parsed = model::parse_task_date_text(text);
  // Only a text that formats back to itself passes, so the fixed positions cut out below do hold
  // the year, month and day.
  if (!parsed || model::format_task_date(*parsed) != text)
    return std::unexpected(protocol_error(model::kTaskDateInvalid));
  return line + ";VALUE=DATE:" + text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2) +
         std::string(kCrLf);
}

// Writes a complete calendar with one VTODO. For a new task this is the stored text; for an edit
// merge_task_vtodo takes only the owned properties from it.
std::expected<std::string, CoreError> render_task_vtodo(std::string_view uid, const model::TaskDraft& draft,
                                                        DateTime stamp, std::optional<DateTime> completed) {
  using quillpost_platform::escape_content_text;
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += kCrLf;
  };
  line(begin_line("VCALENDAR"));
  line("VERSION:2.0");
  line("PRODID:-//Quillpost//Tasks//EN");
  line(begin_line("VTODO"));
  // Escaped as text like the other values: a server's UID may hold a backslash or a line break, which
  // written bare would come back as another UID or break the line.
  line("UID:" + escape_content_text(uid));
  line("DTSTAMP:" + utc_basic(stamp));
  line("SUMMARY:" + escape_content_text(draft.title));
  line("DESCRIPTION:" + escape_content_text(draft.description));
  line("STATUS:" + std::string(model::to_ical_text(draft.status)));
  line("PERCENT-COMPLETE:" + std::to_string(draft.percent_complete));
  line("PRIORITY:" + std::to_string(draft.priority));
  // Appended directly because format_task_due ends its own line; going through the lambda would
  // leave an empty line behind it.
  if (draft.start) out += QP_TRY(format_task_due("DTSTART", *draft.start));
  if (draft.due) out += QP_TRY(format_task_due("DUE", *draft.due));
  if (completed) line("COMPLETED:" + utc_basic(*completed));
  line(end_line("VTODO"));
  line(end_line("VCALENDAR"));
  return out;
}

// Joins folded lines by removing the line break and exactly one blank: "SUMMARY:Buy", then a line
// of two spaces and "milk", gives "SUMMARY:Buy milk". The lines are owned strings because a
// continuation may still be appended to the last one.
std::vector<std::string> unfold_ical_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view piece = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Also at the very end without a line feed: a kept CR would end up as a bare CR inside the merged
    // resource and an "END:VCALENDAR" CR would no longer be recognised.
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    if (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
      // A continuation with no line before it is dropped.
      if (!lines.empty()) lines.back().append(piece.substr(1));
      continue;
    }
    lines.emplace_back(piece);
  }
  return lines;
}

// Keeps the stored text and exchanges only the owned properties of its single VTODO. With
// SUMMARY:Old, X-COLOR:red and an alarm stored, the result holds X-COLOR:red, the alarm and then
// SUMMARY:New before END:VTODO.
std::expected<std::string, CoreError> merge_task_vtodo(std::string_view stored, std::string_view rendered) {
  std::vector<std::string> replacement;
  // The wrapper lines of the rendered text, such as VERSION and the BEGIN lines, are not owned
  // names and fall away here.
  for (std::string& line : unfold_ical_lines(rendered))
    if (is_one_of(line_name(line), kOwnedProperties)) replacement.push_back(std::move(line));

  std::string out;
  out.reserve(stored.size() + rendered.size());
  auto write = [&out](std::string_view line) {
    out += line;
    out += kCrLf;
  };
  const std::string begin_todo = begin_line("VTODO");
  const std::string end_todo = end_line("VTODO");
  // 0 is outside a VTODO, 1 directly inside it, 2 or more inside a nested component such as
  // VALARM.
  int depth = 0;
  int todos = 0;
  // A VTODO closed by an outer END line was never complete: counting its own end line catches that.
  int closed = 0;
  for (const std::string& line : unfold_ical_lines(stored)) {
    const std::string_view name = line_name(line);
    if (line == begin_todo) {
      write(line);
      ++todos;
      depth = 1;
    } else if (depth == 1 && line == end_todo) {
      for (const std::string& owned : replacement) write(owned);
      write(line);
      ++closed;
      depth = 0;
    } else if (depth == 1 && is_one_of(name, kRecurrenceProperties)) {
      // Tested only at depth 1, so the RRULE of a VTIMEZONE beside the task does not make it count
      // as recurring.
      return std::unexpected(CoreError{"Unsupported", "Not supported: Editing recurring tasks", false});
    } else if (depth == 1 && is_one_of(name, kOwnedProperties)) {
      // The old line goes even when no new one replaces it, which is how a cleared DUE disappears.
      // An alarm's DESCRIPTION sits at depth 2 and is kept.
      continue;
    } else {
      write(line);
      if (depth >= 1) {
        if (line.size() > 5 && line.starts_with(kBeginHead))
          ++depth;
        else if (line.size() > 3 && line.starts_with(kEndHead))
          --depth;
      }
    }
  }
  if (todos != 1 || closed != 1 || depth != 0)
    return std::unexpected(protocol_error("Stored task must contain one complete VTODO"));
  return out;
}

boost::asio::awaitable<std::expected<std::vector<model::TaskList>, CoreError>> list_task_lists(Core core) {
  auto work = [](const qs::Store& store) -> std::expected<std::vector<model::TaskList>, qs::StoreError> {
    return rows::list_task_lists(store);
  };
  auto listed = co_await run_storage_task(core, work);
  co_return listed;
}

// Bad limits are refused before any storage work starts; a limit of 0 is one of them. The
// parameters are taken by value because the coroutine uses them after its caller may have moved
// on.
boost::asio::awaitable<std::expected<std::vector<model::TaskDetail>, CoreError>> list_tasks(
    Core core, std::optional<std::vector<LocalId>> lists, std::optional<model::TaskStatus> status,
    std::optional<std::string> query, std::uint32_t offset, std::uint32_t limit) {
  if (limit < 1 || limit > kMaxTaskPage || (lists && lists->size() > kMaxTaskQueryLists) ||
      (query && query->size() > kMaxTaskQueryBytes))
    co_return std::unexpected(protocol_error("Task query exceeds limits"));
  rows::TaskQuery filters;
  if (lists) {
    // Keeps an empty selection distinct from none: a given but empty list reaches the store as an
    // empty vector, a missing one as no filter value.
    filters.lists.emplace();
    for (LocalId id : *lists) filters.lists->push_back(id.value());
  }
  filters.status = status;
  filters.text = query.value_or("");
  filters.offset = offset;
  filters.limit = limit;
  // Capturing by reference works because the filters live in the coroutine's frame, which stays in
  // place until the awaited work has ended.
  auto work = [&filters](const qs::Store& store) { return rows::list_tasks(store, filters); };
  auto listed = co_await run_storage_task(core, work);
  co_return listed;
}

// The blocking counterpart of get_task, for callers that already hold the store; it also tells
// whether a change is queued.
std::expected<TaskRead, CoreError> read_task(const qs::Store& store, LocalId id) {
  return read_step(store, id);
}

boost::asio::awaitable<std::expected<model::TaskDetail, CoreError>> get_task(Core core, LocalId id) {
  auto work = [id](const qs::Store& store) -> std::expected<model::TaskDetail, qs::StoreError> {
    auto data = QP_TRY(rows::load_task_data(store, id.value()));
    return data.detail();
  };
  auto got = co_await run_storage_task(core, work);
  co_return got;
}

boost::asio::awaitable<std::expected<model::TaskDetail, CoreError>> upsert_task(Core core,
                                                                                model::TaskDraft draft) {
  if (auto checked = model::check_task_draft(draft); !checked)
    co_return std::unexpected(draft_refusal(checked.error()));
  const qs::Store* store = &core.store();
  // Taken once, before the wait, so DTSTAMP and a new completion time are the same moment.
  const DateTime now = now_of(core);
  auto work = [store, &draft, now]() { return store_task_draft(*store, draft, now); };
  // store_task_draft already fails with a CoreError, unlike the StoreError jobs given to
  // run_storage_task elsewhere here.
  auto saved = co_await run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, work);
  // A refused save changed nothing to send. The outcome of this call does not alter the answer:
  // the task is stored by then.
  if (saved) co_await sync_after_change(core, saved->task.remote.account_id);
  co_return saved;
}

boost::asio::awaitable<std::expected<void, CoreError>> delete_task(Core core, LocalId id,
                                                                   Fingerprint expected_revision) {
  auto find_account = [id](const qs::Store& store) -> std::expected<LocalId, qs::StoreError> {
    auto data = QP_TRY(rows::load_task_data(store, id.value()));
    return data.task.remote.account_id;
  };
  // The account has to be read before the deletion, since the row that names it may be gone
  // afterwards. A task that cannot be loaded ends the call here.
  QP_CO_LET(auto account, run_storage_task(core, find_account));
  auto remove = [id, &expected_revision](const qs::Store& store) {
    return rows::delete_task(store, id.value(), expected_revision);
  };
  QP_CO_AWAIT_CHECK(run_storage_task(core, remove));
  co_await sync_after_change(core, account);
  co_return std::expected<void, CoreError>{};
}

}  // namespace quillpost_core::tasks
