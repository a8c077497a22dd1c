#pragma once
// The calendar half of the fake JMAP server: Calendar/get and CalendarEvent/get, changes, query and set over
// per-account state with a change log, "ifInState" checks and server-set members. Times are read as UTC:
// an event lies in a range when its start is before the range's end and its end (its start without a
// duration) is not before the range's start; a recurring event reaches every later range.
//
//   jmap.calendars().enable();                                  // the session grants calendars
//   jmap.calendars().add_calendar("u1", {{"id", "c1"}, ...});   // catalogue entry as the server lists it
//   std::string id = jmap.calendars().put_event("u1", event);   // stored, state moves on

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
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
    if (method == "Calendar/get") {
      Json list = catalogue_.contains(account) ? catalogue_[account] : Json::array();
      return Json{{"state", "cal1"}, {"list", std::move(list)}, {"notFound", Json::array()}};
    }
    if (method == "CalendarEvent/get") return get(account, args);
    if (method == "CalendarEvent/changes") {
      auto result = changes(account, args);
      if (!result) error_type = "cannotCalculateChanges";
      return result;
    }
    if (method == "CalendarEvent/query") return query(account, args);
    if (method == "CalendarEvent/set") {
      if (args.contains("ifInState") && args["ifInState"] != "s" + std::to_string(state_)) {
        error_type = "stateMismatch";
        return std::nullopt;
      }
      return set(account, args);
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    long state;
    std::string account;
    std::string id;
  };

  void touch(const std::string& account, const std::string& id) {
    ++state_;
    log_.push_back({state_, account, id});
  }

  void store(const std::string& account, const std::string& id, Json event) {
    if (!event.contains("@type")) event["@type"] = "Event";
    if (event.contains("start") && event["start"].is_string()) {
      event["utcStart"] = event["start"].get<std::string>() + "Z";
      event["utcEnd"] = event["utcStart"];
    }
    if (!created_.contains(account + "/" + id)) created_[account + "/" + id] = state_ + 1;
    events_[account][id] = std::move(event);
    touch(account, id);
  }

  Json get(const std::string& account, const Json& args) {
    Json list = Json::array(), not_found = Json::array();
    auto& events = events_[account];
    long state = state_;
    bool full = args.contains("properties") && args["properties"].is_array() && !args["ids"].empty();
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
      Json object = it->second;
      if (args.contains("properties") && args["properties"].is_array()) {
        Json picked = Json::object();
        picked["id"] = id;
        for (const auto& name : args["properties"]) {
          auto key = name.get<std::string>();
          if (object.contains(key)) picked[key] = object[key];
        }
        object = std::move(picked);
      } else {
        object.erase("iCalendar");  // read only when asked for by name
      }
      list.push_back(std::move(object));
    }
    if (full)
      for (auto& extra : extra_full_read_) list.push_back(std::move(extra));
    if (full) extra_full_read_.clear();
    return Json{{"state", "s" + std::to_string(state)}, {"list", list}, {"notFound", not_found}};
  }

  std::optional<Json> changes(const std::string& account, const Json& args) {
    std::string since = args.value("sinceState", "");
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

  Json query(const std::string& account, const Json& args) {
    const Json& filter = args.value("filter", Json::object());
    std::vector<std::string> ids;
    for (const auto& [id, event] : events_[account]) {
      if (filter.contains("inCalendar")) {
        const Json& calendars = event.value("calendarIds", Json::object());
        if (!calendars.is_object() || calendars.value(filter["inCalendar"].get<std::string>(), false) != true)
          continue;
      }
      if (filter.contains("uid") && event.value("uid", Json()) != filter["uid"]) continue;
      std::string start = event.value("utcStart", "");
      if (!start.empty()) start.pop_back();
      if (filter.contains("before") && !(start < filter["before"].get<std::string>())) continue;
      if (filter.contains("after") && start < filter["after"].get<std::string>() &&
          !event.contains("recurrenceRules"))
        continue;
      ids.push_back(id);
    }
    std::size_t position = args.value("position", 0);
    std::size_t limit = args.value("limit", 200);
    Json page = Json::array();
    for (std::size_t i = position; i < ids.size() && page.size() < limit; ++i) page.push_back(ids[i]);
    long query_state = state_;
    if (shift_query_page_ && ++query_pages_ > *shift_query_page_) ++query_state;
    Json result{{"queryState", "q" + std::to_string(query_state)}, {"ids", page}, {"position", position}};
    if (args.value("calculateTotal", false)) result["total"] = ids.size();
    return result;
  }

  Json set(const std::string& account, const Json& args) {
    Json result{{"oldState", "s" + std::to_string(state_)}};
    if (args.contains("create")) {
      for (const auto& [key, object] : args["create"].items()) {
        std::string id = "ev" + std::to_string(++next_id_);
        Json event = object;
        event["id"] = id;
        store(account, id, std::move(event));
        result["created"][key] = Json{{"id", id}};
      }
    }
    if (args.contains("update")) {
      for (const auto& [id, patch] : args["update"].items()) {
        auto it = events_[account].find(id);
        if (it == events_[account].end()) {
          result["notUpdated"][id] = Json{{"type", "notFound"}};
          continue;
        }
        Json event = it->second;
        for (const auto& [name, value] : patch.items()) {
          if (value.is_null()) {
            event.erase(name);
          } else {
            event[name] = value;
          }
        }
        store(account, id, std::move(event));
        result["updated"][id] = nullptr;
      }
    }
    if (args.contains("destroy")) {
      result["destroyed"] = Json::array();
      for (const auto& id_value : args["destroy"]) {
        std::string id = id_value.get<std::string>();
        if (!events_[account].erase(id)) {
          result["notDestroyed"][id] = Json{{"type", "notFound"}};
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
};

}  // namespace quillpost_jmap_test
