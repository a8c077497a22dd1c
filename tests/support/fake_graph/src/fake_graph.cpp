/*
 * Answers HTTPS requests from in-memory maps of folders, messages, calendars and events, which a
 * test fills and changes through the public methods. A request passes the test's fault hook first,
 * then the token check, and handle_locked then picks the handler by path and method. One counter,
 * seq_, numbers the changes to messages and events; delta answers compare it with the number in
 * the client's token to find what is new. State is guarded by mutex_, which the public methods and
 * handle take and the private handlers expect to be held already. A token source and a key-value
 * state store, each with a mutex of its own, complete the set.
 */
#include "quillpost_test_support/fake_graph.hpp"

#include <algorithm>

#include "quillpost_net/form/form_encoding.hpp"
#include "quillpost_platform/base64.hpp"

namespace quillpost_graph::testing {

namespace {

// Cut off before the path is split, so the handlers find "me" in parts[0] and the resource in
// parts[1].
constexpr std::string_view kPrefix = "/v1.0";

// Empty segments are dropped, so leading, doubled and trailing slashes do not matter:
// "/me//messages/" gives {"me", "messages"}. An empty path gives an empty list.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > at) out.emplace_back(path.substr(at, end - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

// Takes the whole request target, since the request's path has no query in it. When a name is
// repeated, the last value wins; a target without "?" gives an empty map.
std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> out;
  const auto q = target.find('?');
  if (q == std::string::npos) return out;
  for (auto& [name, value] : quillpost_net::form::decode(target.substr(q + 1))) out[name] = value;
  return out;
}

nlohmann::json address(const std::string& name, const std::string& email) {
  nlohmann::json out;
  out["emailAddress"]["name"] = name;
  out["emailAddress"]["address"] = email;
  return out;
}

}  // namespace

FakeGraph::FakeGraph() {
  fake::TestCa::shared().export_to_environment();
  // The handler keeps `this`, so the object has to stay at its address for as long as the server
  // answers.
  server_.otherwise([this](const fake::Request& request) { return handle(request); });
}

std::string FakeGraph::root() const { return server_.url("/v1.0/"); }

// Uses no member state, so it can be called with or without mutex_ held, and from a test's fault
// hook.
fake::Response FakeGraph::error(int status, const std::string& code) {
  nlohmann::json body;
  body["error"]["code"] = code;
  body["error"]["message"] = "The request failed.";
  body["error"]["innerError"]["request-id"] = "00000000-0000-0000-0000-000000000000";
  return fake::Response::json(status, body.dump());
}

void FakeGraph::add_folder(Folder folder) {
  std::lock_guard lock(mutex_);
  // The map sorts by id, so this list is what remembers the order of adding, in which folder_page
  // lists folders. An id should be added once: a second add replaces the record but lists the
  // folder twice.
  folder_order_.push_back(folder.id);
  folders_[folder.id] = std::move(folder);
}

// Call with mutex_ held, after the message has its new content. The version feeds the change key
// and the change number feeds the deltas, so a change without a bump stays invisible to a client
// that synchronises.
void FakeGraph::bump(Message& m) {
  m.version += 1;
  m.seq = ++seq_;
}

void FakeGraph::add_message(const std::string& id, const std::string& folder, const std::string& subject,
                            const std::string& mime) {
  std::lock_guard lock(mutex_);
  Message m;
  m.id = id;
  m.folder = folder;
  m.subject = subject;
  // Without a MIME text a small one is made: id "m1" with subject "Hello" gets the two headers, an
  // empty line and "Body of m1", which agrees with the default preview in message_json.
  m.mime =
      mime.empty() ? "From: ann@example.com\r\nSubject: " + subject + "\r\n\r\nBody of " + id + "\r\n" : mime;
  // Takes the version from 0 to 1, so a new message answers with change key "ck1".
  bump(m);
  messages_[id] = std::move(m);
}

void FakeGraph::mark_read(const std::string& id, bool read) {
  std::lock_guard lock(mutex_);
  // The message must exist: at() throws std::out_of_range for an unknown id. The same holds for
  // set_categories, move and rename_event.
  auto& m = messages_.at(id);
  m.read = read;
  bump(m);
}

void FakeGraph::set_categories(const std::string& id, std::vector<std::string> categories) {
  std::lock_guard lock(mutex_);
  auto& m = messages_.at(id);
  m.categories = std::move(categories);
  bump(m);
}

// Previews are kept by message id beside the messages, so one can be set before its message is
// added. No bump happens here, so a delta does not report the new preview by itself. A message
// that gets a new id in move_message falls back to the default text.
void FakeGraph::set_preview(const std::string& id, std::string preview) {
  std::lock_guard lock(mutex_);
  previews_[id] = std::move(preview);
}

void FakeGraph::move(const std::string& id, const std::string& folder) {
  std::lock_guard lock(mutex_);
  auto& m = messages_.at(id);
  // Records the number that bump assigns two lines below, so leaving and arriving are one change.
  // With seq_ at 7, the departure and the message's own seq are both 8. This has to come before
  // m.folder is overwritten, as the old folder is the key.
  departed_[m.folder][id] = seq_ + 1;
  m.folder = folder;
  bump(m);
}

