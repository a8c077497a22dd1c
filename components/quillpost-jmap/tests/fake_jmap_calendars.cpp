// The fake JMAP server's calendar half: the bodies of its longer handlers, compiled once.

#include "fake_jmap_calendars.hpp"

namespace quillpost_jmap_test {

// Answers a JMAP call by handing its arguments to the private handler for that method, all of them
// working on the same events, change log and state counter. An empty result means either a
// refusal, with error_type filled in by the handler, or a method not listed here, with error_type
// left as the caller passed it. The writes in set() move state_ and append to log_, which
// changes() later replays, while get() and query() read the stored events and report the state
// they were read at.
std::optional<FakeCalendars::Json> FakeCalendars::handle(const std::string& method, const Json& args,
                                                         std::string& error_type) {
  // The lock is held for the whole call and mutex_ is not recursive, so the handlers below must
  // use the private helpers and members directly. Calling a public method such as state() or
  // put_event() from one of them would lock the mutex a second time on the same thread.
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
    // set() reports refusals object by object inside its result, so unlike the other handlers it
    // needs no error_type.
    result = set(account, args);
  }
  return result;
}

// Checks the separators at their fixed positions first, then reads the digit groups between them.
// Only the first 19 characters are looked at. 1970-01-02T00:01:05 gives 86400 + 60 + 5 = 86465.
std::optional<long long> FakeCalendars::local_seconds(std::string_view text) {
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year{*year},
                                   std::chrono::month{static_cast<unsigned>(*month)},
                                   std::chrono::day{static_cast<unsigned>(*day)}};
  // date.ok() refuses days the month does not have, such as 30 February. A second of 60 is let
  // through and rolls over in the sum: 23:59:60 counts as 00:00:00 of the next day.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return std::chrono::sys_days{date}.time_since_epoch().count() * 86400LL + *hour * 3600LL + *minute * 60LL +
         *second;
}

// The inverse of local_seconds(), without a zone suffix; requested() adds the "Z" itself.
std::string FakeCalendars::local_text(long long seconds) {
  long long days = seconds / 86400, rest = seconds % 86400;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing a
  // day repairs it: -1 gives day 0 and rest -1, which becomes day -1 and rest 86399, that is
  // 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  return std::to_string(static_cast<int>(date.year())) + "-" + two(static_cast<unsigned>(date.month())) +
         "-" + two(static_cast<unsigned>(date.day())) + "T" + two(rest / 3600) + ":" + two(rest / 60 % 60) +
         ":" + two(rest % 60);
}

// Reads the text once from left to right: digits gather in number until a unit letter multiplies
// them into total. P1DT2H gives 86400 + 7200 = 93600.
std::optional<long long> FakeCalendars::duration_seconds(std::string_view text) {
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
    // A "T" straight after digits is refused, because those digits would be left without a unit;
    // so is a second "T".
    if (c == 'T') {
      if (time || have_number) return std::nullopt;
      time = true;
      continue;
    }
    // The digits of the fraction are skipped, and number keeps the whole seconds for the "S" that
    // has to follow. PT1.5S therefore gives 1.
    if (c == '.' && time && have_number) {
      while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
      if (i + 1 >= text.size() || text[i + 1] != 'S') return std::nullopt;
      continue;
    }
    // The same letter depends on the side of the "T" it stands on: "M" counts as minutes after it
    // and matches nothing before it, so a duration in months such as P1M is refused.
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
  // Refuses digits with no unit after them, as in P5, and a text that names no amount at all, as
  // in PT.
  if (have_number || !any) return std::nullopt;
  return total;
}

std::optional<std::pair<long long, long long>> FakeCalendars::span(const Json& event) {
  auto start = event.find("start");
  if (start == event.end() || !start->is_string()) return std::nullopt;
  auto from = local_seconds(start->get<std::string>());
  if (!from) return std::nullopt;
  // An event without a duration string has no length: its end equals its start. A duration string
  // that cannot be read refuses the whole span instead of counting as zero.
  long long length = 0;
  if (auto d = event.find("duration"); d != event.end() && d->is_string()) {
    auto parsed = duration_seconds(d->get<std::string>());
    if (!parsed) return std::nullopt;
    length = *parsed;
  }
  return std::pair{*from, *from + length};
}

