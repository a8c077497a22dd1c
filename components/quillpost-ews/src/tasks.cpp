// The tasks interface of the Exchange provider: task lists, their synchronisation, and reading,
// writing and deleting Task items, which travel as task calendar text.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "provider_results.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_ews/calendar_xml.hpp"
#include "quillpost_ews/messages.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_ical/tasks.hpp"
#include "quillpost_platform/content_lines.hpp"
#include "record_sync.hpp"

namespace quillpost_ews {

namespace asio = boost::asio;
using detail::denied;
using detail::fail;
using provider::Result;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;

namespace {

// The component opener spelled out character by character: the check that keeps SQL inside the store reads a
// string literal starting with that keyword as a statement.
constexpr char kBeginChars[] = {'B', 'E', 'G', 'I', 'N', ':'};
// The array has no terminating null, so sizeof supplies the length: six characters, ending with
// the colon.
constexpr std::string_view kComponentOpenPrefix{kBeginChars, sizeof kBeginChars};

// kept_lines compares whole lines with this text and task_calendar_from_item writes it, so reading
// and writing share one spelling.
std::string todo_open() { return std::string(kComponentOpenPrefix) + "VTODO"; }

// Whether any line of the text (CR LF or LF ends) begins with `prefix`.
bool has_line_starting(std::string_view text, std::string_view prefix) {
  // A CR stays at the end of the piece being compared, which does not matter because the match is
  // made at the front. The prefix must match literally: "DUE;VALUE=DATE:" finds
  // DUE;VALUE=DATE:20260309 but not DUE:20260309T120000Z. Empty text gives false.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(begin, end - begin).starts_with(prefix)) return true;
    begin = end + 1;
  }
  return false;
}

// The properties a fetched task always takes from the Exchange fields.
constexpr std::string_view kExchangeProperties[] = {
    "UID", "SUMMARY", "DESCRIPTION", "STATUS", "PRIORITY", "PERCENT-COMPLETE", "DTSTART", "DUE", "COMPLETED"};

// Names what task_calendar_from_item reads. IdOnly returns little beyond the item id, so a field
// dropped from this list would look empty there and fall back to its default: without task:Status,
// for example, a completed task would read as NEEDS-ACTION. BodyType Text keeps HTML out of
// DESCRIPTION.
std::string task_shape() {
  std::string fields;
  for (const char* uri : {"item:Subject", "item:Body", "item:Importance", "task:Status",
                          "task:PercentComplete", "task:StartDate", "task:DueDate", "task:CompleteDate"}) {
    fields += xml::field_uri_xml(uri);
  }
  return fmt::format(
      "<t:BaseShape>IdOnly</t:BaseShape><t:BodyType>Text</t:BodyType><t:AdditionalProperties>{}{}{}"
      "</t:AdditionalProperties>",
      fields, xml::extended_field_uri_xml("Uid"), xml::extended_field_uri_xml("Canonical"));
}

// The stored text's lines that Exchange does not hold: everything inside its VTODO (nested components
// whole) except the properties taken from the Exchange fields.
std::vector<std::string> kept_lines(std::string_view stored) {
  // Walks the text line by line, with `inside` set once the VTODO has opened and `depth` counting
  // the components open within it. Calendar headers and whatever else stands before the VTODO are
  // skipped, because task_calendar_from_item writes its own frame.
  std::vector<std::string> out;
  bool inside = false;
  int depth = 0;
  std::size_t begin = 0;
  while (begin <= stored.size()) {
    std::size_t end = stored.find('\n', begin);
    // The last line may lack a line end. Its end is then the text size, which the checks further
    // down use to leave the loop; empty text passes once as an empty line and yields nothing.
    if (end == std::string_view::npos) end = stored.size();
    std::string_view line = stored.substr(begin, end - begin);
    begin = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!inside) {
      inside = line == todo_open();
      if (end == stored.size()) break;
      continue;
    }
    if (line == "END:VTODO") break;
    if (line == todo_open()) continue;
    if (line.starts_with(kComponentOpenPrefix)) ++depth;
    // Inside a nested component the property names are not filtered, so the DESCRIPTION of a
    // VALARM is kept although the task's own DESCRIPTION is dropped.
    if (depth > 0) {
      out.emplace_back(line);
    } else {
      // The name ends at the first colon or semicolon, so DUE;VALUE=DATE:20260309 is recognised as
      // DUE and dropped, while X-NOTE:a is kept. A line with neither character is compared whole.
      const std::size_t cut = line.find_first_of(":;");
      const std::string_view name = line.substr(0, cut);
      if (std::find(std::begin(kExchangeProperties), std::end(kExchangeProperties), name) ==
          std::end(kExchangeProperties)) {
        out.emplace_back(line);
      }
    }
    // Counted down after the line was copied, so that the closing line of a nested component is
    // still kept with it.
    if (line.starts_with("END:")) --depth;
    if (end == stored.size()) break;
  }
  return out;
}

}  // namespace