void FakeGraph::erase(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = messages_.find(id);
  // An unknown id is ignored and uses up no change number.
  if (it == messages_.end()) return;
  // Written before the erase, because the folder is read from the entry that is about to go. The
  // departure is all that remains of the message, and delta builds its "@removed" entry from it.
  departed_[it->second.folder][id] = ++seq_;
  messages_.erase(it);
}

void FakeGraph::add_calendar(const std::string& id, const std::string& name, bool is_default) {
  std::lock_guard lock(mutex_);
  nlohmann::json c;
  c["id"] = id;
  c["name"] = name;
  c["hexColor"] = "";
  c["isDefaultCalendar"] = is_default;
  c["canEdit"] = true;
  // The owner is the user's address at this moment; a later set_user does not alter calendars
  // already added, so call set_user first.
  c["owner"]["address"] = mail_;
  calendars_.emplace_back(id, std::move(c));
}

void FakeGraph::add_event(Event event) {
  std::lock_guard lock(mutex_);
  // Version and change number set by the caller are overwritten, so the event starts at change key
  // "ek1" and counts as the newest change.
  event.version = 1;
  event.seq = ++seq_;
  events_[event.id] = std::move(event);
}

void FakeGraph::rename_event(const std::string& id, const std::string& subject) {
  std::lock_guard lock(mutex_);
  auto& e = events_.at(id);
  e.subject = subject;
  e.version += 1;
  e.seq = ++seq_;
}

void FakeGraph::remove_event(const std::string& id) {
  std::lock_guard lock(mutex_);
  events_.erase(id);
  // Keeps the id with its change number after the event is gone, so that calendar_delta can report
  // the removal to clients whose token is older.
  events_gone_[id] = ++seq_;
}

std::optional<FakeGraph::Event> FakeGraph::event(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = events_.find(id);
  if (it == events_.end()) return std::nullopt;
  return it->second;
}

nlohmann::json FakeGraph::last_event_write() const {
  std::lock_guard lock(mutex_);
  return last_write_;
}

// Builds the JSON of an event from its record plus fixed values for members the record lacks, such
// as the body and the location. It reads nothing else from the mailbox, so endless_page can use it
// for events that are not stored.
nlohmann::json FakeGraph::event_json(const Event& e, bool with_uid) const {
  nlohmann::json j;
  j["id"] = e.id;
  j["changeKey"] = "ek" + std::to_string(e.version);
  j["iCalUId"] = "graph-uid-" + e.id;
  j["subject"] = e.subject;
  j["start"] = {{"dateTime", e.start + ".0000000"}, {"timeZone", "UTC"}};
  j["end"] = {{"dateTime", e.end + ".0000000"}, {"timeZone", "UTC"}};
  j["isAllDay"] = false;
  j["showAs"] = "busy";
  j["body"] = {{"contentType", "text"}, {"content", "Agenda"}};
  j["location"] = {{"displayName", "Room 1"}};
  j["type"] = e.type;
  j["hasAttachments"] = e.has_attachments;
  j["isOrganizer"] = true;
  j["attendees"] = e.attendees;
  // The UID property appears only when the caller asks for it and the event has one, as extended
  // properties are answered only when expanded.
  if (with_uid && e.uid_property) {
    j["singleValueExtendedProperties"] = nlohmann::json::array(
        {{{"id", "String {9b821776-9b06-4723-93a2-e61532aacc6a} Name QuillpostCalendarUid"},
          {"value", *e.uid_property}}});
  }
  // Has to stay last, since these values replace the ones set above: members of {"isAllDay": true}
  // turn the fixed false into true.
  for (const auto& [name, value] : e.members.items()) j[name] = value;
  return j;
}

namespace {

// The first 19 characters of a window bound or an event time: comparable as text.
std::string instant_key(const std::string& text) { return text.substr(0, 19); }

}  // namespace

// Lists the events that overlap the window, one page at a time. Both window bounds must be in the
// query, as at() throws without them.
fake::Response FakeGraph::calendar_view(const std::string& calendar, const std::string& path,
                                        const std::map<std::string, std::string>& query) {
  // Cutting to seconds drops fractions and a zone suffix: "2026-03-02T09:00:00.0000000Z" becomes
  // "2026-03-02T09:00:00", the form in which events hold their times. Text order is then time
  // order.
  const std::string from = instant_key(query.at("startDateTime"));
  const std::string to = instant_key(query.at("endDateTime"));
  // The pointers lead into events_ and stay good because mutex_ is held for the whole request.
  std::vector<const Event*> listed;
  // Touching is not overlapping: for a window from 09:00 to 10:00, an event ending at 09:00 or
  // starting at 10:00 is left out, while one from 08:30 to 09:30 is listed.
  for (const auto& [id, e] : events_)
    if (e.calendar == calendar && e.start < to && e.end > from) listed.push_back(&e);
  // Graph promises no order without "$orderby"; the view lists by start, so that a client's own order
  // (by id) is not the server's.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Event* a, const Event* b) { return a->start < b->start; });
  // The position is an offset into the sorted list. With 450 events and a page size of 200, the
  // pages start at 0, 200 and 400; the third has 50 events and no next link, because 400 + 200 is
  // not below 450.
  const std::size_t skip = query.contains("skip") ? std::stoul(query.at("skip")) : 0;
  nlohmann::json value = nlohmann::json::array();
  for (std::size_t i = skip; i < listed.size() && i < skip + page_size_; ++i)
    value.push_back(event_json(*listed[i], query.contains("$expand")));
  nlohmann::json page{{"value", value}};
  if (skip + page_size_ < listed.size()) {
    std::string next = path + "?startDateTime=" + query.at("startDateTime") +
                       "&endDateTime=" + query.at("endDateTime") +
                       "&skip=" + std::to_string(skip + page_size_);
    // The link uses the plain name "expand", which calendars_request turns back into "$expand", so
    // later pages carry the UID property just as the first one does.
    if (query.contains("$expand")) next += "&expand=1";
    page["@odata.nextLink"] = server_.url(next);
  }
  return fake::Response::json(200, page.dump());
}