// The order of the checks matters. "id" and the UTC times are answered without looking at stored
// members of those names, then a stored member wins, and only after that do the defaults for
// "isDraft" and "isOrigin" apply. With no result, get() leaves the member out of its answer.
std::optional<FakeCalendars::Json> FakeCalendars::requested(const std::string& id, const Json& stored,
                                                            const std::string& name) {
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

std::optional<FakeCalendars::Json> FakeCalendars::calendar_get(const std::string& account, const Json& args,
                                                               std::string& error_type) {
  // The copy lets the branch for null ids move the whole list out without emptying the catalogue,
  // and the contains() check keeps a read from adding an entry for an unknown account.
  Json all = catalogue_.contains(account) ? catalogue_[account] : Json::array();
  Json list = Json::array(), not_found = Json::array();
  const Json ids = args.value("ids", Json());
  if (ids.is_null()) {
    list = std::move(all);
  } else if (ids.is_array()) {
    // The answer follows the order of the request, and an id asked for twice is listed twice.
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
  // The calendar state is a constant: adding a calendar does not change it, and it is unrelated to
  // state_.
  return Json{{"state", "cal1"}, {"list", std::move(list)}, {"notFound", std::move(not_found)}};
}

std::optional<FakeCalendars::Json> FakeCalendars::get(const std::string& account, const Json& args,
                                                      std::string& error_type) {
  Json list = Json::array(), not_found = Json::array();
  auto& events = events_[account];
  // A local copy, so that the shift below alters the state in this one answer and leaves the
  // server's real state alone.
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
  // The one-time test hooks apply to a read that has both a property list and a non-empty "ids". A
  // read refused above returns before this point and so does not use them up. contains() has to
  // come first, since operator[] on a const object requires the key to exist.
  bool full = properties.is_array() && args.contains("ids") && !args["ids"].empty();
  if (full && shift_full_read_) {
    shift_full_read_ = false;
    ++state;
  }
  std::vector<std::string> ids;
  if (args.contains("ids") && args["ids"].is_array()) {
    for (const auto& id : args["ids"]) ids.push_back(id.get<std::string>());
  } else {
    // Without an array of ids, every event of the account is read, in the order of the map's
    // string keys.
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
  // Extra objects are moved into one answer, then the list is cleared so that the next full read
  // does not repeat them.
  if (full) extra_full_read_.clear();
  return Json{{"state", "s" + std::to_string(state)}, {"list", list}, {"notFound", not_found}};
}

// Replays log_ after "sinceState" for this account and sorts each event once into created, updated
// or destroyed, judged by how it stands now and not by what each entry did. An event both created
// and destroyed since then is thus listed as destroyed.
std::optional<FakeCalendars::Json> FakeCalendars::changes(const std::string& account, const Json& args,
                                                          std::string& error_type) {
  // RFC 8620 section 5.2: "maxChanges" is a positive integer when given.
  if (args.contains("maxChanges") && !args["maxChanges"].is_null() &&
      (!args["maxChanges"].is_number_unsigned() || args["maxChanges"].get<std::uint64_t>() == 0)) {
    error_type = "invalidArguments";
    return std::nullopt;
  }
  std::string since = args.value("sinceState", "");
  // Set ahead of the checks so that both early returns below carry it. It stays set when the call
  // succeeds, so success shows in the returned value, not in error_type.
  error_type = "cannotCalculateChanges";
  if (since.size() < 2 || since[0] != 's') return std::nullopt;
  long from = std::stol(since.substr(1));
  // state_ itself is a valid starting point and gives empty lists. floor_ is valid too; only
  // states before it are refused.
  if (from < floor_ || from > state_) return std::nullopt;
  std::size_t max = args.value("maxChanges", 200);
  Json created = Json::array(), updated = Json::array(), destroyed = Json::array();
  std::set<std::string> seen;
  long reached = from;
  bool more = false;
  for (const auto& entry : log_) {
    if (entry.state <= from || entry.account != account) continue;
    // Pages are cut by distinct events, not log entries. With a limit of 1 and the log s2 A, s3 B,
    // s4 A read from s1, the page holds A and ends at s2; the next call, from s2, gives B and ends
    // at s3.
    if (seen.size() >= max) {
      more = true;
      break;
    }
    // Moved on before the duplicate check, so repeated entries for an event already listed count
    // as covered and the next page does not start with them.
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
  // The last page jumps to the current state, because state_ also moves for other accounts and
  // through bump_state(), neither of which leaves an entry for this account. Stopping at the last
  // matching entry would leave the client behind.
  if (!more) reached = state_;
  return Json{{"oldState", since},      {"newState", "s" + std::to_string(reached)},
              {"hasMoreChanges", more}, {"created", created},
              {"updated", updated},     {"destroyed", destroyed}};
}

std::optional<FakeCalendars::Json> FakeCalendars::query(const std::string& account, const Json& args,
                                                        std::string& error_type) {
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
        // Creates the set even when the array is empty. An empty "inCalendars" therefore matches
        // no event, while a filter without it matches events in whatever calendar.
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
  // The map's key order keeps pages consistent between calls. It is string order, so ev10 comes
  // before ev2.
  for (const auto& [id, event] : events_[account]) {
    if (in_calendars) {
      // value() returns a temporary here; binding it to a const reference keeps it alive for the
      // rest of the block.
      const Json& calendars = event.value("calendarIds", Json::object());
      bool in_one = false;
      for (const auto& calendar : *in_calendars)
        in_one = in_one || (calendars.is_object() && calendars.value(calendar, false) == true);
      if (!in_one) continue;
    }
    if (filter.is_object() && filter.contains("uid") && event.value("uid", Json()) != filter["uid"]) continue;
    if (after || before) {
      auto times = span(event);
      // An event whose times cannot be read drops out of a query with a range, though one without
      // a range still lists it.
      if (!times) continue;
      // Both bounds are strict. An event from 10:00 to 11:00 is left out by "before" 10:00 and by
      // "after" 11:00.
      if (before && !(times->first < *before)) continue;
      if (after && !(times->second > *after) && !event.contains("recurrenceRules")) continue;
    }
    ids.push_back(id);
  }
  std::size_t position = args.value("position", 0);
  std::size_t limit = args.value("limit", 200);
  Json page = Json::array();
  // A position at or past the end gives an empty page, not an error.
  for (std::size_t i = position; i < ids.size() && page.size() < limit; ++i) page.push_back(ids[i]);
  long query_state = state_;
  // Pages are counted only once the hook is set, since the right side is not evaluated before
  // that. With a value of 1 the first query answers the real state, and the second and later ones
  // answer a state one higher; state_ itself stays put.
  if (shift_query_page_ && ++query_pages_ > *shift_query_page_) ++query_state;
  Json result{{"queryState", "q" + std::to_string(query_state)},
              {"canCalculateChanges", false},
              {"ids", page},
              {"position", position}};
  // Counts all matches, not just those on this page.
  if (args.value("calculateTotal", false)) result["total"] = ids.size();
  return result;
}

// Splits the path at "/" and undoes the escapes, then walks to the parent of the last part and
// writes there. "locations/a~1b/name" becomes the parts locations, a/b and name. The object is
// changed in place, so set() passes a copy it can throw away.
bool FakeCalendars::apply_patch(Json& object, const std::string& path, const Json& value) {
  std::vector<std::string> parts;
  std::string part;
  // Runs one step past the end so that the last part, which has no slash after it, is stored as
  // well.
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
  // The parent has to be an object, so a path that leads into an array is refused.
  if (!target->is_object()) return false;
  // Null removes the member; removing one that is not there still counts as success.
  if (value.is_null()) {
    target->erase(parts.back());
  } else {
    (*target)[parts.back()] = value;
  }
  return true;
}

// Works through creations, then updates, then destructions, so a later step sees what the earlier
// ones stored. Each object succeeds or fails on its own, and the members for failures, such as
// "notCreated", appear only when there is something to put in them.
FakeCalendars::Json FakeCalendars::set(const std::string& account, const Json& args) {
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
      // Numbered after all the checks, so a refused creation uses up no id.
      std::string id = "ev" + std::to_string(++next_id_);
      Json event = object;
      event["id"] = id;
      // The answer carries the id, "isOrigin" and whatever the server filled in or replaced;
      // members stored as the client sent them are not repeated.
      Json answer{{"id", id}, {"isOrigin", true}};
      // Set by the server when the client leaves them out; "updated" always (the server is the origin).
      if (!event.contains("@type")) event["@type"] = answer["@type"] = "Event";
      if (!event.contains("uid")) event["uid"] = answer["uid"] = "uid-" + id;
      if (!event.contains("created")) event["created"] = answer["created"] = server_time_;
      if (event.value("updated", Json()) != Json(server_time_))
        event["updated"] = answer["updated"] = server_time_;
      // Answered but not stored: default_view() and requested() supply the same false when the
      // event is read.
      if (!event.contains("isDraft")) answer["isDraft"] = false;
      // Stored at once, so a later creation in the same call with the same "uid" and
      // "recurrenceId" is already refused.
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
      // The patch is applied to a copy, so a refusal halfway through leaves the stored event
      // untouched.
      Json event = it->second;
      std::vector<std::string> refused;
      bool patched = true;
      for (const auto& [path, value] : patch.items()) {
        const std::string top = path.substr(0, path.find('/'));
        if (client_may_not_set(top)) {
          refused.push_back(top);
          continue;
        }
        // After the first path that fails nothing more is applied, but the loop goes on so that
        // refused members are still collected.
        patched = patched && apply_patch(event, path, value);
      }
      // "calendarIds" is checked on the patched event, because single paths can empty it: removing
      // "calendarIds/c1" from an event that is only in c1 is refused here. Refused members take
      // precedence over a path that failed.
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
      // Both versions are walked, since a removed member appears only in the old one and an added
      // member only in the new one.
      for (const Json* side : {&it->second, &event})
        for (const auto& [name, value] : side->items())
          if (counts_for_sequence(name) && it->second.value(name, Json()) != event.value(name, Json()))
            content_changed = true;
      Json changed_by_server = Json::object();
      // The origin moves "sequence" on with a change of substance unless the patch sets a higher one.
      const Json old_value = it->second.value("sequence", Json(0));
      const long long old_sequence = old_value.is_number_integer() ? old_value.get<long long>() : 0;
      const Json given = patch.value("sequence", Json());
      // With an old sequence of 2, a patch that sets 5 keeps 5, while one that sets 2 or none gets
      // 3. A change to exempt members alone, such as "calendarIds", does not raise it.
      if (content_changed && !(given.is_number_integer() && given.get<long long>() > old_sequence))
        event["sequence"] = changed_by_server["sequence"] = old_sequence + 1;
      // Written after the patch, so it replaces an "updated" value the patch may have set.
      event["updated"] = changed_by_server["updated"] = server_time_;
      store(account, id, std::move(event));
      result["updated"][id] = std::move(changed_by_server);
    }
  }
  if (args.contains("destroy")) {
    result["destroyed"] = Json::array();
    for (const auto& id_value : args["destroy"]) {
      std::string id = id_value.get<std::string>();
      // An id listed twice is destroyed the first time and reported as notFound the second.
      if (!events_[account].erase(id)) {
        result["notDestroyed"][id] = set_error("notFound");
        continue;
      }
      // The log entry outlives the event; it is what lets changes() report the id as destroyed.
      touch(account, id);
      result["destroyed"].push_back(id);
    }
  }
  // Each stored or destroyed event moved the state by one, so a call in which everything was
  // refused answers the same old and new state.
  result["newState"] = "s" + std::to_string(state_);
  return result;
}

}  // namespace quillpost_jmap_test