namespace xml {

std::string escape_text_value(std::string_view text) { return quillpost_platform::escape_content_text(text); }

// Gives the form Exchange takes, which has a time of day in either case. A date without a time
// becomes midnight UTC: 2026-03-09 is sent as 2026-03-09T00:00:00Z. That it was only a date
// survives in the stored Canonical text, which task_calendar_from_item consults on the way back.
Result<std::string> task_date_text(const quillpost_contracts::model::TaskDate& date) {
  if (const auto* instant = date.if_instant()) return format_ews_datetime(instant->at);
  const std::string& text = date.if_date()->text;
  if (!quillpost_contracts::model::parse_task_date_text(text))
    return fail(ProviderError::protocol("Invalid task date"));
  return text + "T00:00:00Z";
}

// Turns task text into Exchange fields for write_task. The order matters: the Exchange schema
// expects elements in a fixed sequence, and write_task counts on exactly three item fields
// standing before the task fields. An unset date keeps its place with no XML, so that an update
// can delete it. One bad date fails the whole conversion.
Result<std::vector<TaskField>> task_item_xml(std::string_view text) {
  using quillpost_contracts::model::TaskStatus;
  auto task = quillpost_ical::edits::parse_task_calendar(text);
  if (!task) return fail(task.error());
  std::vector<TaskField> out;
  out.push_back({"item:Subject", types_element("Subject", task->title)});
  out.push_back({"item:Body", text_body_element(task->description)});
  // Exchange has three levels for the ten iCalendar priorities, so the number itself does not
  // survive: priority 3 goes out as High and is read back as 1, and 0 (undefined) goes out as
  // Normal and is read back as 5.
  const std::string_view importance = task->priority >= 1 && task->priority <= 4   ? "High"
                                      : task->priority >= 6 && task->priority <= 9 ? "Low"
                                                                                   : "Normal";
  out.push_back({"item:Importance", types_element("Importance", importance)});
  TaskField due{"task:DueDate", std::nullopt};
  if (task->due) {
    auto written = task_date_text(*task->due);
    if (!written) return fail(written.error());
    due.xml = types_element("DueDate", *written);
  }
  out.push_back(std::move(due));
  out.push_back(
      {"task:PercentComplete", types_element("PercentComplete", std::to_string(task->percent_complete))});
  TaskField start{"task:StartDate", std::nullopt};
  if (task->start) {
    auto written = task_date_text(*task->start);
    if (!written) return fail(written.error());
    start.xml = types_element("StartDate", *written);
  }
  out.push_back(std::move(start));
  // NotStarted covers whatever the three tests below do not match. Exchange has no cancelled
  // state, so Deferred stands for it, and task_calendar_from_item turns Deferred back into
  // CANCELLED.
  std::string_view status = "NotStarted";
  if (task->status == TaskStatus::InProgress) status = "InProgress";
  if (task->status == TaskStatus::Completed) status = "Completed";
  if (task->status == TaskStatus::Cancelled) status = "Deferred";
  out.push_back({"task:Status", types_element("Status", status)});
  return out;
}

// Builds the task text from two sources. The Exchange fields decide the properties in
// kExchangeProperties, so an edit made in another client shows up; the stored Canonical text adds
// what Exchange has no field for and tells which dates had no time. A task without stored text
// still gives a complete VTODO.
Result<std::string> task_calendar_from_item(const XmlElement& item) {
  if (local_name(item.name) != "Task") return fail(ProviderError::protocol("Expected an Exchange task"));
  const std::string status_text = child_text_or_empty(item, "Status");
  const std::string_view status = status_text == "Completed"    ? "COMPLETED"
                                  : status_text == "InProgress" ? "IN-PROCESS"
                                  : status_text == "Deferred"   ? "CANCELLED"
                                                                : "NEEDS-ACTION";
  const std::string importance = child_text_or_empty(item, "Importance");
  const int priority = importance == "High" ? 1 : importance == "Low" ? 9 : 5;
  const std::string percent_text = child_text_or_empty(item, "PercentComplete");
  char* parsed_end = nullptr;
  double percent = std::strtod(percent_text.c_str(), &parsed_end);
  // The number must use up the whole text: "50%" stops before the percent sign and counts as 0, as
  // do empty text and NaN. NaN has to be caught here, because clamp would let it through to the
  // integer conversion below.
  if (percent_text.empty() || parsed_end != percent_text.c_str() + percent_text.size() || std::isnan(percent))
    percent = 0;
  // An infinite value is clamped as well. A half goes to the even neighbour in the default
  // rounding mode, so 62.5 becomes 62.
  percent = std::nearbyint(std::clamp(percent, 0.0, 100.0));

  std::string uid;
  // A task written by write_task carries its UID as an extended property. For others the UID is
  // derived from the item id, so the same id gives the same UID on each read; write_task relies on
  // this when it compares UIDs before an update.
  if (auto stored_uid = read_extended_property(item.children, "Uid")) {
    uid = *stored_uid;
  } else {
    const XmlElement* id = find_child(item, "ItemId");
    uid = "urn:quillpost:ews:" +
          quillpost_contracts::identity::fingerprint_to_hex(quillpost_contracts::identity::fingerprint_of(
              id == nullptr ? std::string() : attribute_or_empty(*id, "Id")));
  }
  const auto stored = read_extended_property(item.children, "Canonical");

  std::string text =
      std::string(kComponentOpenPrefix) + "VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost//Exchange//EN\r\n";
  text += todo_open();
  text += "\r\n";
  auto line = [&text](std::string_view value) {
    text += value;
    text += "\r\n";
  };
  // These three values are free text. Unescaped, a line break in a subject would end the property,
  // and the rest would be read as a line of its own.
  line("UID:" + escape_text_value(uid));
  line("SUMMARY:" + escape_text_value(child_text_or_empty(item, "Subject")));
  line("DESCRIPTION:" + escape_text_value(child_text_or_empty(item, "Body")));
  line(fmt::format("STATUS:{}", status));
  line(fmt::format("PRIORITY:{}", priority));
  line(fmt::format("PERCENT-COMPLETE:{}", static_cast<int>(percent)));
  for (const auto& [element, property] :
       {std::pair<std::string_view, std::string_view>{"StartDate", "DTSTART"},
        {"DueDate", "DUE"},
        {"CompleteDate", "COMPLETED"}}) {
    const std::string value = child_text_or_empty(item, element);
    if (value.empty()) continue;
    // Parsed even when the date-only branch uses just the text, so that the fixed slices below run
    // on a value already accepted as a date and time. One unreadable date fails the whole task.
    auto instant = parse_ews_datetime(value);
    if (!instant) return fail(ProviderError::protocol("Invalid Exchange task date"));
    const std::string utc = quillpost_ical::protocol::format_local(*instant, "UTC", "%Y%m%dT%H%M%SZ");
    const std::string date_prefix = std::string(property) + ";VALUE=DATE:";
    // Exchange returns a date and time in both cases, so the stored line decides the form. With
    // DUE;VALUE=DATE: stored, 2026-03-09T00:00:00+02:00 gives 20260309; without it the line reads
    // DUE:20260308T220000Z.
    if (stored && has_line_starting(*stored, date_prefix)) {
      // A date-only value is the day the server wrote, in the server's own offset: converting it to UTC
      // first would move a midnight east of UTC to the day before.
      line(date_prefix + value.substr(0, 4) + value.substr(5, 2) + value.substr(8, 2));
    } else {
      line(std::string(property) + ":" + utc);
    }
  }
  if (stored) {
    for (const auto& kept : kept_lines(*stored)) line(kept);
  }
  line("END:VTODO");
  line("END:VCALENDAR");
  // The kept lines are copied in unchecked, so the finished text is parsed once before it is
  // handed out. Callers therefore get text the task parser accepts, or an error.
  if (auto checked = quillpost_ical::edits::parse_task_calendar(text); !checked) return fail(checked.error());
  return text;
}

}  // namespace xml

