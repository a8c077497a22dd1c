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
  std::optional<Json> handle(const std::string& method, const Json& args, std::string& error_type) {
    std::lock_guard lock(mutex_);
    const std::string account = args.value("accountId", "");
    std::optional<Json> result;
    if (method == "Calendar/get") {
      result = calendar_get(account, args, error_type);
    } else if (method == "CalendarEvent/get") {
      result = get(account, args, error_type);
    } else if (method == "CalendarEvent/changes") {
      result = changes(account, args, error_type);
    } else if (method == "CalendarEvent/query") {
      result = query(account, args, error_type);
    } else if (method == "CalendarEvent/set") {
      // RFC 8620 section 5.3: a state other than "ifInState" refuses the whole call.
      if (args.contains("ifInState") && !args["ifInState"].is_null() &&
          args["ifInState"] != "s" + std::to_string(state_)) {
        error_type = "stateMismatch";
        return std::nullopt;
      }
      result = set(account, args);
    }
    return result;
  }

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
  static std::optional<long long> local_seconds(std::string_view text) {
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':')
      return std::nullopt;
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year{*year},
                                     std::chrono::month{static_cast<unsigned>(*month)},
                                     std::chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    return std::chrono::sys_days{date}.time_since_epoch().count() * 86400LL + *hour * 3600LL +
           *minute * 60LL + *second;
  }

  static std::string two(long long value) { return (value < 10 ? "0" : "") + std::to_string(value); }

  static std::string local_text(long long seconds) {
    long long days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) {
      rest += 86400;
      --days;
    }
    std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
    return std::to_string(static_cast<int>(date.year())) + "-" + two(static_cast<unsigned>(date.month())) +
           "-" + two(static_cast<unsigned>(date.day())) + "T" + two(rest / 3600) + ":" + two(rest / 60 % 60) +
           ":" + two(rest % 60);
  }

  // A Duration (RFC 8984 section 1.4.6: "P" then weeks, or days and a "T" part of hours, minutes and
  // seconds) in seconds; a fraction of a second is dropped.
  static std::optional<long long> duration_seconds(std::string_view text) {
    if (text.size() < 2 || text[0] != 'P') return std::nullopt;
    long long total = 0, number = 0;
    bool time = false, have_number = false, any = false;
    for (std::size_t i = 1; i < text.size(); ++i) {
      char c = text[i];
      if (c >= '0' && c <= '9') {
        number = number * 10 + (c - '0');
        have_number = true;
        continue;
      }
      if (c == 'T') {
        if (time || have_number) return std::nullopt;
        time = true;
        continue;
      }
      if (c == '.' && time && have_number) {
        while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
        if (i + 1 >= text.size() || text[i + 1] != 'S') return std::nullopt;
        continue;
      }
      long long unit = !time && c == 'W'   ? 604800
                       : !time && c == 'D' ? 86400
                       : time && c == 'H'  ? 3600
                       : time && c == 'M'  ? 60
                       : time && c == 'S'  ? 1
                                           : 0;
      if (unit == 0 || !have_number) return std::nullopt;
      total += number * unit;
      number = 0;
      have_number = false;
      any = true;
    }
    if (have_number || !any) return std::nullopt;
    return total;
  }

  // Start and end of an event in seconds (UTC reading); none without a readable start.
  static std::optional<std::pair<long long, long long>> span(const Json& event) {
    auto start = event.find("start");
    if (start == event.end() || !start->is_string()) return std::nullopt;
    auto from = local_seconds(start->get<std::string>());
    if (!from) return std::nullopt;
    long long length = 0;
    if (auto d = event.find("duration"); d != event.end() && d->is_string()) {
      auto parsed = duration_seconds(d->get<std::string>());
      if (!parsed) return std::nullopt;
      length = *parsed;
    }
    return std::pair{*from, *from + length};
  }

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
  static std::optional<Json> requested(const std::string& id, const Json& stored, const std::string& name) {
    if (name == "id") return Json(id);
    if (name == "utcStart" || name == "utcEnd") {
      auto times = span(stored);
      if (!times) return std::nullopt;
      return Json(local_text(name == "utcStart" ? times->first : times->second) + "Z");
    }
    if (stored.contains(name)) return stored[name];
    if (name == "isDraft") return Json(false);
    if (name == "isOrigin") return Json(true);
    return std::nullopt;
  }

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

  std::optional<Json> calendar_get(const std::string& account, const Json& args, std::string& error_type) {
    Json all = catalogue_.contains(account) ? catalogue_[account] : Json::array();
    Json list = Json::array(), not_found = Json::array();
    const Json ids = args.value("ids", Json());
    if (ids.is_null()) {
      list = std::move(all);
    } else if (ids.is_array()) {
      for (const auto& wanted : ids) {
        auto it = std::find_if(all.begin(), all.end(),
                               [&](const Json& c) { return c.value("id", Json()) == wanted; });
        if (it == all.end()) {
          not_found.push_back(wanted);
        } else {
          list.push_back(*it);
        }
      }
    } else {
      error_type = "invalidArguments";
      return std::nullopt;
    }
    return Json{{"state", "cal1"}, {"list", std::move(list)}, {"notFound", std::move(not_found)}};
  }

  std::optional<Json> get(const std::string& account, const Json& args, std::string& error_type) {
    Json list = Json::array(), not_found = Json::array();
    auto& events = events_[account];
    long state = state_;
    const Json properties = args.value("properties", Json());
    if (!properties.is_null()) {
      bool utc = false, overrides = false;
      if (!properties.is_array()) {
        error_type = "invalidArguments";
        return std::nullopt;
      }
      for (const auto& name : properties) {
        if (!name.is_string()) {
          error_type = "invalidArguments";
          return std::nullopt;
        }
        utc = utc || name == "utcStart" || name == "utcEnd";
        overrides = overrides || name == "recurrenceOverrides";
      }
      // The UTC times cannot describe overrides: both together are refused.
      if (utc && overrides) {
        error_type = "invalidArguments";
        return std::nullopt;
      }
    }
    bool full = properties.is_array() && args.contains("ids") && !args["ids"].empty();
    if (full && shift_full_read_) {
      shift_full_read_ = false;
      ++state;
    }
    std::vector<std::string> ids;
    if (args.contains("ids") && args["ids"].is_array()) {
      for (const auto& id : args["ids"]) ids.push_back(id.get<std::string>());
    } else {
      for (const auto& [id, e] : events) ids.push_back(id);
    }
    for (const auto& id : ids) {
      auto it = events.find(id);
      if (it == events.end()) {
        not_found.push_back(id);
        continue;
      }
      if (properties.is_array()) {
        Json picked = Json::object();
        picked["id"] = id;  // always answered (RFC 8620 section 5.1)
        for (const auto& name : properties)
          if (auto value = requested(id, it->second, name.get<std::string>()))
            picked[name.get<std::string>()] = *value;
        list.push_back(std::move(picked));
      } else {
        list.push_back(default_view(id, it->second));
      }
    }
    if (full)
      for (auto& extra : extra_full_read_) list.push_back(std::move(extra));
    if (full) extra_full_read_.clear();
    return Json{{"state", "s" + std::to_string(state)}, {"list", list}, {"notFound", not_found}};
  }

  std::optional<Json> changes(const std::string& account, const Json& args, std::string& error_type) {
    // RFC 8620 section 5.2: "maxChanges" is a positive integer when given.
    if (args.contains("maxChanges") && !args["maxChanges"].is_null() &&
        (!args["maxChanges"].is_number_unsigned() || args["maxChanges"].get<std::uint64_t>() == 0)) {
      error_type = "invalidArguments";
      return std::nullopt;
    }
    std::string since = args.value("sinceState", "");
    error_type = "cannotCalculateChanges";
    if (since.size() < 2 || since[0] != 's') return std::nullopt;
    long from = std::stol(since.substr(1));
    if (from < floor_ || from > state_) return std::nullopt;
    std::size_t max = args.value("maxChanges", 200);
    Json created = Json::array(), updated = Json::array(), destroyed = Json::array();
    std::set<std::string> seen;
    long reached = from;
    bool more = false;
    for (const auto& entry : log_) {
      if (entry.state <= from || entry.account != account) continue;
      if (seen.size() >= max) {
        more = true;
        break;
      }
      reached = entry.state;
      if (!seen.insert(entry.id).second) continue;
      bool exists = events_[account].contains(entry.id);
      if (!exists) {
        destroyed.push_back(entry.id);
      } else if (created_[account + "/" + entry.id] > from) {
        created.push_back(entry.id);
      } else {
        updated.push_back(entry.id);
      }
    }
    if (!more) reached = state_;
    return Json{{"oldState", since},      {"newState", "s" + std::to_string(reached)},
                {"hasMoreChanges", more}, {"created", created},
                {"updated", updated},     {"destroyed", destroyed}};
  }

  std::optional<Json> query(const std::string& account, const Json& args, std::string& error_type) {
    const Json filter = args.value("filter", Json::object());
    if (!filter.is_null() && !filter.is_object()) {
      error_type = "invalidArguments";
      return std::nullopt;
    }
    std::optional<long long> after, before;
    std::optional<std::set<std::string>> in_calendars;
    if (filter.is_object()) {
      for (const auto& [name, value] : filter.items()) {
        // The conditions this server evaluates; operators and the text conditions are not modelled.
        if (name == "inCalendars") {
          if (!value.is_array()) {
            error_type = "invalidArguments";
            return std::nullopt;
          }
          in_calendars.emplace();
          for (const auto& id : value) {
            if (!id.is_string()) {
              error_type = "invalidArguments";
              return std::nullopt;
            }
            in_calendars->insert(id.get<std::string>());
          }
        } else if (name == "after" || name == "before") {
          auto at = value.is_string() ? local_seconds(value.get<std::string>()) : std::nullopt;
          if (!at) {
            error_type = "invalidArguments";
            return std::nullopt;
          }
          (name == "after" ? after : before) = at;
        } else if (name == "uid") {
          if (!value.is_string()) {
            error_type = "invalidArguments";
            return std::nullopt;
          }
        } else {
          error_type = "unsupportedFilter";
          return std::nullopt;
        }
      }
    }
    // Expanded occurrences need both bounds (and are not modelled beyond that check).
    if (args.value("expandRecurrences", false) && (!after || !before)) {
      error_type = "invalidArguments";
      return std::nullopt;
    }
    if (args.contains("position") && !args["position"].is_number_unsigned()) {
      error_type = "invalidArguments";
      return std::nullopt;
    }
    std::vector<std::string> ids;
    for (const auto& [id, event] : events_[account]) {
      if (in_calendars) {
        const Json& calendars = event.value("calendarIds", Json::object());
        bool in_one = false;
        for (const auto& calendar : *in_calendars)
          in_one = in_one || (calendars.is_object() && calendars.value(calendar, false) == true);
        if (!in_one) continue;
      }
      if (filter.is_object() && filter.contains("uid") && event.value("uid", Json()) != filter["uid"])
        continue;
      if (after || before) {
        auto times = span(event);
        if (!times) continue;
        if (before && !(times->first < *before)) continue;
        if (after && !(times->second > *after) && !event.contains("recurrenceRules")) continue;
      }
      ids.push_back(id);
    }
    std::size_t position = args.value("position", 0);
    std::size_t limit = args.value("limit", 200);
    Json page = Json::array();
    for (std::size_t i = position; i < ids.size() && page.size() < limit; ++i) page.push_back(ids[i]);
    long query_state = state_;
    if (shift_query_page_ && ++query_pages_ > *shift_query_page_) ++query_state;
    Json result{{"queryState", "q" + std::to_string(query_state)},
                {"canCalculateChanges", false},
                {"ids", page},
                {"position", position}};
    if (args.value("calculateTotal", false)) result["total"] = ids.size();
    return result;
  }

  static Json set_error(const std::string& type, std::vector<std::string> properties = {}) {
    Json error{{"type", type}};
    if (!properties.empty()) error["properties"] = std::move(properties);
    return error;
  }

  // Applies one PatchObject entry (RFC 8620 section 5.3: a JSON Pointer below the object, every part but
  // the last already present); false when the path does not lead anywhere.
  static bool apply_patch(Json& object, const std::string& path, const Json& value) {
    std::vector<std::string> parts;
    std::string part;
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (i == path.size() || path[i] == '/') {
        parts.push_back(std::move(part));
        part.clear();
      } else if (path[i] == '~' && i + 1 < path.size() && (path[i + 1] == '0' || path[i + 1] == '1')) {
        part += path[++i] == '0' ? '~' : '/';
      } else if (path[i] == '~') {
        return false;
      } else {
        part += path[i];
      }
    }
    Json* target = &object;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (!target->is_object() || !target->contains(parts[i])) return false;
      target = &(*target)[parts[i]];
    }
    if (!target->is_object()) return false;
    if (value.is_null()) {
      target->erase(parts.back());
    } else {
      (*target)[parts.back()] = value;
    }
    return true;
  }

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

  Json set(const std::string& account, const Json& args) {
    Json result{{"oldState", "s" + std::to_string(state_)}};
    if (args.contains("create")) {
      for (const auto& [key, object] : args["create"].items()) {
        if (!object.is_object()) {
          result["notCreated"][key] = set_error("invalidProperties");
          continue;
        }
        std::vector<std::string> refused;
        for (const auto& [name, value] : object.items())
          if (client_may_not_set(name)) refused.push_back(name);
        if (!valid_calendar_ids(object)) refused.push_back("calendarIds");
        if (!refused.empty()) {
          result["notCreated"][key] = set_error("invalidProperties", refused);
          continue;
        }
        // An event's id stands for one "uid" and "recurrenceId" within the account, whatever calendars it
        // is in: a second event under the same pair is refused (the calendars draft names no SetError for
        // it; "invalidProperties" is the standard one for a value the server will not take).
        if (object.contains("uid") &&
            uid_in_use(account, object["uid"], object.value("recurrenceId", Json()))) {
          result["notCreated"][key] = set_error("invalidProperties", {"uid"});
          continue;
        }
        std::string id = "ev" + std::to_string(++next_id_);
        Json event = object;
        event["id"] = id;
        Json answer{{"id", id}, {"isOrigin", true}};
        // Set by the server when the client leaves them out; "updated" always (the server is the origin).
        if (!event.contains("@type")) event["@type"] = answer["@type"] = "Event";
        if (!event.contains("uid")) event["uid"] = answer["uid"] = "uid-" + id;
        if (!event.contains("created")) event["created"] = answer["created"] = server_time_;
        if (event.value("updated", Json()) != Json(server_time_))
          event["updated"] = answer["updated"] = server_time_;
        if (!event.contains("isDraft")) answer["isDraft"] = false;
        store(account, id, std::move(event));
        result["created"][key] = std::move(answer);
      }
    }
    if (args.contains("update")) {
      for (const auto& [id, patch] : args["update"].items()) {
        auto it = events_[account].find(id);
        if (it == events_[account].end()) {
          result["notUpdated"][id] = set_error("notFound");
          continue;
        }
        if (!patch.is_object()) {
          result["notUpdated"][id] = set_error("invalidPatch");
          continue;
        }
        Json event = it->second;
        std::vector<std::string> refused;
        bool patched = true;
        for (const auto& [path, value] : patch.items()) {
          const std::string top = path.substr(0, path.find('/'));
          if (client_may_not_set(top)) {
            refused.push_back(top);
            continue;
          }
          patched = patched && apply_patch(event, path, value);
        }
        if (!refused.empty() || !valid_calendar_ids(event)) {
          if (!valid_calendar_ids(event)) refused.push_back("calendarIds");
          result["notUpdated"][id] = set_error("invalidProperties", refused);
          continue;
        }
        if (!patched) {
          result["notUpdated"][id] = set_error("invalidPatch");
          continue;
        }
        bool content_changed = false;
        for (const Json* side : {&it->second, &event})
          for (const auto& [name, value] : side->items())
            if (counts_for_sequence(name) && it->second.value(name, Json()) != event.value(name, Json()))
              content_changed = true;
        Json changed_by_server = Json::object();
        // The origin moves "sequence" on with a change of substance unless the patch sets a higher one.
        const Json old_value = it->second.value("sequence", Json(0));
        const long long old_sequence = old_value.is_number_integer() ? old_value.get<long long>() : 0;
        const Json given = patch.value("sequence", Json());
        if (content_changed && !(given.is_number_integer() && given.get<long long>() > old_sequence))
          event["sequence"] = changed_by_server["sequence"] = old_sequence + 1;
        event["updated"] = changed_by_server["updated"] = server_time_;
        store(account, id, std::move(event));
        result["updated"][id] = std::move(changed_by_server);
      }
    }
    if (args.contains("destroy")) {
      result["destroyed"] = Json::array();
      for (const auto& id_value : args["destroy"]) {
        std::string id = id_value.get<std::string>();
        if (!events_[account].erase(id)) {
          result["notDestroyed"][id] = set_error("notFound");
          continue;
        }
        touch(account, id);
        result["destroyed"].push_back(id);
      }
    }
    result["newState"] = "s" + std::to_string(state_);
    return result;
  }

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