// The events of a calendar, filtered as the program looks its own UID property up: the value between
// "ep/value eq '" and the closing "')", with doubled apostrophes read as one.
fake::Response FakeGraph::calendar_events(const std::string& calendar,
                                          const std::map<std::string, std::string>& query) {
  // Stays unset without a "$filter", and then the whole calendar is listed. This listing ignores
  // the page size and answers in one page.
  std::optional<std::string> uid;
  if (auto f = query.find("$filter"); f != query.end()) {
    const std::string& text = f->second;
    const std::string head = "ep/value eq '";
    const auto at = text.find(head);
    if (at == std::string::npos || !text.ends_with("')")) return error(400, "BadRequest");
    std::string value;
    // Stops before the closing "')", which also keeps text[i + 1] in range below. For "ep/value eq
    // 'it''s')" the loop copies i, t and one apostrophe, skips the second apostrophe, copies s,
    // and yields "it's". A single apostrophe inside the value is refused with 400.
    for (std::size_t i = at + head.size(); i + 2 < text.size(); ++i) {
      value.push_back(text[i]);
      if (text[i] == '\'') {
        if (text[i + 1] != '\'') return error(400, "BadRequest");
        ++i;
      }
    }
    uid = value;
  }
  nlohmann::json value = nlohmann::json::array();
  for (const auto& [id, e] : events_) {
    // Both sides are optionals, so an event without a UID property never equals a UID that was
    // asked for and is skipped under a filter.
    if (e.calendar != calendar || (uid && e.uid_property != uid)) continue;
    // The presence of "$select" alone decides the short form; the fields it names are not read.
    value.push_back(query.contains("$select")
                        ? nlohmann::json{{"id", e.id}, {"changeKey", "ek" + std::to_string(e.version)}}
                        : event_json(e, false));
  }
  return fake::Response::json(200, nlohmann::json{{"value", value}}.dump());
}

// The calendar-view delta of the default calendar; tokens as in the mail delta.
fake::Response FakeGraph::calendar_delta(const std::string& path,
                                         const std::map<std::string, std::string>& query) {
  // The first request of a calendar-view delta names its window; the links it answers carry it on.
  if (!query.contains("$deltatoken") && (!query.contains("startDateTime") || !query.contains("endDateTime")))
    return error(400, "ErrorInvalidParameter");
  // If several calendars are marked as default, the last one added is used; endless_page chooses
  // in the same way.
  std::string calendar;
  for (const auto& [id, c] : calendars_)
    if (c["isDefaultCalendar"].get<bool>()) calendar = id;
  // Zero stands for a first enumeration. Change numbers start at 1, so every event of the calendar
  // is then newer.
  const std::uint64_t since = query.contains("$deltatoken") ? std::stoull(query.at("$deltatoken")) : 0;
  std::map<std::string, nlohmann::json> entries;
  for (const auto& [id, e] : events_)
    if (e.calendar == calendar && e.seq > since) entries[id] = event_json(e, false);
  // A client on its first enumeration holds no events yet, so removals are listed only for a
  // follow-up token.
  if (since > 0)
    for (const auto& [id, when] : events_gone_)
      if (when > since) entries[id] = nlohmann::json{{"id", id}, {"@removed", {{"reason", "deleted"}}}};
  nlohmann::json value = nlohmann::json::array();
  for (auto& [id, entry] : entries) value.push_back(std::move(entry));
  nlohmann::json page{{"value", value}};
  // The token is the current change number, read under the same lock as the entries, so no change
  // can fall between the two. All entries fit in this one page, whatever the page size is. With
  // the counter at 12, the next round lists changes from 13 on.
  page["@odata.deltaLink"] = server_.url(path + "?$deltatoken=" + std::to_string(seq_));
  return fake::Response::json(200, page.dump());
}

std::optional<FakeGraph::Message> FakeGraph::message(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = messages_.find(id);
  if (it == messages_.end()) return std::nullopt;
  return it->second;
}

// The ids come in the map's order, sorted as text, not in order of arrival: "m10" comes before
// "m2".
std::vector<std::string> FakeGraph::ids_in(const std::string& folder) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, m] : messages_)
    if (m.folder == folder) out.push_back(id);
  return out;
}

void FakeGraph::set_page_size(std::size_t size) {
  std::lock_guard lock(mutex_);
  page_size_ = size;
}