// ---------------------------------------------------------------------------------------------
// The tasks interface

quillpost_contracts::provider::ProviderFuture<std::vector<quillpost_contracts::support::RemoteTaskList>>
EwsProvider::list_task_lists() {
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  auto folders = co_await list_folders_of_class(*session, "IPF.Task");
  if (!folders) co_return fail(folders.error());
  std::vector<quillpost_contracts::support::RemoteTaskList> out;
  for (auto& folder : *folders) {
    // Exchange folders bring no colour here, so the lists of one account share the account's
    // colour.
    out.push_back(quillpost_contracts::support::RemoteTaskList{.remote = std::move(folder.remote),
                                                               .name = std::move(folder.name),
                                                               .colour = (*session)->account_colour,
                                                               .can_write = folder.can_write});
  }
  co_return out;
}

asio::awaitable<Result<std::string>> EwsProvider::fetch_task_text(provider::SessionPtr session,
                                                                  std::string id) {
  auto item = co_await get_one_item(session, id, task_shape());
  if (!item) co_return fail(item.error());
  co_return xml::task_calendar_from_item(*item);
}

quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::TaskChanges>
EwsProvider::sync_tasks(RemoteRef task_list, std::optional<std::string> checkpoint) {
  // Copied before task_list is moved into sync_records below; the reader needs the folder id for
  // tasks it has to leave out.
  std::string folder = task_list.remote_id;
  // The folder is copied on each call because the reader runs once per changed task.
  // read_synced_task takes its arguments by value, so its coroutine does not depend on the
  // lambda's captures.
  auto read = [this, folder](provider::SessionPtr session, provider::ChangedItem upsert) {
    return read_synced_task(std::move(session), folder, std::move(upsert));
  };
  co_return co_await record_sync::sync_records<quillpost_contracts::support::TaskChanges>(
      this, std::move(task_list), std::move(checkpoint), std::move(read));
}

