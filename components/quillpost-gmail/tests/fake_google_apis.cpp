/*
 * Plays Google's Calendar, Tasks and People APIs from memory behind one fake HTTPS server, so that
 * a GmailProvider can be run against it. A request enters at handle, which logs it, checks its
 * token and either answers with a queued fault or passes it to carry_out; that serves calendars
 * itself and hands the rest to handle_people or handle_tasks. Tests fill, change and read the same
 * stores directly through the public methods. One mutex guards the stores, the faults and the log:
 * handle and the public methods that touch them lock it, while the helpers below handle take no
 * lock and rely on it being held.
 */
#include "fake_google_apis.hpp"

#include <algorithm>

#include "quillpost_net/form/form_encoding.hpp"

namespace quillpost_gmail::fake {

using nlohmann::json;

namespace {

// The path prefix, not the host name, decides which API a request is for. None of the three is a
// prefix of another, so the order in which they are tested does not matter.
constexpr std::string_view kBase = "/calendar/v3/";
constexpr std::string_view kTasksBase = "/tasks/v1/";
constexpr std::string_view kPeopleBase = "/v1/";

// Undoes percent encoding in a path: "a%40b" becomes "a@b". A '%' needs two hex digits after it;
// one too near the end for that is kept as it stands. A '+' also stays a '+', since this is a path
// and not form data.
std::string unescape_segment(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

fake_https::Response ok(const json& body) { return fake_https::Response::json(200, body.dump()); }
fake_https::Response status(int code) {
  return fake_https::Response::json(code, json{{"error", {{"code", code}}}}.dump());
}

// A missing member, one that is no string and a `value` that is no object all give an empty
// string, so callers cannot tell these from a member that is empty.
std::string text_of(const json& value, const char* key) {
  auto found = value.find(key);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The text of a string member, without copying it; empty when there is none.
std::string_view text_view(const json& value, const char* key) {
  // The view points into `value` and is valid only while that string is neither changed nor
  // destroyed. The type is checked first because get_ref throws on a mismatch.
  auto found = value.find(key);
  return found != value.end() && found->is_string() ? std::string_view(found->get_ref<const std::string&>())
                                                    : std::string_view();
}

// How a listing differs from the plain form. Without a `zone` there is no "timeZone" member,
// whereas a zone holding JSON null is written out as null.
struct PageForm {
  const char* items_key = "items";
  bool omit_empty = false;  // an empty page leaves its items member out (as People does)
  std::optional<json> zone;
};

// One page of a listing: the items from `token` on (a start index), at most `size` of them, with the next
// page's token while items remain. Each item is written out where it is kept, without a copy.
fake_https::Response page_of(const std::vector<const json*>& all, const std::optional<std::string>& token,
                             std::size_t size, const PageForm& form = {}) {
  // With five items and a size of 2, the first call gives items 0 and 1 and the token "2", the
  // token "2" gives items 2 and 3 and the token "4", and "4" gives the last item and no token, as
  // 4 + 2 is not below 5.
  const std::size_t from = token ? std::stoul(*token) : 0;
  std::string out = "{";
  if (from < all.size() || !form.omit_empty) {
    out += json(form.items_key).dump() + ":[";
    for (std::size_t i = from; i < all.size() && i < from + size; ++i) {
      if (i != from) out += ',';
      out += all[i]->dump();
    }
    out += ']';
  }
  const auto member = [&](const char* name, const json& value) {
    // More than the opening brace in `out` means a member came before, so a comma is due. When an
    // empty page left its items out, the time zone is the first member and must not get one.
    out += (out.size() > 1 ? "," : "") + json(name).dump() + ":" + value.dump();
  };
  if (from + size < all.size()) member("nextPageToken", std::to_string(from + size));
  if (form.zone) member("timeZone", *form.zone);
  out += '}';
  return fake_https::Response::json(200, std::move(out));
}

// The pointers lead into `items`, so they must be used before that vector changes; the held mutex
// sees to that while a page is written.
std::vector<const json*> all_of(const std::vector<json>& items) {
  std::vector<const json*> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(&item);
  return out;
}

}  // namespace

FakeGoogleApis::FakeGoogleApis() {
  fake_https::FakeHttpsServer::Options options;
  options.hosts = {"www.googleapis.com", "tasks.googleapis.com", "people.googleapis.com", "localhost",
                   "127.0.0.1"};
  server_ = std::make_unique<fake_https::FakeHttpsServer>(options);
  // The handler keeps `this` and runs for requests that arrive later, so this object must stay at
  // its address while the server runs.
  server_->otherwise([this](const fake_https::Request& request) { return handle(request); });
}

// Stops the server before the members go, because its handler still reads and writes them.
FakeGoogleApis::~FakeGoogleApis() { server_->stop(); }

// Builds a provider that goes on using Google's host names, while its connections to port 443 of
// the three API hosts are sent to the fake server's port. Tokens and the basic transport options
// come from gmail_; a null `clock` leaves the one in those options.
std::shared_ptr<GmailProvider> FakeGoogleApis::provider(boost::asio::any_io_executor executor,
                                                        std::shared_ptr<ProviderStateStore> state,
                                                        std::shared_ptr<quillpost_platform::Clock> clock) {
  GmailOptions options;
  options.transport = gmail_.transport_options();
  if (clock) options.transport.clock = std::move(clock);
  // One route serves for all three hosts: push_back stores a copy, so only the host has to change
  // in between.
  quillpost_net::http::ConnectOverride route;
  route.host = "www.googleapis.com";
  route.port = 443;
  route.to_port = server_->port();
  options.transport.http.connect_overrides.push_back(route);
  route.host = "tasks.googleapis.com";
  options.transport.http.connect_overrides.push_back(route);
  route.host = "people.googleapis.com";
  options.transport.http.connect_overrides.push_back(route);
  return GmailProvider::create(std::move(executor), quillpost_contracts::identity::LocalId::from_row(1),
                               gmail_.tokens(), std::move(state), std::move(options))
      .value();
}

// The quotes are part of the value, and If-Match is compared with them included. Events, tasks and
// contacts draw on one counter, so no two calls give the same etag. The caller holds the mutex.
std::string FakeGoogleApis::next_etag() { return "\"etag-" + std::to_string(next_etag_++) + "\""; }

// A contact's version is its etag, which the People API also gives on the person's contact source
// (person.metadata.sources[type CONTACT].etag); an update names the source etag it read.
void FakeGoogleApis::stamp_person(json& person) {
  person["etag"] = next_etag();
  const std::string resource = text_of(person, "resourceName");
  // The source's id is the resource name without its seven-character "people/": "people/c12" gives
  // "c12". The resource name must therefore be set before a person is stamped.
  json source = {{"type", "CONTACT"},
                 {"id", resource.starts_with("people/") ? resource.substr(7) : resource},
                 {"etag", person["etag"]}};
  if (!person.contains("metadata") || !person["metadata"].is_object()) person["metadata"] = json::object();
  // Replaces the whole array, so the old source etag that an update sends along does not survive
  // in the stored person.
  person["metadata"]["sources"] = json::array({source});
}

namespace {

// The etag an update names for the person's contact source, or none when it names no contact source.
std::optional<std::string> contact_source_etag(const json& person) {
  // The person may be a request body, so the shape is checked at each step, and a malformed one
  // counts as naming no source.
  const auto metadata = person.find("metadata");
  if (metadata == person.end() || !metadata->is_object()) return std::nullopt;
  const auto sources = metadata->find("sources");
  if (sources == metadata->end() || !sources->is_array()) return std::nullopt;
  for (const auto& source : *sources) {
    if (source.is_object() && text_of(source, "type") == "CONTACT" && source.contains("etag"))
      return text_of(source, "etag");
  }
  return std::nullopt;
}

}  // namespace

void FakeGoogleApis::add_calendar(json entry) {
  std::lock_guard lock(mutex_);
  calendars_.push_back(std::move(entry));
}

// Takes away only the calendar's entry in the list. Its events stay in events_ and can still be
// requested under the same id.
void FakeGoogleApis::remove_calendar(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(calendars_, [&](const json& c) { return c.value("id", "") == id; });
}

// Adds the event, or replaces the one with the same "id" as a whole, where a PATCH request would
// merge members. An etag given by the test is kept, which lets it fix a version; otherwise the
// event gets a new one.
void FakeGoogleApis::put_event(const std::string& calendar, json event) {
  std::lock_guard lock(mutex_);
  if (!event.contains("etag")) event["etag"] = next_etag();
  auto& list = events_[calendar];
  for (auto& existing : list)
    if (existing["id"] == event["id"]) {
      existing = std::move(event);
      return;
    }
  list.push_back(std::move(event));
}

// Appends without looking for events of the same id, which keeps large batches quick. The ids must
// be new to the calendar: with a duplicate, a lookup by id would find only the first.
void FakeGoogleApis::add_events(const std::string& calendar, std::vector<json> events) {
  std::lock_guard lock(mutex_);
  auto& list = events_[calendar];
  list.reserve(list.size() + events.size());
  for (auto& event : events) {
    if (!event.contains("etag")) event["etag"] = next_etag();
    list.push_back(std::move(event));
  }
}

// The event stays in the store as cancelled, so that a listing with "showDeleted" can report the
// deletion. The new etag makes a PATCH that names the old one fail.
void FakeGoogleApis::cancel_event(const std::string& calendar, const std::string& id) {
  std::lock_guard lock(mutex_);
  for (auto& existing : events_[calendar])
    if (existing["id"] == id) {
      existing["status"] = "cancelled";
      existing["etag"] = next_etag();
    }
}

// Returns a copy, which stays valid after the mutex is released and later requests change the
// store.
std::optional<json> FakeGoogleApis::event(const std::string& calendar, const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = events_.find(calendar);
  if (found == events_.end()) return std::nullopt;
  for (const auto& existing : found->second)
    if (existing["id"] == id) return existing;
  return std::nullopt;
}

std::vector<json> FakeGoogleApis::events(const std::string& calendar) const {
  std::lock_guard lock(mutex_);
  auto found = events_.find(calendar);
  return found == events_.end() ? std::vector<json>() : found->second;
}

// There are three cases for a listing: a calendar never set here reports "UTC", one set to nullopt
// leaves "timeZone" out, and one set to a JSON value reports just that, even if it is null or no
// string.
void FakeGoogleApis::set_time_zone(const std::string& calendar, std::optional<json> zone) {
  std::lock_guard lock(mutex_);
  zones_[calendar] = std::move(zone);
}

// The size must be above zero. With 0, page_of would hand out the token it was given, and a client
// would ask for the same empty page without end.
void FakeGoogleApis::set_page_size(std::size_t size) {
  std::lock_guard lock(mutex_);
  page_size_ = size;
}

void FakeGoogleApis::add_task_list(json list) {
  std::lock_guard lock(mutex_);
  task_lists_.push_back(std::move(list));
}

// Drops the list's tasks as well, so a list added later under the same id starts empty.
void FakeGoogleApis::remove_task_list(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(task_lists_, [&](const json& l) { return l.value("id", "") == id; });
  tasks_.erase(id);
}

void FakeGoogleApis::put_task(const std::string& list, json task) {
  std::lock_guard lock(mutex_);
  if (!task.contains("etag")) task["etag"] = next_etag();
  for (auto& existing : tasks_[list])
    if (existing["id"] == task["id"]) {
      existing = std::move(task);
      return;
    }
  tasks_[list].push_back(std::move(task));
}

// Erases the task outright, unlike cancel_event: later listings lack it and carry no sign of the
// deletion.
void FakeGoogleApis::remove_task(const std::string& list, const std::string& id) {
  std::lock_guard lock(mutex_);
  auto& all = tasks_[list];
  all.erase(std::remove_if(all.begin(), all.end(), [&](const json& t) { return t["id"] == id; }), all.end());
}

std::vector<json> FakeGoogleApis::tasks(const std::string& list) const {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(list);
  return found == tasks_.end() ? std::vector<json>() : found->second;
}

// Only a person without an etag is stamped. One that brings its own is stored as it is, and needs
// a CONTACT source with an etag in its metadata if updates to it are to succeed.
void FakeGoogleApis::put_person(json person) {
  std::lock_guard lock(mutex_);
  if (!person.contains("etag")) stamp_person(person);
  for (auto& existing : persons_)
    if (existing["resourceName"] == person["resourceName"]) {
      existing = std::move(person);
      return;
    }
  persons_.push_back(std::move(person));
}

void FakeGoogleApis::remove_person(const std::string& resource_name) {
  std::lock_guard lock(mutex_);
  persons_.erase(std::remove_if(persons_.begin(), persons_.end(),
                                [&](const json& p) { return p["resourceName"] == resource_name; }),
                 persons_.end());
}

std::vector<json> FakeGoogleApis::persons() const {
  std::lock_guard lock(mutex_);
  return persons_;
}

// Queues an answer for one request. The first queued fault that fits the method and path is used
// and then gone, so several for the same path are played in order. The prefix is compared with the
// path as handle shortens it and without the query, for instance "calendars/", "tasks/lists/" or
// "v1/people".
void FakeGoogleApis::fail_next(std::string method, std::string path_prefix, fake_https::Response response) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{std::move(method), std::move(path_prefix), std::move(response)});
}

// The last member of the Fault marks the request as carried out: the store changes although the
// client gets a broken answer. This is how a test can check that a repeated write does not create
// a second item.
void FakeGoogleApis::lose_answer_of_next(std::string method, std::string path_prefix) {
  std::lock_guard lock(mutex_);
  auto cut = fake_https::Response::json(200, std::string(2000, ' ') + "{}");
  cut.reset_after = 5;
  faults_.push_back(Fault{std::move(method), std::move(path_prefix), std::move(cut), true});
}

// While on, items created by a request are missing from listings but can be fetched by id, as with
// a server whose listings lag behind. Items put in by the test itself are not held back. Switching
// it off does not reveal those already held back; catch_up_listings does.
void FakeGoogleApis::delay_listings(bool on) {
  std::lock_guard lock(mutex_);
  delay_listings_ = on;
}

void FakeGoogleApis::catch_up_listings() {
  std::lock_guard lock(mutex_);
  unlisted_.clear();
}

// One set holds the held-back ids of events, tasks and contacts. They cannot clash, since created
// ids start with "ev", "t" or "people/c". With an empty set the ids are not even read, which
// spares a string copy for each item of a long listing.
std::vector<const json*> FakeGoogleApis::listed(const std::vector<json>& all, const char* key) const {
  std::vector<const json*> out;
  out.reserve(all.size());
  for (const auto& item : all)
    if (unlisted_.empty() || !unlisted_.contains(text_of(item, key))) out.push_back(&item);
  return out;
}

// The log also holds requests that were refused for their token or met a fault, but not those
// whose path belongs to none of the three APIs.
std::vector<std::string> FakeGoogleApis::requests() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& seen : seen_) out.push_back(seen.line);
  return out;
}