// The item and page counters are not reset, so switching to another collection still gives ids
// that were never listed before.
void FakeGraph::set_endless(Endless what, std::size_t per_page) {
  std::lock_guard lock(mutex_);
  endless_ = what;
  endless_per_page_ = per_page;
}

std::uint64_t FakeGraph::endless_pages() const {
  std::lock_guard lock(mutex_);
  return endless_pages_;
}

// A page of an endless collection. Graph's paging hands the client an opaque "@odata.nextLink" to follow
// as it is, with its state in "$skiptoken" (delta queries) or "$skip" (folder lists); here each one names
// the next page, and none is ever the last.
std::optional<fake::Response> FakeGraph::endless_page(const std::string& path,
                                                      const std::vector<std::string>& parts) {
  // No value means "not an endless collection", and handle_locked goes on to the ordinary
  // handlers.
  if (!endless_) return std::nullopt;
  const auto n = parts.size();
  // The count includes "me", so two segments are "me/mailFolders" itself. Child folder lists have
  // four and are paged normally.
  const bool folders = *endless_ == Endless::FolderList && n == 2 && parts[1] == "mailFolders";
  const bool messages = n >= 4 && parts[1] == "mailFolders" && parts[3] == "messages" &&
                        ((*endless_ == Endless::MessageDelta && n == 5 && parts[4] == "delta") ||
                         (*endless_ == Endless::FolderMessages && n == 4));
  const bool events =
      *endless_ == Endless::CalendarDelta && n == 3 && parts[1] == "calendarView" && parts[2] == "delta";
  if (!folders && !messages && !events) return std::nullopt;
  std::string calendar;
  for (const auto& [id, c] : calendars_)
    if (c["isDefaultCalendar"].get<bool>()) calendar = id;
  nlohmann::json value = nlohmann::json::array();
  for (std::size_t i = 0; i < endless_per_page_; ++i) {
    // The counter runs on across pages: with two items per page, the first page has endless-1 and
    // endless-2, the second endless-3 and endless-4. The items are not stored, so asking for one
    // of them by id gives 404.
    const std::string id = "endless-" + std::to_string(++endless_items_);
    if (folders) {
      value.push_back({{"id", id},
                       {"displayName", "Folder " + id},
                       {"childFolderCount", 0},
                       {"totalItemCount", 0},
                       {"unreadItemCount", 0}});
    } else if (messages) {
      Message m;
      m.id = id;
      // The folder is the path segment as the client sent it, not looked up, so a request for
      // "inbox" answers messages whose parentFolderId is "inbox", even if the folder has another
      // id.
      m.folder = parts[2];
      m.version = 1;
      value.push_back(message_json(m));
    } else {
      Event e;
      e.id = id;
      e.calendar = calendar;
      e.subject = "Event " + id;
      e.start = "2026-03-02T09:00:00";
      e.end = "2026-03-02T10:00:00";
      e.version = 1;
      value.push_back(event_json(e, false));
    }
  }
  ++endless_pages_;
  nlohmann::json page{{"value", value}};
  const std::string state = std::to_string(endless_pages_);
  // "%24" is "$" in percent-encoding. The number makes each link different but is not read back:
  // following the same link twice gives two pages of new items.
  page["@odata.nextLink"] = server_.url(path + (folders ? "?%24skip=" : "?%24skiptoken=") + state);
  return fake::Response::json(200, page.dump());
}

void FakeGraph::set_user(std::string id, std::string mail, std::string upn) {
  std::lock_guard lock(mutex_);
  user_id_ = std::move(id);
  mail_ = std::move(mail);
  upn_ = std::move(upn);
}

void FakeGraph::set_valid_token(std::string token) {
  std::lock_guard lock(mutex_);
  valid_token_ = std::move(token);
}

// server_ is declared first and so would be destroyed last, after the maps and the mutex its
// handler uses. That is why it is stopped explicitly here.
FakeGraph::~FakeGraph() { server_.stop(); }

// The function is called with mutex_ held, so it must not call back into this object: the mutex is
// not recursive. Passing an empty function brings back the check against the one valid token.
void FakeGraph::accept_tokens(std::function<bool(const std::string&)> live) {
  std::lock_guard lock(mutex_);
  live_token_ = std::move(live);
}

void FakeGraph::set_fault(std::function<std::optional<fake::Response>(const fake::Request&)> fault) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

// Reads only the server's own record of requests, so mutex_ is not needed.
std::vector<std::string> FakeGraph::calls() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.path);
  return out;
}

// An id takes precedence over a well-known name. The pointer leads into folders_, so use it only
// while mutex_ is held. Null means that no folder matches.
const FakeGraph::Folder* FakeGraph::find_folder(const std::string& id_or_name) const {
  if (auto it = folders_.find(id_or_name); it != folders_.end()) return &it->second;
  for (const auto& [id, folder] : folders_)
    if (!folder.well_known.empty() && folder.well_known == id_or_name) return &folder;
  return nullptr;
}