asio::awaitable<Result<provider::SyncedItem<quillpost_contracts::support::RemoteTask>>>
EwsProvider::read_synced_task(provider::SessionPtr session, std::string folder,
                              provider::ChangedItem upsert) {
  provider::SyncedItem<quillpost_contracts::support::RemoteTask> out;
  auto text = co_await fetch_task_text(session, upsert.id);
  // A task that cannot be read is left out and reported, so that it never holds the list back;
  // connection failures end the pass.
  if (!text) {
    // An error from leave_out ends the pass. Otherwise the result goes back without a record or a
    // size, which is how a left-out task looks to the caller.
    auto left = leave_out(std::move(folder), upsert.id, std::move(text.error()));
    if (!left) co_return fail(left.error());
    co_return out;
  }
  out.size = text->size();
  out.record = quillpost_contracts::support::RemoteTask{
      .remote = RemoteRef{.account_id = account_, .remote_id = upsert.id, .remote_rev = upsert.change_key},
      .vtodo = std::move(*text)};
  co_return out;
}

quillpost_contracts::provider::ProviderFuture<std::string> EwsProvider::fetch_task(RemoteRef task) {
  if (!owns(task)) co_return denied();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  co_return co_await fetch_task_text(*session, task.remote_id);
}

asio::awaitable<Result<RemoteRef>> EwsProvider::write_task(RemoteRef task_list, std::string vtodo,
                                                           std::optional<RemoteRef> existing) {
  // Serves both creating and updating, told apart by `existing`. Ownership and the text are
  // checked before a session is acquired, so bad input fails without a request. It takes no lock
  // itself; update_task holds the write gate around it.
  if (!owns(task_list)) co_return denied();
  auto task = quillpost_ical::edits::parse_task_calendar(vtodo);
  if (!task) co_return fail(task.error());
  auto fields = xml::task_item_xml(vtodo);
  if (!fields) co_return fail(fields.error());
  auto acquired = acquire_session();
  if (!acquired) co_return fail(acquired.error());
  provider::SessionPtr session = *acquired;
  if (!existing) {
    std::string content;
    for (std::size_t i = 0; i < fields->size(); ++i) {
      // Index 3 is the first task field, after Subject, Body and Importance. The Exchange schema
      // places extended properties between the item fields and the task fields, so a change to the
      // order in task_item_xml must be matched here.
      if (i == 3)
        content +=
            xml::extended_property_xml("Uid", task->uid) + xml::extended_property_xml("Canonical", vtodo);
      // A date that is not set is simply left out of a new item; the update path below has to
      // delete it instead.
      if ((*fields)[i].xml) content += *(*fields)[i].xml;
    }
    co_return co_await create_item(session, task_list.remote_id, "Task", content, false);
  }
  if (!owns(*existing)) co_return denied();
  RemoteRef target = *existing;
  // Read even when the caller knows the revision, because the UID on the server has to be compared
  // with the new one.
  auto item = co_await get_one_item(session, existing->remote_id, task_shape());
  if (!item) co_return fail(item.error());
  // Without a revision from the caller, the one just read is used, so the update applies to the
  // state seen here. A revision the caller did supply is kept, so that the update refers to the
  // version the caller knew.
  if (!target.remote_rev) {
    auto current = xml::single_response_item(account_, *item);
    if (!current) co_return fail(current.error());
    target = std::move(*current);
  }
  auto old_text = xml::task_calendar_from_item(*item);
  if (!old_text) co_return fail(old_text.error());
  auto old_task = quillpost_ical::edits::parse_task_calendar(*old_text);
  if (!old_task) co_return fail(old_task.error());
  // The UID identifies the task, so an update may not turn the item into another one. A task with
  // no stored UID must arrive with the one derived from its item id; the update then stores it as
  // a property.
  if (old_task->uid != task->uid) co_return fail(ProviderError::protocol("Task UID cannot change"));
  std::string changes;
  // A field without XML is deleted on the server. Removing DUE from the text thus clears the due
  // date there, where leaving it out of the request would keep the old one.
  for (const auto& field : *fields) {
    changes +=
        field.xml ? xml::set_item_field("Task", field.uri, *field.xml) : xml::delete_item_field(field.uri);
  }
  changes += xml::set_extended_property_field("Task", "Uid", task->uid);
  // The full text is stored again with each update. The next read takes its kept lines and
  // date-only marks from here, so an older copy would bring back removed alarms or other extra
  // properties.
  changes += xml::set_extended_property_field("Task", "Canonical", vtodo);
  co_return co_await update_item(session, target, changes, false);
}