// Searches from the newest request back; the result is empty if the method was never used.
std::vector<std::pair<std::string, std::string>> FakeGoogleApis::headers_of_last(
    std::string_view method) const {
  std::lock_guard lock(mutex_);
  for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
    if (it->method == method) return it->headers;
  return {};
}

// Parsing does not throw here: an empty or malformed body gives a discarded value, so the result
// still has one entry for each logged request of that method.
std::vector<json> FakeGoogleApis::bodies(std::string_view method) const {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  for (const auto& seen : seen_)
    if (seen.method == method) out.push_back(json::parse(seen.body, nullptr, false));
  return out;
}

void FakeGoogleApis::clear_requests() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

fake_https::Response FakeGoogleApis::handle(const fake_https::Request& request) {
  std::lock_guard lock(mutex_);
  const bool tasks = request.path.starts_with(kTasksBase);
  const bool people = request.path.starts_with(kPeopleBase);
  if (!request.path.starts_with(kBase) && !tasks && !people) return status(404);
  // Gives each API its own form of path: "/calendar/v3/calendars/x" becomes "calendars/x",
  // "/tasks/v1/lists/x" becomes "tasks/lists/x", and "/v1/people/x" becomes "v1/people/x". Only
  // the People path is decoded here; the others stay encoded so that carry_out can split them
  // first.
  const std::string rest = tasks    ? "tasks/" + request.path.substr(kTasksBase.size())
                           : people ? unescape_segment(request.path.substr(1))
                                    : request.path.substr(kBase.size());
  std::string query_text;
  if (auto q = request.target.find('?'); q != std::string::npos) query_text = request.target.substr(q + 1);
  // Logged before the token and the faults are looked at, so that tests see failed attempts too.
  seen_.push_back(Seen{request.method + " " + rest + (query_text.empty() ? "" : "?" + query_text),
                       request.method, request.body, request.headers});
  const auto auth = request.header("Authorization");
  if (!auth || !auth->starts_with("Bearer token-")) return status(401);
  // A fault is used once. Its answer and flag are taken out before erase, which invalidates the
  // iterator, and the loop is left at once.
  for (auto it = faults_.begin(); it != faults_.end(); ++it)
    if (it->method == request.method && rest.starts_with(it->prefix)) {
      auto response = std::move(it->response);
      const bool carried_out = it->carried_out;
      faults_.erase(it);
      if (carried_out) (void)carry_out(request, rest, query_text, tasks, people);
      return response;
    }
  return carry_out(request, rest, query_text, tasks, people);
}