// Only the message and previews_ are read, so the message need not be stored; endless_page passes
// temporary ones. Dates, sender and recipient are the same for all messages, which makes them
// useless for testing an order by date.
nlohmann::json FakeGraph::message_json(const Message& m) const {
  nlohmann::json j;
  j["id"] = m.id;
  j["changeKey"] = "ck" + std::to_string(m.version);
  j["parentFolderId"] = m.folder;
  j["internetMessageId"] = "<" + m.id + "@example.com>";
  j["conversationId"] = "conv-" + m.id;
  j["receivedDateTime"] = "2026-03-01T10:00:00Z";
  j["sentDateTime"] = "2026-03-01T09:59:00Z";
  j["from"] = address("Ann", "ann@example.com");
  j["toRecipients"] = nlohmann::json::array({address("Bob", "bob@example.com")});
  j["ccRecipients"] = nlohmann::json::array();
  j["bccRecipients"] = m.bcc;
  j["replyTo"] = nlohmann::json::array();
  j["subject"] = m.subject;
  const auto preview = previews_.find(m.id);
  j["bodyPreview"] = preview != previews_.end() ? preview->second : "Body of " + m.id;
  j["isRead"] = m.read;
  j["isDraft"] = m.draft;
  j["flag"]["flagStatus"] = m.flag;
  j["categories"] = m.categories;
  j["importance"] = "normal";
  j["hasAttachments"] = false;
  j["isDeliveryReceiptRequested"] = m.receipt;
  return j;
}

fake::Response FakeGraph::handle(const fake::Request& request) {
  // The hook is copied under the lock and run outside it, so it may itself call methods such as
  // mark_read to change the mailbox in the middle of a client's walk. It runs before the token
  // check, so it can also answer requests without a good token.
  std::function<std::optional<fake::Response>(const fake::Request&)> fault;
  {
    std::lock_guard lock(mutex_);
    fault = fault_;
  }
  if (fault)
    if (auto answer = fault(request)) return *answer;
  std::lock_guard lock(mutex_);
  const auto auth = request.header("Authorization");
  // A missing header is an empty optional: it fails the first test of the live branch and is
  // unequal to any string in the other, so both give 401. The 7 is the length of "Bearer " with
  // its space.
  const bool good = live_token_ ? auth && auth->starts_with("Bearer ") && live_token_(auth->substr(7))
                                : auth == "Bearer " + valid_token_;
  if (!good) return error(401, "InvalidAuthenticationToken");
  return handle_locked(request);
}

// Lists one level of the folder tree, in the order the folders were added. The counts are worked
// out anew for each answer, so they follow moves and deletions; childFolderCount covers direct
// children only.
fake::Response FakeGraph::folder_page(const std::string& parent, const std::string& path,
                                      const std::map<std::string, std::string>& query) {
  std::vector<const Folder*> level;
  for (const auto& id : folder_order_)
    if (folders_.at(id).parent == parent) level.push_back(&folders_.at(id));
  const std::size_t skip = query.contains("skip") ? std::stoul(query.at("skip")) : 0;
  nlohmann::json value = nlohmann::json::array();
  for (std::size_t i = skip; i < level.size() && i < skip + page_size_; ++i) {
    const Folder& f = *level[i];
    std::size_t children = 0, total = 0, unread = 0;
    for (const auto& [id, other] : folders_) children += other.parent == f.id;
    for (const auto& [id, m] : messages_)
      if (m.folder == f.id) {
        ++total;
        unread += !m.read;
      }
    value.push_back({{"id", f.id},
                     {"displayName", f.name},
                     {"childFolderCount", children},
                     {"totalItemCount", total},
                     {"unreadItemCount", unread}});
  }
  nlohmann::json page{{"value", value}};
  if (skip + page_size_ < level.size())
    page["@odata.nextLink"] = server_.url(path + "?skip=" + std::to_string(skip + page_size_));
  return fake::Response::json(200, page.dump());
}

// A delta of one folder. `$deltatoken` is the change number the previous cycle ended at (none: the
// first enumeration); `snap` the change number this cycle reports up to and `after` the last id listed,
// both carried in next links.
fake::Response FakeGraph::delta(const std::string& folder, const std::string& path,
                                const std::map<std::string, std::string>& query) {
  const std::uint64_t since = query.contains("$deltatoken") ? std::stoull(query.at("$deltatoken")) : 0;
  // The first page fixes the upper bound and later pages carry it on. A message changed between
  // two pages gets a number above the bound: if it was not listed yet, it drops out of this walk
  // and comes in the next cycle.
  const std::uint64_t snap = query.contains("snap") ? std::stoull(query.at("snap")) : seq_;
  const std::string after = query.contains("after") ? query.at("after") : "";
  // The entries of the answer by id: a message still in the folder, or none for one that left it. Only the
  // page's own entries are written out, so that walking a large folder stays linear.
  std::map<std::string, const Message*> entries;
  // Paging goes by id and not by offset, so messages that leave the folder between pages do not
  // shift the rest and cause others to be skipped.
  for (const auto& [id, m] : messages_)
    if (m.folder == folder && m.seq > since && m.seq <= snap && id > after) entries[id] = &m;
  // The first enumeration has nothing to take back, so departures matter only to a client with an
  // earlier token.
  if (since > 0) {
    for (const auto& [id, when] : departed_[folder]) {
      const auto it = messages_.find(id);
      // Departures are kept even when a message returns. One that is in the folder again is left
      // to the loop above, so it is not reported as removed.
      const bool back = it != messages_.end() && it->second.folder == folder;
      if (when > since && when <= snap && id > after && !back) entries[id] = nullptr;
    }
  }
  nlohmann::json value = nlohmann::json::array();
  std::string last;
  for (const auto& [id, m] : entries) {
    // With a page size of 2 and entries a, b and c, the page ends after b and the link says
    // after=b; the next page holds c and the delta link. Exactly two entries give the delta link
    // at once, without an empty page at the end.
    if (value.size() == page_size_) break;
    value.push_back(m ? message_json(*m) : nlohmann::json{{"id", id}, {"@removed", {{"reason", "deleted"}}}});
    last = id;
  }
  nlohmann::json page{{"value", value}};
  if (value.size() < entries.size()) {
    page["@odata.nextLink"] = server_.url(path + "?$deltatoken=" + std::to_string(since) +
                                          "&snap=" + std::to_string(snap) + "&after=" + last);
  } else {
    // The token is the bound of this walk and not the current counter. If the walk was bound at 10
    // and two changes came meanwhile, the next cycle starts after 10 and finds 11 and 12.
    page["@odata.deltaLink"] = server_.url(path + "?$deltatoken=" + std::to_string(snap));
  }
  return fake::Response::json(200, page.dump());
}