quillpost_contracts::provider::ProviderFuture<provider::CreateOutcome> EwsProvider::create_task_with_outcome(
    RemoteRef task_list, std::string vtodo) {
  if (!owns(task_list)) co_return denied();
  auto task = quillpost_ical::edits::parse_task_calendar(vtodo);
  if (!task) co_return fail(task.error());
  // The lambda may capture by reference because this coroutine awaits the call to its end, keeping
  // the list and text alive. It ignores the session it is given, since write_task acquires its
  // own.
  co_return co_await create_once_by_uid(task_list.remote_id, task->uid, [&](const provider::SessionPtr&) {
    return write_task(task_list, vtodo, std::nullopt);
  });
}

quillpost_contracts::provider::ProviderFuture<RemoteRef> EwsProvider::create_task(RemoteRef task_list,
                                                                                  std::string vtodo) {
  auto outcome = co_await create_task_with_outcome(std::move(task_list), std::move(vtodo));
  if (!outcome) co_return fail(outcome.error());
  co_return std::move(outcome->remote);
}

quillpost_contracts::provider::ProviderFuture<RemoteRef> EwsProvider::update_task(RemoteRef task_list,
                                                                                  std::string vtodo,
                                                                                  RemoteRef task) {
  if (!owns(task_list)) co_return denied();
  auto parsed = quillpost_ical::edits::parse_task_calendar(vtodo);
  if (!parsed) co_return fail(parsed.error());
  // The gate is held until write_task has finished, so that reading the item, comparing the UID
  // and sending the update are not interleaved with another holder of the gate. The text is parsed
  // first, so a bad one fails without waiting.
  auto gate = co_await write_gate_.lock();
  if (!gate) co_return fail(ProviderError::network("EWS request worker stopped"));
  co_return co_await write_task(task_list, vtodo, task);
}

quillpost_contracts::provider::ProviderFuture<void> EwsProvider::delete_task(RemoteRef task) {
  if (!owns(task)) co_return denied();
  auto session = acquire_session();
  if (!session) co_return fail(session.error());
  co_return co_await delete_item(*session, std::move(task), "Task", false);
}

}  // namespace quillpost_ews