fake_https::Response FakeGoogleApis::carry_out(const fake_https::Request& request, const std::string& rest,
                                               const std::string& query_text, bool tasks, bool people) {
  const auto query = quillpost_net::form::decode(query_text);
  const auto param = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : query)
      if (k == name) return v;
    return std::nullopt;
  };
  std::vector<std::string> path;
  // Splits at the slashes first and decodes each segment after, so an encoded slash stays inside
  // its id: "calendars/a%2Fb/events" gives "calendars", "a/b" and "events". There is always at
  // least one segment.
  for (std::size_t start = 0;;) {
    auto slash = rest.find('/', start);
    path.push_back(
        unescape_segment(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  json body = json::object();
  // A request without a body works on an empty object. Malformed JSON is refused here, before
  // anything is changed.
  if (!request.body.empty()) {
    body = json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return status(400);
  }

  const auto find = [&](const std::string& calendar, const std::string& id) -> json* {
    for (auto& existing : events_[calendar])
      if (existing["id"] == id) return &existing;
    return nullptr;
  };
  // A request without If-Match is unconditional and passes. Otherwise the header must equal the
  // stored etag character for character.
  const auto precondition_fails = [&](const json& event) {
    auto match = request.header("If-Match");
    return match && *match != text_of(event, "etag");
  };

  // Drops the "v1/" that handle left on the path.
  if (people) return handle_people(request, rest.substr(3), body);
  // The first segment is the "tasks" that handle put in front, so it is left out.
  if (tasks) return handle_tasks(request, std::vector<std::string>(path.begin() + 1, path.end()), body);
  if (request.method == "GET" && path == std::vector<std::string>{"users", "me", "calendarList"})
    return page_of(all_of(calendars_), param("pageToken"), page_size_);
  // From here on path[1] is the calendar's id. It need not be in calendars_: an unknown one is
  // treated as a calendar without events.
  if (path.size() < 3 || path[0] != "calendars" || path[2] != "events") return status(404);
  const std::string& calendar = path[1];
  const auto zone = zones_.contains(calendar) ? zones_[calendar] : std::optional<json>("UTC");

  if (path.size() == 3 && request.method == "GET") {
    // Without "showDeleted", deleted events (status "cancelled") are left out, except cancelled instances
    // of a series, which a listing without single events still carries.
    const bool deleted_too = param("showDeleted") == "true";
    const auto uid = param("iCalUID");
    std::vector<const json*> chosen;
    for (const json* event : listed(events_[calendar], "id")) {
      if (!deleted_too && text_view(*event, "status") == "cancelled" && !event->contains("recurringEventId"))
        continue;
      if (!uid || text_view(*event, "iCalUID") == *uid) chosen.push_back(event);
    }
    return page_of(chosen, param("pageToken"), page_size_,
                   PageForm{.items_key = "items", .omit_empty = false, .zone = zone});
  }
  if ((path.size() == 3 || (path.size() == 4 && path[3] == "import")) && request.method == "POST") {
    const bool import = path.size() == 4;
    // The instances of a series share its UID, so those with a "recurringEventId" are skipped and
    // the import updates the series itself. If no event matches, the import goes on below like an
    // ordinary insert.
    if (import)
      for (auto& existing : events_[calendar])
        if (text_of(existing, "iCalUID") == text_of(body, "iCalUID") &&
            !existing.contains("recurringEventId")) {
          // Importing a UID the calendar holds updates that event, as Google does.
          for (const auto& [key, value] : body.items()) existing[key] = value;
          // Without a status in the body the event is confirmed, so importing a UID whose event
          // was cancelled brings it back.
          existing["status"] = body.value("status", "confirmed");
          existing["etag"] = next_etag();
          return ok(existing);
        }
    // An id or etag sent by the client is overwritten. The id counter is shared with tasks and
    // contacts, so the numbers of one kind may have gaps.
    json event = body;
    event["id"] = "ev" + std::to_string(next_id_++);
    event["etag"] = next_etag();
    if (!event.contains("status")) event["status"] = "confirmed";
    if (delay_listings_) unlisted_.insert(event["id"].get<std::string>());
    events_[calendar].push_back(event);
    return ok(event);
  }
  if (path.size() != 4) return status(404);
  json* event = find(calendar, path[3]);
  if (!event) return status(404);
  // A cancelled event is still found here and returned with its status.
  if (request.method == "GET") return ok(*event);
  if (request.method == "DELETE") {
    // Checked before the etag, so a second DELETE gets 410 even when its If-Match is out of date.
    if (text_of(*event, "status") == "cancelled") return status(410);
    if (precondition_fails(*event)) return status(412);
    (*event)["status"] = "cancelled";
    (*event)["etag"] = next_etag();
    return fake_https::Response::text(204, "");
  }
  if (request.method == "PATCH") {
    if (precondition_fails(*event)) return status(412);
    // With "attendeesOmitted" the body names only some of the guests. They are matched by email
    // and take over the reply, while the other guests and the event's other members stay
    // unchanged. A plain copy of the members would drop the guests not named.
    if (body.value("attendeesOmitted", false)) {
      for (const auto& reply : body["attendees"])
        for (auto& attendee : (*event)["attendees"])
          if (attendee["email"] == reply["email"]) {
            attendee["responseStatus"] = reply["responseStatus"];
            if (!reply["comment"].is_null()) attendee["comment"] = reply["comment"];
          }
    } else {
      // Merges at the top level only: a member such as "attendees" is replaced whole, and members
      // not named are kept.
      for (const auto& [key, value] : body.items()) (*event)[key] = value;
    }
    (*event)["etag"] = next_etag();
    return ok(*event);
  }
  return status(405);
}

fake_https::Response FakeGoogleApis::handle_people(const fake_https::Request& request,
                                                   const std::string& rest, const json& body) {
  std::string query_text;
  if (auto q = request.target.find('?'); q != std::string::npos) query_text = request.target.substr(q + 1);
  std::optional<std::string> token;
  for (const auto& [k, v] : quillpost_net::form::decode(query_text))
    if (k == "pageToken") token = v;
  std::optional<std::string> person_fields;
  for (const auto& [k, v] : quillpost_net::form::decode(query_text))
    if (k == "personFields") person_fields = v;
  if (request.method == "GET" && rest == "people/me/connections") {
    // personFields is required: a listing that names no fields is refused.
    if (!person_fields || person_fields->empty()) return status(400);
    return page_of(listed(persons_, "resourceName"), token, page_size_,
                   PageForm{.items_key = "connections", .omit_empty = true, .zone = std::nullopt});
  }
  if (request.method == "POST" && rest == "people:createContact") {
    json person = body;
    // Must come before stamp_person, which derives the contact source's id from it.
    person["resourceName"] = "people/c" + std::to_string(next_id_++);
    stamp_person(person);
    if (delay_listings_) unlisted_.insert(person["resourceName"].get<std::string>());
    persons_.push_back(person);
    return ok(person);
  }
  std::string name = rest;
  std::string verb;
  // Splits the custom verb off the name: "people/c7:updateContact" gives "people/c7" and
  // "updateContact". Without a colon the verb stays empty, which is what a plain GET needs.
  if (auto colon = name.find(':'); colon != std::string::npos) {
    verb = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  auto found = std::find_if(persons_.begin(), persons_.end(),
                            [&](const json& p) { return p["resourceName"] == name; });
  if (found == persons_.end()) return status(404);
  if (request.method == "GET" && verb.empty()) {
    if (!person_fields || person_fields->empty()) return status(400);
    return ok(*found);
  }
  if (request.method == "DELETE" && verb == "deleteContact") {
    persons_.erase(found);
    return ok(json::object());
  }
  if (request.method == "PATCH" && verb == "updateContact") {
    // The update must name the contact source it read; an older source etag is a failed precondition.
    const auto read = contact_source_etag(body);
    // The stored side is an optional, so a person without a contact source etag is refused as
    // well. The code is 400 here, where events and tasks answer 412.
    if (!read || *read != contact_source_etag(*found)) return status(400);
    // The body becomes the whole person, without a merge. The name is taken from the path, and the
    // new stamp makes the same update fail if it is sent twice.
    json person = body;
    person["resourceName"] = name;
    stamp_person(person);
    *found = person;
    return ok(person);
  }
  return status(405);
}

fake_https::Response FakeGoogleApis::handle_tasks(const fake_https::Request& request,
                                                  const std::vector<std::string>& path, const json& body) {
  std::string query_text;
  if (auto q = request.target.find('?'); q != std::string::npos) query_text = request.target.substr(q + 1);
  std::optional<std::string> token;
  for (const auto& [k, v] : quillpost_net::form::decode(query_text))
    if (k == "pageToken") token = v;
  if (request.method == "GET" && path == std::vector<std::string>{"users", "@me", "lists"})
    return page_of(all_of(task_lists_), token, page_size_);
  if (path.size() < 3 || path[0] != "lists" || path[2] != "tasks") return status(404);
  // A list id not seen before gets an empty list here, so reading its tasks gives an empty page
  // and not a 404.
  auto& list = tasks_[path[1]];
  if (path.size() == 3 && request.method == "GET") return page_of(listed(list, "id"), token, page_size_);
  if (path.size() == 3 && request.method == "POST") {
    json task = body;
    task["id"] = "t" + std::to_string(next_id_++);
    task["etag"] = next_etag();
    if (delay_listings_) unlisted_.insert(task["id"].get<std::string>());
    list.push_back(task);
    return ok(task);
  }
  if (path.size() != 4) return status(404);
  auto found = std::find_if(list.begin(), list.end(), [&](const json& t) { return t["id"] == path[3]; });
  if (found == list.end()) return status(404);
  auto match = request.header("If-Match");
  // Stands before the branches so that it covers both DELETE and PATCH; reading is never
  // conditional.
  if (request.method != "GET" && match && *match != text_of(*found, "etag")) return status(412);
  if (request.method == "GET") return ok(*found);
  if (request.method == "DELETE") {
    // The task is gone at once, so deleting it again gives 404, where a calendar event would give
    // 410.
    list.erase(found);
    return fake_https::Response::text(204, "");
  }
  if (request.method == "PATCH") {
    // The new etag is set after the merge, so one sent in the body cannot stay.
    for (const auto& [key, value] : body.items()) (*found)[key] = value;
    (*found)["etag"] = next_etag();
    return ok(*found);
  }
  return status(405);
}

}  // namespace quillpost_gmail::fake