fake::Response FakeGraph::create_event(const fake::Request& request, const std::string& calendar) {
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
  // fails the is_object test and is answered with 400. The other handlers parse in the same way.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return error(400, "BadRequest");
  Event e;
  // The counter is shared with create_draft, so the numbers of each kind may have gaps: an event
  // made first is "ev-1" and a draft after it "draft-2".
  e.id = "ev-" + std::to_string(++drafts_made_);
  e.calendar = calendar;
  e.subject = body["subject"].get<std::string>();
  e.start = body["start"]["dateTime"].get<std::string>();
  e.end = body["end"]["dateTime"].get<std::string>();
  // The UID is taken from the first extended property, whatever its id is, so a client has to send
  // it in that place.
  e.uid_property = body["singleValueExtendedProperties"][0]["value"].get<std::string>();
  e.attendees = body["attendees"];
  e.version = 1;
  e.seq = ++seq_;
  last_write_ = body;
  events_[e.id] = e;
  return fake::Response::json(201, event_json(e, true).dump());
}

fake::Response FakeGraph::calendars_request(const fake::Request& request,
                                            const std::vector<std::string>& parts,
                                            const std::map<std::string, std::string>& query) {
  const std::string& method = request.method;
  const auto n = parts.size();
  if (n == 2 && method == "GET") {
    nlohmann::json value = nlohmann::json::array();
    for (const auto& [id, c] : calendars_) value.push_back(c);
    return fake::Response::json(200, nlohmann::json{{"value", value}}.dump());
  }
  if (n == 4 && parts[3] == "events" && method == "POST") return create_event(request, parts[2]);
  if (n == 4 && parts[3] == "events" && method == "GET") return calendar_events(parts[2], query);
  if (n == 4 && parts[3] == "calendarView" && method == "GET") {
    auto q = query;
    // Next links of calendar_view carry the plain name; the copy of the query is needed because
    // the original is const.
    if (q.contains("expand")) q["$expand"] = "1";
    return calendar_view(parts[2], request.path, q);
  }
  return error(400, "BadRequest");
}

fake::Response FakeGraph::event_request(const fake::Request& request, const std::string& id,
                                        const std::map<std::string, std::string>& query) {
  const std::string& method = request.method;
  auto it = events_.find(id);
  if (it == events_.end()) return error(404, "ErrorItemNotFound");
  if (method == "GET")
    return fake::Response::json(200, event_json(it->second, query.contains("$expand")).dump());
  // A write must name the version it is based on, such as W/"ek3" for version 3. A missing header
  // is unequal too, so it gets the same 412 as an outdated one. A second write with the old change
  // key fails, because the first one raised the version.
  if (request.header("If-Match") != "W/\"ek" + std::to_string(it->second.version) + "\"")
    return error(412, "ErrorIrresolvableConflict");
  if (method == "DELETE") {
    events_.erase(it);
    // `id` is the path segment and not the key of the erased entry, so it can still be used here.
    events_gone_[id] = ++seq_;
    return fake::Response{.status = 204};
  }
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  last_write_ = body;
  // Only the subject reaches the stored event, and the body must have one. The other members of an
  // update can be checked through last_event_write.
  it->second.subject = body["subject"].get<std::string>();
  it->second.version += 1;
  it->second.seq = ++seq_;
  return fake::Response::json(200, event_json(it->second, true).dump());
}

// POST /me/events/{id}/accept, decline or tentativelyAccept: {"comment", "sendResponse"}, 202 Accepted
// without a body.
fake::Response FakeGraph::invitation_answer(const fake::Request& request, const std::string& id) {
  if (!events_.contains(id)) return error(404, "ErrorItemNotFound");
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return error(400, "ErrorInvalidRequest");
  // The answer is only recorded. The event keeps its version and change number, so no delta
  // reports it.
  last_write_ = body;
  return fake::Response{.status = 202};
}

