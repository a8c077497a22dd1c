#pragma once
// The calendar half of the fake JMAP server, after the JMAP calendars draft
// (draft-ietf-jmap-calendars, CalendarEvent objects being RFC 8984 events) and the standard methods of RFC
// 8620 section 5: Calendar/get, CalendarEvent/get, /changes, /query and /set over per-account state with a
// change log, "ifInState" checks and the members the server keeps itself ("id", "isDraft", "isOrigin",
// "created", "updated", "sequence"). Times are read as UTC whatever the event's zone: an event lies in a
// range when its start is before the range's end and its end (start plus duration) is after the range's
// start; a recurring event reaches every later range. "iCalendar" is answered only when asked for by name.
//
//   jmap.calendars().enable();                                  // the session grants calendars
//   jmap.calendars().add_calendar("u1", {{"id", "c1"}, ...});   // catalogue entry as the server lists it
//   std::string id = jmap.calendars().put_event("u1", event);   // stored, state moves on

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillpost_jmap_test {

class FakeCalendars {
 public:
  using Json = nlohmann::json;

  struct Account {
    std::string id;
    std::string name;
    bool personal = false;
    bool read_only = false;
  };

  // The account's calendars capability with the members the draft requires of it (the session-level
  // capability is an empty object).
  static Json account_capability() {
    return Json{{"accountIdForPrincipal", nullptr},     {"shareesActAs", "self"},
                {"maxCalendarsPerEvent", nullptr},      {"minDateTime", "1900-01-01T00:00:00"},
                {"maxDateTime", "2200-01-01T00:00:00"}, {"maxExpandedQueryDuration", "P366D"},
                {"maxParticipantsPerEvent", nullptr},   {"mayCreateCalendar", true}};
  }

  void enable() {
    std::lock_guard lock(mutex_);
    enabled_ = true;
  }
  bool enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
  }
  // A further account of the session with mail and calendars.
  void add_account(Account account) {
    std::lock_guard lock(mutex_);
    accounts_.push_back(std::move(account));
  }
  std::vector<Account> accounts() const {
    std::lock_guard lock(mutex_);
    return accounts_;
  }
  bool serves(const std::string& account) const {
    std::lock_guard lock(mutex_);
    if (account == "u1") return true;
    for (const auto& a : accounts_)
      if (a.id == account) return true;
    return false;
  }
  void add_calendar(const std::string& account, Json calendar) {
    std::lock_guard lock(mutex_);
    catalogue_[account].push_back(std::move(calendar));
  }
  // A readable, writable calendar.
  void add_simple_calendar(const std::string& account, const std::string& id, const std::string& name) {
    add_calendar(
        account,
        Json{{"id", id}, {"name", name}, {"myRights", Json{{"mayReadItems", true}, {"mayWriteAll", true}}}});
  }
  // Stores the object (its "id" given or made up) as the server would, and answers the id.
  std::string put_event(const std::string& account, Json event) {
    std::lock_guard lock(mutex_);
    std::string id =
        event.contains("id") ? event["id"].get<std::string>() : "ev" + std::to_string(++next_id_);
    event["id"] = id;
    store(account, id, std::move(event));
    return id;
  }
  void remove_event(const std::string& account, const std::string& id) {
    std::lock_guard lock(mutex_);
    events_[account].erase(id);
    touch(account, id);
  }
  // A change the changes log does not record (another server's copy drifted): only the state moves.
  void bump_state() {
    std::lock_guard lock(mutex_);
    ++state_;
  }
  std::optional<Json> event(const std::string& account, const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto a = events_.find(account);
    if (a == events_.end()) return std::nullopt;
    auto it = a->second.find(id);
    if (it == a->second.end()) return std::nullopt;
    return it->second;
  }
  std::size_t event_count(const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto a = events_.find(account);
    return a == events_.end() ? 0 : a->second.size();
  }
  // The object as a read without a property list answers it.
  std::optional<Json> plain_read(const std::string& account, const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto a = events_.find(account);
    if (a == events_.end()) return std::nullopt;
    auto it = a->second.find(id);
    if (it == a->second.end()) return std::nullopt;
    return default_view(it->first, it->second);
  }
  // The time the server writes into "created" and "updated" (UTCDateTime).
  void set_server_time(std::string time) {
    std::lock_guard lock(mutex_);
    server_time_ = std::move(time);
  }
  std::string state() const {
    std::lock_guard lock(mutex_);
    return "s" + std::to_string(state_);
  }
  // Oldest state "CalendarEvent/changes" still answers from; older ones get cannotCalculateChanges.
  void forget_changes_before_now() {
    std::lock_guard lock(mutex_);
    floor_ = state_;
  }
  // The next "CalendarEvent/get" with a property list answers these extra objects (a server that lists
  // something it was not asked for, or an event twice).
  void add_to_next_full_read(Json object) {
    std::lock_guard lock(mutex_);
    extra_full_read_.push_back(std::move(object));
  }
  // The next "CalendarEvent/get" with a property list answers another state.
  void shift_state_on_next_full_read() {
    std::lock_guard lock(mutex_);
    shift_full_read_ = true;
  }
  void shift_state_on_query_page(std::size_t page) {
    std::lock_guard lock(mutex_);
    shift_query_page_ = page;
  }

  // Answers the method's result, or the JMAP error type when it fails; nothing for other methods.
  std::optional<Json> handle(const std::string& method, const Json& args, std::string& error_type);

 private:
  struct Entry {
    long state;
    std::string account;
    std::string id;
  };

  // Members of an event that a client does not set (RFC 8620 "server-set", and the computed UTC times
  // whose translation into "start" and "duration" is not modelled).
  static bool client_may_not_set(const std::string& name) {
    return name == "id" || name == "baseEventId" || name == "isOrigin" || name == "method" ||
           name == "utcStart" || name == "utcEnd";
  }

  static std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  }

  // A LocalDateTime (RFC 8984 section 1.4.4) read as UTC, in seconds since the epoch.
  static std::optional<long long> local_seconds(std::string_view text);

  static std::string two(long long value) { return (value < 10 ? "0" : "") + std::to_string(value); }

  static std::string local_text(long long seconds);

  // A Duration (RFC 8984 section 1.4.6: "P" then weeks, or days and a "T" part of hours, minutes and
  // seconds) in seconds; a fraction of a second is dropped.
  static std::optional<long long> duration_seconds(std::string_view text);

  // Start and end of an event in seconds (UTC reading); none without a readable start.
  static std::optional<std::pair<long long, long long>> span(const Json& event);

  static bool valid_calendar_ids(const Json& event) {
    auto ids = event.find("calendarIds");
    if (ids == event.end() || !ids->is_object() || ids->empty()) return false;
    for (const auto& [id, value] : ids->items())
      if (value != Json(true)) return false;
    return true;
  }

  // What a read without a property list answers: every stored member but "iCalendar", with "id",
  // "calendarIds", "isDraft" and "isOrigin"; never the computed "utcStart" and "utcEnd".
  static Json default_view(const std::string& id, const Json& stored) {
    Json object = stored;
    object.erase("iCalendar");
    object["id"] = id;
    if (!object.contains("isDraft")) object["isDraft"] = false;
    if (!object.contains("isOrigin")) object["isOrigin"] = true;
    return object;
  }

  // The member `name` as a read that asks for it by name answers it, or none.
  static std::optional<Json> requested(const std::string& id, const Json& stored, const std::string& name);

  void touch(const std::string& account, const std::string& id) {
    ++state_;
    log_.push_back({state_, account, id});
  }

  void store(const std::string& account, const std::string& id, Json event) {
    if (!event.contains("@type")) event["@type"] = "Event";
    if (!created_.contains(account + "/" + id)) created_[account + "/" + id] = state_ + 1;
    events_[account][id] = std::move(event);
    touch(account, id);
  }

  std::optional<Json> calendar_get(const std::string& account, const Json& args, std::string& error_type);

  std::optional<Json> get(const std::string& account, const Json& args, std::string& error_type);

  std::optional<Json> changes(const std::string& account, const Json& args, std::string& error_type);

  std::optional<Json> query(const std::string& account, const Json& args, std::string& error_type);

  static Json set_error(const std::string& type, std::vector<std::string> properties = {}) {
    Json error{{"type", type}};
    if (!properties.empty()) error["properties"] = std::move(properties);
    return error;
  }

  // Applies one PatchObject entry (RFC 8620 section 5.3: a JSON Pointer below the object, every part but
  // the last already present); false when the path does not lead anywhere.
  static bool apply_patch(Json& object, const std::string& path, const Json& value);

  // Members whose change moves "sequence" on (not "calendarIds", "isDraft", "updated" or the per-user ones).
  static bool counts_for_sequence(const std::string& name) {
    static const std::set<std::string> exempt{"calendarIds", "isDraft",        "updated", "keywords",
                                              "color",       "freeBusyStatus", "alerts",  "useDefaultAlerts",
                                              "sequence"};
    return !exempt.contains(name);
  }

  bool uid_in_use(const std::string& account, const Json& uid, const Json& recurrence_id) const {
    auto a = events_.find(account);
    if (a == events_.end()) return false;
    return std::ranges::any_of(a->second, [&](const auto& entry) {
      return entry.second.value("uid", Json()) == uid &&
             entry.second.value("recurrenceId", Json()) == recurrence_id;
    });
  }

  Json set(const std::string& account, const Json& args);

  mutable std::mutex mutex_;
  bool enabled_ = false;
  long state_ = 1;
  long floor_ = 0;
  long next_id_ = 0;
  std::vector<Account> accounts_;
  std::map<std::string, Json> catalogue_;
  std::map<std::string, std::map<std::string, Json>> events_;
  std::map<std::string, long> created_;
  std::vector<Entry> log_;
  std::vector<Json> extra_full_read_;
  bool shift_full_read_ = false;
  std::optional<std::size_t> shift_query_page_;
  std::size_t query_pages_ = 0;
  std::string server_time_ = "2025-06-01T12:00:00Z";
};

}  // namespace quillpost_jmap_test
