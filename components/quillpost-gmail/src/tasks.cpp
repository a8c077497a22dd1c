// The tasks interface of a Google account over the Google Tasks web interface, version 1, and the
// conversion between Google task resources and VTODO resources.

#include "quillpost_gmail/tasks.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "google_items.hpp"
#include "google_time.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_gmail/calendar.hpp"
#include "quillpost_gmail/provider.hpp"
#include "quillpost_ical/tasks.hpp"
#include "quillpost_platform/result.hpp"
#include "shared.hpp"

namespace quillpost_gmail {

namespace qc = quillpost_contracts;

// The revision is written as JSON null when the reference has none, so the key is present either
// way. read_remote_ref_json takes this form back.
Json remote_ref_to_json(const qc::identity::RemoteRef& ref) {
  Json out = Json::object();
  out["account_id"] = ref.account_id.to_string();
  out["remote_id"] = ref.remote_id;
  out["remote_rev"] = ref.remote_rev ? Json(*ref.remote_rev) : Json(nullptr);
  return out;
}

// Reads a stored reference in either of two shapes: an array of exactly three values in the order
// account, id, revision, or an object with the keys remote_ref_to_json writes. Anything else gives
// nullopt instead of an error. write_task relies on that: its marker {"pending": true} has no
// account_id, so it reads as "no reference".
std::optional<qc::identity::RemoteRef> read_remote_ref_json(const Json& value) {
  const Json* account = nullptr;
  const Json* id = nullptr;
  const Json* rev = nullptr;
  if (value.is_array()) {
    if (value.size() != 3) return std::nullopt;
    account = &value[0];
    id = &value[1];
    rev = &value[2];
  } else if (value.is_object()) {
    const auto found_account = value.find("account_id");
    const auto found_id = value.find("remote_id");
    if (found_account == value.end() || found_id == value.end()) return std::nullopt;
    account = &*found_account;
    id = &*found_id;
    // An object may leave the revision out, and rev then stays a null pointer. The array form has
    // no such freedom, as its size must be 3.
    if (const auto found_rev = value.find("remote_rev"); found_rev != value.end()) rev = &*found_rev;
  } else {
    return std::nullopt;
  }
  // A revision may be missing, JSON null or a string; the first two both end as an empty optional.
  // A number or other type refuses the whole reference.
  if (!account->is_string() || !id->is_string() || (rev != nullptr && !rev->is_string() && !rev->is_null()))
    return std::nullopt;
  auto parsed = qc::identity::parse_local_id(account->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  std::optional<std::string> revision;
  if (rev != nullptr && rev->is_string()) revision = rev->get<std::string>();
  return qc::identity::RemoteRef{*parsed, id->get<std::string>(), std::move(revision)};
}

namespace {

// The receipt is serialized just to see whether it can be: dump() throws on a string that is not
// valid UTF-8. The text is thrown away and the value handed back unchanged, so a receipt that
// could not be written out is turned into a protocol error here.
Result<Json> writable_receipt(Json receipt, std::string_view refusal) {
  try {
    (void)receipt.dump();
  } catch (const Json::exception&) {
    return std::unexpected(protocol_error(std::string(refusal)));
  }
  return receipt;
}

}  // namespace

Result<Json> decode_import_receipt(Json receipt) {
  return writable_receipt(std::move(receipt), "Invalid import receipt");
}

Result<Json> decode_contact_receipt(Json receipt) {
  return writable_receipt(std::move(receipt), "Invalid contact receipt");
}

}  // namespace quillpost_gmail

namespace quillpost_gmail::tasks {

namespace qc = quillpost_contracts;
using detail::hex_digest;
using detail::if_match_of;
using detail::incomplete_response;
using detail::nonempty_text;
using detail::text_member;
using detail::text_or_empty;
using detail::unfolded_lines;
using qc::identity::RemoteRef;
using transport::GoogleApi;
using transport::list_of;

namespace {

constexpr std::string_view kCannotHold =
    "Google Tasks supports title, notes, date-only due dates and completion";

// Property names a VTODO may carry, compared exactly and in upper case. Being listed means "may be
// present", not "is sent": DTSTAMP, CREATED or SEQUENCE pass and are then left out of the request
// body. PRIORITY can stand here because vtodo_to_google_task has by then refused a parsed priority
// other than 0.
constexpr std::array<std::string_view, 17> kAllowedProperties = {
    "BEGIN",       "END",     "VERSION",       "PRODID",    "CALSCALE",        "UID",
    "DTSTAMP",     "CREATED", "LAST-MODIFIED", "SEQUENCE",  "PRIORITY",        "SUMMARY",
    "DESCRIPTION", "STATUS",  "DUE",           "COMPLETED", "PERCENT-COMPLETE"};

// State key under which record_task keeps a task's UID and google_task_to_vtodo looks it up. Both
// sides must pass the same list-and-task pair, or the UID is not found again.
std::string canonical_key(std::string_view pair) { return "task-canonical:" + std::string(pair); }

// State key for one UID in one list, so the same UID in two lists has two separate receipts. The
// UID goes in as a digest, which keeps its own characters, such as colons, out of the key.
std::string receipt_key(std::string_view list_id, std::string_view uid) {
  return "task-import:" + std::string(list_id) + ":" + hex_digest(uid);
}

// Records the UID of a written task and the receipt of its creation.
Future<void> record_task(GmailProvider* provider, RemoteRef ref, std::string uid, std::string receipt) {
  // The UID is stored before the receipt. If the first write fails, the receipt key keeps what it
  // held, which for a creation is the pending marker, so no receipt points to a task whose UID was
  // not saved.
  Json canonical = Json::object();
  canonical["uid"] = uid;
  QP_CO_AWAIT_CHECK(provider->state().write_state(canonical_key(ref.remote_id), canonical));
  co_return co_await provider->state().write_state(receipt, remote_ref_to_json(ref));
}

}  // namespace

// An element without an id cannot be addressed later, so it is an error, while a title or etag may
// be missing. The list is marked writable without looking at the element.
Result<qc::support::RemoteTaskList> next_task_list(const Json& element, qc::identity::LocalId account) {
  const auto* id = nonempty_text(element, "id");
  if (!id) return std::unexpected(incomplete_response());
  qc::support::RemoteTaskList list;
  list.remote = RemoteRef{account, *id, text_or_empty(element, "etag")};
  list.name = text_or_empty(element, "title");
  list.can_write = true;
  return list;
}

// Builds a VTODO from one Google task. Google's resource has no UID field, so the UID comes from
// the state that record_task wrote, or else is derived from the list and task ids. The derived one
// comes out the same at each read, so a task made elsewhere keeps its identity between
// synchronizations.
Future<std::string> google_task_to_vtodo(GmailProvider* provider, std::string list_id, Json task) {
  const auto* id = nonempty_text(task, "id");
  if (!id) co_return std::unexpected(incomplete_response());
  const std::string pair = format_resource_pair(list_id, *id);
  QP_CO_LET(auto entry, provider->state().load_state(canonical_key(pair)));
  std::string uid;
  if (entry && entry->is_object() && entry->contains("uid") && (*entry)["uid"].is_string())
    uid = (*entry)["uid"].get<std::string>();
  else
    uid = hex_digest(pair) + "@google-tasks";

  // Google's status maps to two VTODO states. Any value but "completed", a missing one included,
  // gives NEEDS-ACTION with 0 percent.
  const bool completed = text_or_empty(task, "status") == "completed";
  std::vector<std::string> lines;
  lines.push_back("UID:" + escape_ical_text(uid));
  lines.push_back("SUMMARY:" + escape_ical_text(text_or_empty(task, "title")));
  lines.push_back("DESCRIPTION:" + escape_ical_text(text_or_empty(task, "notes")));
  lines.push_back(std::string("STATUS:") + (completed ? "COMPLETED" : "NEEDS-ACTION"));
  lines.push_back(std::string("PERCENT-COMPLETE:") + (completed ? "100" : "0"));
  if (const auto* due = text_member(task, "due")) {
    // The length is tested before index 10 is read. A bare date such as 2024-05-01 has 10
    // characters and is refused; 2024-05-01T00:00:00.000Z passes and becomes
    // DUE;VALUE=DATE:20240501.
    if (due->size() < 11 || (*due)[10] != 'T' || !qc::json::parse_date_time(*due))
      co_return std::unexpected(protocol_error("Invalid Google task date"));
    // The date as written, in the value's own offset.
    lines.push_back("DUE;VALUE=DATE:" + due->substr(0, 4) + due->substr(5, 2) + due->substr(8, 2));
  }
  // Unlike the due date, completion is a real instant: the offset is applied and the result
  // written in UTC.
  if (const auto* done = text_member(task, "completed")) {
    std::optional<qc::DateTime> instant;
    if (done->size() > 10 && (*done)[10] == 'T')
      if (auto read = qc::json::parse_date_time(*done)) instant = *read;
    if (!instant) co_return std::unexpected(protocol_error("Invalid Google task completion date"));
    lines.push_back("COMPLETED:" + detail::basic_utc(*instant));
  }
  std::string text = wrap_in_vcalendar(lines, "VTODO");
  // The new text is parsed once before it leaves, so a value that would make an unreadable
  // calendar shows up as an error here and not in the caller, such as write_task, that parses it
  // next.
  QP_CO_CHECK(quillpost_ical::edits::parse_task_calendar(text));
  co_return text;
}

// Turns a VTODO into the body of a Google task, refusing what Google has no field for instead of
// dropping it silently. A task that passes can thus be written without the user losing, say, a
// start date.
Result<Json> vtodo_to_google_task(std::string_view text) {
  auto parsed = QP_TRY(quillpost_ical::edits::parse_task_calendar(text));
  using qc::model::TaskStatus;
  // Percentages strictly between 0 and 100 are refused, as Google knows just open and completed:
  // 50 fails, while 0 and 100 pass.
  if (parsed.start || parsed.priority != 0 || parsed.status == TaskStatus::InProgress ||
      parsed.status == TaskStatus::Cancelled ||
      (parsed.percent_complete != 0 && parsed.percent_complete != 100))
    return std::unexpected(ProviderError::unsupported(kCannotHold));
  // An alarm needs this search of its own, because its opening line has the name BEGIN, which the
  // list of allowed names accepts.
  if (text.find("RRULE:") != std::string_view::npos || text.find("BEGIN:VALARM") != std::string_view::npos)
    return std::unexpected(ProviderError::unsupported(kCannotHold));
  // Lines are unfolded first, since a folded continuation would otherwise be taken for a property.
  // The name ends at the first colon or semicolon: DUE;VALUE=DATE:20240501 is checked as DUE.
  for (const auto& line : unfolded_lines(text)) {
    const std::string_view name = std::string_view(line).substr(0, line.find_first_of(":;"));
    if (std::find(kAllowedProperties.begin(), kAllowedProperties.end(), name) == kAllowedProperties.end())
      return std::unexpected(
          ProviderError::unsupported("This task property cannot be represented by Google safely"));
  }
  // Stays JSON null when the task has no due date. The body carries all five fields each time, so
  // a PATCH also clears a date, note or completion time that the new VTODO no longer has.
  Json due = nullptr;
  if (parsed.due) {
    const auto* day = parsed.due->if_date();
    if (!day)
      return std::unexpected(ProviderError::unsupported("Google Tasks due dates have no time of day"));
    // The day is sent as midnight UTC. google_task_to_vtodo takes back the date characters alone,
    // so 2024-05-01 survives the round trip without shifting by a time zone.
    due = day->text + "T00:00:00.000Z";
  }
  Json body = Json::object();
  body["title"] = parsed.title;
  body["notes"] = parsed.description;
  body["due"] = std::move(due);
  body["status"] = parsed.status == TaskStatus::Completed ? "completed" : "needsAction";
  body["completed"] = parsed.completed_at ? Json(detail::rfc3339_utc(*parsed.completed_at)) : Json(nullptr);
  return body;
}

Future<std::vector<qc::support::RemoteTaskList>> GoogleTasks::list_task_lists() {
  transport::PageRequest request;
  request.api = GoogleApi::Tasks;
  request.path = list_of("users", "@me", "lists");
  // This is the page size and not a cap on the result; list_all_pages follows the page tokens. One
  // list without an id fails the whole listing.
  request.query = {{"maxResults", "100"}};
  request.items_key = "items";
  QP_CO_LET(auto elements, transport::list_all_pages(&provider_.transport(), std::move(request)));
  std::vector<qc::support::RemoteTaskList> out;
  for (const auto& element : elements) {
    auto list = QP_CO_TRY(next_task_list(element, provider_.account()));
    out.push_back(std::move(list));
  }
  co_return out;
}

// Completed and hidden tasks are asked for because both users of this listing need them:
// sync_tasks builds its set of present ids from it, and write_task searches it for a UID. Deleted
// tasks are left out so that they count as absent.
Future<std::vector<Json>> GoogleTasks::list_tasks_of_list(std::string list_id) {
  transport::PageRequest request;
  request.api = GoogleApi::Tasks;
  request.path = list_of("lists", list_id, "tasks");
  request.query = {
      {"maxResults", "100"}, {"showCompleted", "true"}, {"showHidden", "true"}, {"showDeleted", "false"}};
  request.items_key = "items";
  co_return co_await transport::list_all_pages(&provider_.transport(), std::move(request));
}

// Reads the whole list each time instead of asking for changes. Each listed task is reported under
// created, known before or not, so the receiver must treat these as insert-or-replace. The
// checkpoint serves to find removals, by setting the earlier ids against those seen now.
Future<qc::support::TaskChanges> GoogleTasks::sync_tasks(RemoteRef task_list,
                                                         std::optional<std::string> checkpoint) {
  QP_CO_CHECK(provider_.check_ref(task_list));
  const std::string context = "tasks:" + task_list.remote_id;
  QP_CO_LET(auto before, detail::load_id_set(&provider_, context, checkpoint));
  QP_CO_LET(auto listed, list_tasks_of_list(task_list.remote_id));
  qc::support::TaskChanges changes;
  std::set<std::string> now;
  for (auto& task : listed) {
    const auto* id = nonempty_text(task, "id");
    if (!id) co_return std::unexpected(incomplete_response());
    RemoteRef ref{provider_.account(), format_resource_pair(task_list.remote_id, *id),
                  text_or_empty(task, "etag")};
    // The id goes into the set before ref is moved into the result below.
    now.insert(ref.remote_id);
    QP_CO_LET(auto text, google_task_to_vtodo(&provider_, task_list.remote_id, task));
    changes.created.push_back(qc::support::RemoteTask{std::move(ref), std::move(text)});
  }
  // The new id set is stored last. When a task cannot be converted, the function has already
  // returned, and the set behind the old checkpoint has not been replaced.
  QP_CO_LET(auto update,
            detail::store_id_set(&provider_, context, checkpoint, std::move(before), std::move(now)));
  changes.removed = std::move(update.removed);
  changes.checkpoint = std::move(update.token);
  co_return changes;
}

// The stored reference holds list and task id as one pair, which is checked and split before the
// request. The answer goes through the same conversion as in sync_tasks, so both give the same
// UID.
Future<std::string> GoogleTasks::fetch_task(RemoteRef task) {
  auto pair = QP_CO_TRY(detail::checked_pair(provider_, task));
  QP_CO_LET(auto current,
            transport::get_json(&provider_.transport(), GoogleApi::Tasks,
                                list_of("lists", pair.first, "tasks", pair.second), transport::QueryPairs()));
  co_return co_await google_task_to_vtodo(&provider_, pair.first, std::move(current));
}

Future<void> GoogleTasks::delete_task(RemoteRef task) {
  auto pair = QP_CO_TRY(detail::checked_pair(provider_, task));
  transport::GoogleRequest request;
  request.api = GoogleApi::Tasks;
  request.method = std::string(transport::kHttpDelete);
  request.path = list_of("lists", pair.first, "tasks", pair.second);
  request.if_match = if_match_of(task);
  auto response = co_await transport::send_request(&provider_.transport(), std::move(request));
  // A task that is already gone counts as deleted, so repeating a delete succeeds. Other errors
  // are passed on, among them the conflict that a failed If-Match condition gives.
  if (!response && response.error().kind() != qc::provider::ProviderErrorKind::NotFound)
    co_return std::unexpected(std::move(response.error()));
  co_return std::expected<void, ProviderError>();
}

Future<std::pair<GoogleTasks::WriteOutcome, RemoteRef>> GoogleTasks::write_task(
    RemoteRef task_list, std::string vtodo, std::optional<RemoteRef> existing) {
  // Serves create_task, without an existing reference, and update_task, with one. A creation must
  // not make a second task for a UID, so it first looks for a receipt, then for the UID in the
  // list, then claims the receipt key, and only then sends. Both paths meet again at the request
  // and at record_task.
  QP_CO_CHECK(provider_.check_ref(task_list));
  // The guard lives until the coroutine ends, so another writer that takes this lock cannot slip
  // in between the search for the UID, the claim and the request.
  auto guard = co_await provider_.item_write_lock().lock();
  if (!guard) co_return std::unexpected(detail::cancelled());
  auto body = QP_CO_TRY(vtodo_to_google_task(vtodo));
  // Parsed a second time for the UID, which the Google body does not contain.
  auto parsed = QP_CO_TRY(quillpost_ical::edits::parse_task_calendar(vtodo));
  const std::string uid = parsed.uid;
  const std::string receipt = receipt_key(task_list.remote_id, uid);

  transport::GoogleRequest request;
  request.api = GoogleApi::Tasks;
  request.body = std::move(body);
  std::string list_id = task_list.remote_id;
  if (existing) {
    auto pair = QP_CO_TRY(detail::checked_pair(provider_, *existing));
    // The request addresses a task inside its own list and cannot move it, so a reference from
    // another list is a conflict.
    if (pair.first != task_list.remote_id) co_return std::unexpected(ProviderError::conflict());
    request.method = "PATCH";
    request.path = list_of("lists", pair.first, "tasks", pair.second);
    request.if_match = if_match_of(*existing);
  } else {
    QP_CO_LET(auto stored, provider_.state().load_state(receipt));
    if (stored) {
      // The pending marker of a creation whose answer never came is no reference: that creation may have
      // made the task, so the UID is not sent again.
      auto receipt_ref = read_remote_ref_json(*stored);
      if (!receipt_ref) co_return std::unexpected(ProviderError::conflict());
      // The receipt is believed only if the task can still be fetched. The text itself is dropped,
      // and a failure, NotFound included, goes to the caller instead of leading to a new task.
      QP_CO_AWAIT_CHECK(fetch_task(*receipt_ref));
      co_return std::pair{WriteOutcome::Existing, *receipt_ref};
    }
    QP_CO_LET(auto tasks, list_tasks_of_list(task_list.remote_id));
    for (auto& task : tasks) {
      QP_CO_LET(auto text, google_task_to_vtodo(&provider_, task_list.remote_id, task));
      auto theirs = QP_CO_TRY(quillpost_ical::edits::parse_task_calendar(text));
      // The compared UID is the one google_task_to_vtodo gives, stored or derived. A task that was
      // read from this list under a derived UID and is then submitted for creation is therefore
      // recognized and not doubled.
      if (theirs.uid != uid) continue;
      co_return std::pair{
          WriteOutcome::Existing,
          RemoteRef{provider_.account(), format_resource_pair(task_list.remote_id, text_or_empty(task, "id")),
                    text_or_empty(task, "etag")}};
    }
    Json pending = Json::object();
    pending["pending"] = true;
    // The marker is written before the request and only if the key is still free, so of two
    // claimants one gets a conflict. record_task replaces it with the real reference once the
    // answer has delivered an id.
    QP_CO_LET(auto claimed, provider_.state().write_state_if_absent(receipt, std::move(pending)));
    if (!claimed) co_return std::unexpected(ProviderError::conflict());
    request.method = "POST";
    request.path = list_of("lists", task_list.remote_id, "tasks");
  }

  QP_CO_LET(auto response, transport::send_request(&provider_.transport(), std::move(request)));
  const auto* id = nonempty_text(response, "id");
  if (!id) co_return std::unexpected(incomplete_response());
  // The reference is built from the answer, so it carries the new etag, which the next update or
  // delete sends as its condition.
  RemoteRef ref{provider_.account(), format_resource_pair(list_id, *id), text_or_empty(response, "etag")};
  QP_CO_AWAIT_CHECK(record_task(&provider_, ref, uid, receipt));
  // An update also ends here with Created; update_task ignores the outcome and keeps the
  // reference.
  co_return std::pair{WriteOutcome::Created, ref};
}

// The caller gets a reference either way and is not told whether the task was made now or had been
// found under its UID.
Future<RemoteRef> GoogleTasks::create_task(RemoteRef task_list, std::string vtodo) {
  QP_CO_LET(auto written, write_task(std::move(task_list), std::move(vtodo), std::nullopt));
  co_return std::move(written.second);
}

Future<RemoteRef> GoogleTasks::update_task(RemoteRef task_list, std::string vtodo, RemoteRef task) {
  QP_CO_LET(auto written, write_task(std::move(task_list), std::move(vtodo), std::move(task)));
  co_return std::move(written.second);
}

}  // namespace quillpost_gmail::tasks