fake::Response FakeGraph::folder_messages(const Folder& folder, const std::string& path,
                                          const std::map<std::string, std::string>& query) {
  std::vector<std::string> ids;
  for (const auto& [id, m] : messages_)
    if (m.folder == folder.id) ids.push_back(id);
  const std::size_t skip = query.contains("skip") ? std::stoul(query.at("skip")) : 0;
  nlohmann::json value = nlohmann::json::array();
  // The plain listing gives ids alone; a client has to fetch a message for its other members.
  for (std::size_t i = skip; i < ids.size() && i < skip + page_size_; ++i) value.push_back({{"id", ids[i]}});
  nlohmann::json page{{"value", value}};
  if (skip + page_size_ < ids.size())
    page["@odata.nextLink"] = server_.url(path + "?skip=" + std::to_string(skip + page_size_));
  return fake::Response::json(200, page.dump());
}

fake::Response FakeGraph::create_draft(const fake::Request& request, const Folder& folder) {
  if (request.header("Content-Type") != "text/plain") return error(415, "UnsupportedMediaType");
  auto mime = quillpost_platform::base64_decode(request.body, true);
  if (!mime) return error(400, "ErrorMimeContentInvalidBase64String");
  Message m;
  m.id = "draft-" + std::to_string(++drafts_made_);
  m.folder = folder.id;
  m.draft = true;
  m.mime = *mime;
  // Takes the first "Subject: " in the text. The 9 is its length: for "Subject: Hi" followed by a
  // line break at the very start, the carriage return is at 11, and 11 - 0 - 9 = 2 characters give
  // "Hi". Without a carriage return, substr stops at the end of the text.
  const auto subject = mime->find("Subject: ");
  if (subject != std::string::npos)
    m.subject = mime->substr(subject + 9, mime->find('\r', subject) - subject - 9);
  bump(m);
  // Copied first, because moving the message below takes its id along.
  const auto id = m.id;
  messages_[id] = std::move(m);
  return fake::Response::json(201, message_json(messages_.at(id)).dump());
}

fake::Response FakeGraph::mail_folders_request(const fake::Request& request,
                                               const std::vector<std::string>& parts,
                                               const std::map<std::string, std::string>& query) {
  const std::string& method = request.method;
  const auto n = parts.size();
  if (n == 2 && method == "GET") return folder_page("", request.path, query);
  // The segment may be an id or a well-known name. From here on the folder's real id is used, so
  // "inbox" and the id of that folder reach the same messages.
  const Folder* folder = find_folder(parts[2]);
  if (!folder) return error(404, "ErrorItemNotFound");
  if (n == 3 && method == "GET") return fake::Response::json(200, nlohmann::json{{"id", folder->id}}.dump());
  if (n == 4 && parts[3] == "childFolders" && method == "GET")
    return folder_page(folder->id, request.path, query);
  if (n == 5 && parts[3] == "messages" && parts[4] == "delta" && method == "GET")
    return delta(folder->id, request.path, query);
  if (n == 4 && parts[3] == "messages" && method == "GET")
    return folder_messages(*folder, request.path, query);
  if (n == 4 && parts[3] == "messages" && method == "POST") return create_draft(request, *folder);
  return error(405, "ErrorInvalidRequest");
}

fake::Response FakeGraph::move_message(const fake::Request& request,
                                       std::map<std::string, Message>::iterator it) {
  Message& m = it->second;
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("destinationId")) return error(400, "BadRequest");
  // The target is looked up before anything is changed, so a refused move leaves the message and
  // the change counter as they were.
  const Folder* target = find_folder(body["destinationId"].get<std::string>());
  if (!target) return error(404, "ErrorItemNotFound");
  // Filed under the old id and old folder before either changes, with the number that bump gives
  // next. The old folder's delta then removes the id the client knows, even when the message gets
  // a new one below.
  departed_[m.folder][m.id] = seq_ + 1;
  m.folder = target->id;
  bump(m);
  // A moved message keeps its id only for a client that asked for immutable ids (Prefer:
  // IdType="ImmutableId"); for any other the move answers the message under a new id.
  if (request.header("Prefer").value_or("").find(R"(IdType="ImmutableId")") == std::string::npos) {
    Message moved = std::move(m);
    // This ends the life of `m` and `it`; only `moved` may be used afterwards. Requests for the
    // old id get 404 from now on.
    messages_.erase(it);
    moved.id = "moved-" + std::to_string(++moves_made_);
    const auto id = moved.id;
    messages_[id] = std::move(moved);
    return fake::Response::json(201, message_json(messages_.at(id)).dump());
  }
  return fake::Response::json(201, message_json(m).dump());
}

fake::Response FakeGraph::message_request(const fake::Request& request,
                                          const std::vector<std::string>& parts) {
  const std::string& method = request.method;
  const auto n = parts.size();
  auto it = messages_.find(parts[2]);
  if (it == messages_.end()) return error(404, "ErrorItemNotFound");
  Message& m = it->second;
  if (n == 3 && method == "GET") return fake::Response::json(200, message_json(m).dump());
  if (n == 4 && parts[3] == "$value" && method == "GET")
    return fake::Response::text(200, m.mime, "text/plain");
  // Only the members present in the body are changed; the rest stay as they are. An empty object
  // is accepted as well and still raises the change key.
  if (n == 3 && method == "PATCH") {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return error(400, "BadRequest");
    if (body.contains("isRead")) m.read = body["isRead"].get<bool>();
    if (body.contains("flag")) m.flag = body["flag"]["flagStatus"].get<std::string>();
    if (body.contains("bccRecipients")) m.bcc = body["bccRecipients"];
    if (body.contains("isDeliveryReceiptRequested"))
      m.receipt = body["isDeliveryReceiptRequested"].get<bool>();
    bump(m);
    return fake::Response::json(200, message_json(m).dump());
  }
  if (n == 4 && parts[3] == "move" && method == "POST") return move_message(request, it);
  if (n == 4 && parts[3] == "send" && method == "POST") {
    if (!m.draft) return error(400, "ErrorInvalidOperation");
    const Folder* sent = find_folder("sentitems");
    departed_[m.folder][m.id] = seq_ + 1;
    m.draft = false;
    // Without a folder whose well-known name is "sentitems", the message stays where it is. The
    // departure just recorded then has no effect, as delta finds the message still in its folder.
    if (sent) m.folder = sent->id;
    bump(m);
    return fake::Response{.status = 202};
  }
  if (n == 4 && parts[3] == "permanentDelete" && method == "POST") {
    // Takes its number directly from the counter, since the message is erased next and has no
    // version left to raise.
    departed_[m.folder][m.id] = ++seq_;
    messages_.erase(it);
    return fake::Response{.status = 204};
  }
  return error(405, "ErrorInvalidRequest");
}

// Runs with mutex_ held, as do the handlers it calls. They must not use the public methods that
// lock, such as message() or move(), because locking again would hang.
fake::Response FakeGraph::handle_locked(const fake::Request& request) {
  std::string_view full = request.path;
  if (!full.starts_with(kPrefix)) return error(400, "BadRequest");
  // "/v1.0/me/mailFolders/inbox/messages/delta" gives five parts: me, mailFolders, inbox,
  // messages, delta. The handlers tell requests apart by this count and by fixed words at fixed
  // places.
  const auto parts = split_path(full.substr(kPrefix.size()));
  const auto query = query_of(request.target);
  const std::string& method = request.method;
  const auto n = parts.size();
  if (n == 0 || parts[0] != "me") return error(400, "BadRequest");
  // Tried before the ordinary handlers, so an endless collection hides the stored items of the
  // same path. Other methods, such as a POST to a messages path, go on as usual.
  if (method == "GET")
    if (auto page = endless_page(request.path, parts)) return *page;

  if (n == 1 && method == "GET")
    return fake::Response::json(
        200, nlohmann::json{{"id", user_id_}, {"mail", mail_}, {"userPrincipalName", upn_}}.dump());
  if (parts[1] == "calendars") return calendars_request(request, parts, query);
  if (n == 3 && parts[1] == "calendarView" && parts[2] == "delta" && method == "GET")
    return calendar_delta(request.path, query);
  if (n == 3 && parts[1] == "events" && (method == "PATCH" || method == "DELETE" || method == "GET"))
    return event_request(request, parts[2], query);
  if (n == 4 && parts[1] == "events" && method == "POST" &&
      (parts[3] == "accept" || parts[3] == "decline" || parts[3] == "tentativelyAccept"))
    return invitation_answer(request, parts[2]);
  if (parts[1] == "mailFolders") return mail_folders_request(request, parts, query);
  if (parts[1] == "messages" && n >= 3) return message_request(request, parts);
  return error(400, "BadRequest");
}

quillpost_contracts::provider::ProviderFuture<std::string> FakeTokens::access_token() {
  // The lock is held until the coroutine body ends, so no co_await should be added after it: the
  // coroutine could resume on another thread, and the mutex must be unlocked by the thread that
  // locked it.
  std::lock_guard lock(mutex_);
  co_return "token-" + std::to_string(current_);
}

boost::asio::awaitable<void> FakeTokens::invalidate_token(std::string token) {
  std::lock_guard lock(mutex_);
  invalidated_.push_back(token);
  // Only the current token moves the counter on. If two requests fail with "token-1" and both
  // report it, the first report leads to "token-2" and the second changes nothing, though both are
  // recorded.
  if (token == "token-" + std::to_string(current_)) ++current_;
  co_return;
}

std::vector<std::string> FakeTokens::invalidated() const {
  std::lock_guard lock(mutex_);
  return invalidated_;
}

quillpost_contracts::provider::ProviderFuture<std::optional<std::string>> MemoryStateStore::load_state(
    std::string key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // An unknown key is a normal result with no value, which differs from a stored empty text.
  if (it == entries_.end()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(it->second);
}

quillpost_contracts::provider::ProviderFuture<bool> MemoryStateStore::write_state(std::string key,
                                                                                  std::string json) {
  std::lock_guard lock(mutex_);
  entries_[key] = json;
  co_return true;
}

quillpost_contracts::provider::ProviderFuture<bool> MemoryStateStore::write_state_if_absent(
    std::string key, std::string json) {
  std::lock_guard lock(mutex_);
  // emplace leaves an existing entry untouched and reports false, so of two writers with the same
  // key the first one wins. Check and write happen under one lock.
  co_return entries_.emplace(key, json).second;
}

// Returns a copy, so a test can look through it while the store goes on changing.
std::map<std::string, std::string> MemoryStateStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace quillpost_graph::testing
