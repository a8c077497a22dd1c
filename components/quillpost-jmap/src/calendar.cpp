// The calendars of a JMAP account.

#include "calendar.hpp"

#include <algorithm>
#include <set>

#include "calendar_wire.hpp"
#include "protocol_errors.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_ical/dates.hpp"
#include "quillpost_ical/transfer_form.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_jmap::calendar {

namespace {

using quillpost_contracts::provider::AuthError;
using quillpost_contracts::support::EventChanges;
using quillpost_contracts::support::RemoteCalendar;
using quillpost_contracts::support::RemoteEvent;

using quillpost_jmap::errors::protocol;
ProviderError missing_field() { return protocol("JMAP result field is missing"); }

std::vector<std::string> calendar_capability() { return {std::string(transport::kCalendarsCapability)}; }

Task<Json> call(Context context, std::string account, std::string method, Json arguments) {
  co_return co_await transport::call_method(context.session, account, method, calendar_capability(),
                                            std::move(arguments));
}

std::optional<std::string> string_of(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool in_calendar(const Json& event, const std::string& calendar) {
  if (!event.is_object()) return false;
  auto ids = event.find("calendarIds");
  if (ids == event.end() || !ids->is_object()) return false;
  auto it = ids->find(calendar);
  return it != ids->end() && it->is_boolean() && it->get<bool>();
}

std::string range_bound(quillpost_contracts::DateTime instant) {
  return quillpost_ical::protocol::format_local(instant, "UTC", "%Y-%m-%dT%H:%M:%S");
}

std::expected<RemoteEvent, ProviderError> to_resource(const Context& context, const std::string& account,
                                                      Json event) {
  return calendar_wire::event_to_icalendar(context.account, context.session->primary_account_id, account,
                                           std::move(event));
}

}  // namespace

std::expected<void, ProviderError> validate_ref(const Context& context, const RemoteRef& ref) {
  if (ref.account_id != context.account)
    return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
  if (!calendar_wire::valid_remote_id(ref.remote_id))
    return std::unexpected(protocol("Invalid remote item ID"));
  return {};
}

std::expected<ResolvedId, ProviderError> resolve_ref(const Context& context, const RemoteRef& ref) {
  QP_CHECK(validate_ref(context, ref));
  if (ref.remote_id.starts_with("j1:")) return resolve_remote_id(*context.session, ref.remote_id);
  return ResolvedId{context.session->primary_account_id, ref.remote_id};
}

std::string remote_id_of(const Context& context, std::string_view account, std::string_view id) {
  if (account == context.session->primary_account_id) return std::string(id);
  return encode_remote_id(account, id);
}

// ---------------------------------------------------------------------------------------------------
// Token.

std::string encode_token(const Token& token) {
  // Members in the record's order, so the text is written by hand around JSON-escaped strings.
  auto quoted = [](const std::string& text) { return Json(text).dump(); };
  std::string out = "{\"version\":" + std::to_string(token.version);
  out += ",\"account\":" + quoted(token.account);
  out += ",\"calendar\":" + quoted(token.calendar);
  out += ",\"from\":" + quoted(quillpost_contracts::json::format_date_time(token.from));
  out += ",\"to\":" + quoted(quillpost_contracts::json::format_date_time(token.to));
  out += ",\"state\":" + quoted(token.state);
  out += ",\"ids\":" + Json(token.ids).dump() + "}";
  return out;
}

std::optional<Token> decode_token(std::string_view text) {
  bool repeated = false;
  std::set<std::string> seen;
  Json value = quillpost_contracts::json::parse_limited_or_discarded(
      text, [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth == 1 && event == Json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
          repeated = true;
        return true;
      });
  if (value.is_discarded() || repeated || !value.is_object()) return std::nullopt;
  for (const char* name : {"version", "account", "calendar", "from", "to", "state", "ids"})
    if (!value.contains(name)) return std::nullopt;
  if (!value["version"].is_number_unsigned() || value["version"].get<std::uint64_t>() > 255)
    return std::nullopt;
  Token token;
  token.version = value["version"].get<unsigned>();
  for (auto [name, field] : {std::pair{"account", &token.account}, std::pair{"calendar", &token.calendar},
                             std::pair{"state", &token.state}}) {
    if (!value[name].is_string()) return std::nullopt;
    *field = value[name].get<std::string>();
  }
  for (auto [name, field] : {std::pair{"from", &token.from}, std::pair{"to", &token.to}}) {
    if (!value[name].is_string()) return std::nullopt;
    auto parsed = quillpost_contracts::json::parse_date_time(value[name].get<std::string>());
    if (!parsed) return std::nullopt;
    *field = *parsed;
  }
  if (!value["ids"].is_array()) return std::nullopt;
  std::set<std::string> ids;
  for (const Json& id : value["ids"]) {
    if (!id.is_string() || !ids.insert(id.get<std::string>()).second) return std::nullopt;
  }
  token.ids.assign(ids.begin(), ids.end());
  return token;
}

// ---------------------------------------------------------------------------------------------------
// Catalogue.

Task<std::vector<RemoteCalendar>> list_calendars(Context context) {
  const auto& session = *context.session;
  std::vector<RemoteCalendar> out;
  std::set<std::string> listed;
  for (const auto& account : session.accounts) {
    if (!account.calendars) continue;
    QP_CO_LET(auto result, call(context, account.id, "Calendar/get", Json::object()));
    if (!result.is_object() || !result.contains("list") || !result["list"].is_array())
      co_return std::unexpected(protocol("Calendar catalog is missing"));
    const bool personal = account.personal || account.id == session.primary_account_id;
    for (const Json& entry : result["list"]) {
      if (!entry.is_object()) continue;
      auto rights = entry.find("myRights");
      if (rights == entry.end() || !rights->is_object()) continue;
      if (rights->value("mayReadItems", Json()) != Json(true)) continue;
      auto id = string_of(entry, "id");
      if (!id) co_return std::unexpected(missing_field());
      RemoteCalendar calendar;
      calendar.remote = RemoteRef{context.account, remote_id_of(context, account.id, *id), std::nullopt};
      QP_CO_CHECK(validate_ref(context, calendar.remote));
      if (!listed.insert(calendar.remote.remote_id).second)
        co_return std::unexpected(protocol("Duplicate calendar ID"));
      auto name = string_of(entry, "name");
      if (!name) co_return std::unexpected(missing_field());
      calendar.name = personal ? *name : account.name + " \u00b7 " + *name;
      calendar.colour = string_of(entry, "color").value_or(std::string(kDefaultColour));
      calendar.is_default = personal && entry.value("isDefault", Json()) == Json(true);
      calendar.can_write =
          !session.read_only && !account.read_only && rights->value("mayWriteAll", Json()) == Json(true);
      if (!personal) calendar.owner = account.name;
      calendar.is_shared = !personal;
      if (out.size() >= kMaxCalendars)
        co_return std::unexpected(protocol("Calendar catalog exceeds 1000 calendars"));
      out.push_back(std::move(calendar));
    }
  }
  co_return out;
}

// ---------------------------------------------------------------------------------------------------
// Batched reads.

Task<Chunk> get_event_chunk(Context context, std::string account, std::vector<std::string> ids) {
  const std::set<std::string> asked(ids.begin(), ids.end());
  Json first_arguments = Json::object();
  first_arguments["ids"] = ids;
  QP_CO_LET(auto first, call(context, account, "CalendarEvent/get", std::move(first_arguments)));
  auto state = string_of(first, "state");
  if (!state) co_return std::unexpected(missing_field());
  if (!first.contains("list") || !first["list"].is_array())
    co_return std::unexpected(protocol("Calendar events are missing"));
  Chunk chunk;
  std::set<std::string> properties;
  properties.insert(std::string("iCalendar"));
  std::set<std::string> first_ids;
  for (const Json& element : first["list"]) {
    auto id = string_of(element, "id");
    if (!id) co_return std::unexpected(missing_field());
    if (!asked.contains(*id) || !first_ids.insert(*id).second)
      co_return std::unexpected(protocol("Calendar response contains an unexpected event"));
    for (const auto& [name, value] : element.items()) properties.insert(name);
    try {
      chunk.plain_revisions[*id] = calendar_wire::plain_revision(element);
    } catch (const Json::exception&) {
      co_return std::unexpected(protocol("Invalid calendar event"));
    }
  }
  if (first_ids.empty()) {
    chunk.result = std::move(first);
    co_return chunk;
  }
  Json arguments{{"ids", ids},
                 {"properties", std::vector<std::string>(properties.begin(), properties.end())}};
  QP_CO_LET(auto second, call(context, account, "CalendarEvent/get", std::move(arguments)));
  auto second_state = string_of(second, "state");
  if (!second_state) co_return std::unexpected(missing_field());
  if (*second_state != *state) co_return std::unexpected(ProviderError::conflict());
  if (!second.contains("list") || !second["list"].is_array())
    co_return std::unexpected(protocol("Calendar events are missing"));
  std::set<std::string> second_ids;
  for (const Json& element : second["list"]) {
    auto id = string_of(element, "id");
    if (!id) co_return std::unexpected(missing_field());
    if (!first_ids.contains(*id) || !second_ids.insert(*id).second)
      co_return std::unexpected(ProviderError::conflict());
  }
  if (second_ids.size() != first_ids.size()) co_return std::unexpected(ProviderError::conflict());
  chunk.result = std::move(second);
  co_return chunk;
}

Task<std::vector<Json>> get_events(Context context, std::string account, std::vector<std::string> ids) {
  std::vector<Json> out;
  // A repeated id would leave its chunk one event short; each id is read once.
  std::vector<std::string> unique;
  std::set<std::string> seen_all;
  for (auto& id : ids)
    if (seen_all.insert(id).second) unique.push_back(std::move(id));
  if (unique.empty()) co_return out;
  const std::size_t k =
      std::max<std::size_t>(1, std::min<std::uint64_t>(context.session->max_objects_in_get, 50));
  std::uint64_t total = 0;
  for (std::size_t at = 0; at < unique.size(); at += k) {
    std::vector<std::string> slice(
        unique.begin() + static_cast<std::ptrdiff_t>(at),
        unique.begin() + static_cast<std::ptrdiff_t>(std::min(at + k, unique.size())));
    const std::set<std::string> asked(slice.begin(), slice.end());
    QP_CO_LET(auto chunk, get_event_chunk(context, account, slice));
    Json& result = chunk.result;
    if (!result.contains("list") || !result["list"].is_array())
      co_return std::unexpected(protocol("Calendar events are missing"));
    std::set<std::string> seen;
    for (Json& element : result["list"]) {
      auto id = string_of(element, "id");
      if (!id) co_return std::unexpected(missing_field());
      if (!asked.contains(*id) || !seen.insert(*id).second)
        co_return std::unexpected(protocol("Calendar response contains an unexpected event"));
      try {
        total += element.dump().size();
      } catch (const Json::exception&) {
        co_return std::unexpected(protocol("Invalid calendar event"));
      }
      if (total > kMaxBatchBytes) co_return std::unexpected(protocol("Calendar batch exceeds 64 MiB"));
      out.push_back(std::move(element));
    }
    if (seen.size() != slice.size()) co_return std::unexpected(ProviderError::conflict());
  }
  co_return out;
}

// ---------------------------------------------------------------------------------------------------
// Synchronisation.

namespace {

Task<std::string> probe_state(Context context, std::string account) {
  Json arguments = Json::object();
  arguments["ids"] = Json::array();
  arguments["properties"] = Json::array();
  arguments["properties"].push_back("id");
  QP_CO_LET(auto result, call(context, account, "CalendarEvent/get", std::move(arguments)));
  auto state = string_of(result, "state");
  if (!state) co_return std::unexpected(missing_field());
  co_return *state;
}

}  // namespace

Task<EventChanges> sync_events(Context context, RemoteRef calendar, std::optional<std::string> token_text,
                               quillpost_contracts::support::DateRange range) {
  QP_CO_CHECK(validate_ref(context, calendar));
  if (!(range.from < range.to)) co_return std::unexpected(protocol("Calendar date range is empty"));
  auto resolved = QP_CO_TRY(resolve_ref(context, calendar));
  const std::string& account = resolved.account_id;
  const std::string& calendar_id = resolved.object_id;
  std::optional<Token> previous;
  std::set<std::string> known;
  if (token_text) {
    if (token_text->size() > kMaxTokenBytes) co_return std::unexpected(ProviderError::conflict());
    previous = decode_token(*token_text);
    if (!previous || previous->version != 2 || previous->account != context.session->primary_account_id ||
        previous->calendar != calendar.remote_id || previous->from != range.from ||
        previous->to != range.to || previous->ids.size() > kMaxRangeIds)
      co_return std::unexpected(ProviderError::conflict());
    known.insert(previous->ids.begin(), previous->ids.end());
  }
  QP_CO_LET(auto start_state, probe_state(context, account));
  if (previous && previous->state == start_state) {
    EventChanges unchanged;
    unchanged.checkpoint = *token_text;
    co_return unchanged;
  }
  std::set<std::string> changed;
  if (previous) {
    std::string since = previous->state;
    for (std::size_t page = 0;; ++page) {
      Json arguments = Json::object();
      arguments["sinceState"] = since;
      arguments["maxChanges"] = 200;
      QP_CO_LET(auto result, call(context, account, "CalendarEvent/changes", std::move(arguments)));
      for (const char* list : {"updated", "created"}) {
        auto ids = QP_CO_TRY(read_id_list(result, list));
        changed.insert(ids.begin(), ids.end());
      }
      auto new_state = string_of(result, "newState");
      if (!new_state) co_return std::unexpected(missing_field());
      auto more = result.find("hasMoreChanges");
      if (more == result.end() || !more->is_boolean())
        co_return std::unexpected(protocol("Calendar changes page marker missing"));
      if (changed.size() > kMaxRangeIds) co_return std::unexpected(ProviderError::conflict());
      if (more->get<bool>()) {
        if (*new_state == since || page + 1 >= kMaxChangePages)
          co_return std::unexpected(ProviderError::conflict());
        since = *new_state;
        continue;
      }
      if (*new_state != start_state) co_return std::unexpected(ProviderError::conflict());
      break;
    }
  }
  std::set<std::string> in_range;
  std::optional<std::string> query_state;
  for (;;) {
    Json arguments{{"filter", Json{{"inCalendars", Json::array({calendar_id})},
                                   {"after", range_bound(range.from)},
                                   {"before", range_bound(range.to)}}},
                   {"timeZone", "Etc/UTC"},
                   {"expandRecurrences", false},
                   {"position", in_range.size()},
                   {"limit", 200},
                   {"calculateTotal", true}};
    QP_CO_LET(auto result, call(context, account, "CalendarEvent/query", std::move(arguments)));
    auto page_state = string_of(result, "queryState");
    if (!page_state) co_return std::unexpected(missing_field());
    if (query_state && *query_state != *page_state) co_return std::unexpected(ProviderError::conflict());
    query_state = *page_state;
    auto total_it = result.find("total");
    if (total_it == result.end() || !total_it->is_number_unsigned())
      co_return std::unexpected(protocol("Calendar query total missing"));
    const std::uint64_t total = total_it->get<std::uint64_t>();
    if (total > kMaxRangeIds) co_return std::unexpected(protocol("Calendar range exceeds 10000 resources"));
    auto ids = QP_CO_TRY(read_id_list(result, "ids"));
    const std::size_t before = in_range.size();
    for (auto& id : ids)
      if (!in_range.insert(id).second)
        co_return std::unexpected(protocol("Calendar query repeated an event"));
    if (in_range.size() > total || in_range.size() > kMaxRangeIds)
      co_return std::unexpected(protocol("Calendar query exceeded its declared total"));
    if (in_range.size() >= total) break;
    if (in_range.size() == before) co_return std::unexpected(protocol("Calendar query made no progress"));
  }
  std::vector<std::string> fetch;
  for (const auto& id : in_range)
    if (!previous || !known.contains(id) || changed.contains(id)) fetch.push_back(id);
  QP_CO_LET(auto events, get_events(context, account, std::move(fetch)));
  EventChanges changes;
  std::vector<std::string> tasks;
  for (Json& object : events) {
    if (!in_calendar(object, calendar_id)) co_return std::unexpected(ProviderError::conflict());
    auto id = string_of(object, "id");
    if (!id) co_return std::unexpected(missing_field());
    if (string_of(object, "@type") == "Task") {
      if (known.contains(*id)) tasks.push_back(*id);
      continue;
    }
    auto resource = QP_CO_TRY(to_resource(context, account, std::move(object)));
    (known.contains(*id) ? changes.updated : changes.created).push_back(std::move(resource));
  }
  QP_CO_LET(auto end_state, probe_state(context, account));
  if (end_state != start_state) co_return std::unexpected(ProviderError::conflict());
  for (const auto& id : known)
    if (!in_range.contains(id)) changes.removed.push_back(remote_id_of(context, account, id));
  for (const auto& id : tasks) changes.removed.push_back(remote_id_of(context, account, id));
  Token next{2,
             context.session->primary_account_id,
             calendar.remote_id,
             range.from,
             range.to,
             start_state,
             std::vector<std::string>(in_range.begin(), in_range.end())};
  try {
    changes.checkpoint = encode_token(next);
  } catch (const Json::exception&) {
    co_return std::unexpected(protocol("Cannot encode calendar checkpoint"));
  }
  co_return changes;
}

// ---------------------------------------------------------------------------------------------------
// Reads and writes.

Task<std::vector<std::string>> query_event_by_uid(Context context, RemoteRef calendar, std::string uid) {
  auto resolved = QP_CO_TRY(resolve_ref(context, calendar));
  Json arguments{{"filter", Json{{"inCalendars", Json::array({resolved.object_id})}, {"uid", uid}}},
                 {"expandRecurrences", false},
                 {"limit", 2}};
  QP_CO_LET(auto result, call(context, resolved.account_id, "CalendarEvent/query", std::move(arguments)));
  auto ids = QP_CO_TRY(read_id_list(result, "ids"));
  if (ids.size() > 1) co_return std::unexpected(ProviderError::conflict());
  co_return std::move(ids);
}

Task<CurrentEvent> read_current_event(Context context, RemoteRef event, bool plain_revision_counts) {
  auto resolved = QP_CO_TRY(resolve_ref(context, event));
  std::vector<std::string> one(1, resolved.object_id);
  QP_CO_LET(auto chunk, get_event_chunk(context, resolved.account_id, std::move(one)));
  Json& result = chunk.result;
  if (!result.contains("list") || !result["list"].is_array() || result["list"].size() != 1)
    co_return std::unexpected(ProviderError::not_found());
  Json& element = result["list"][0];
  auto id = string_of(element, "id");
  if (!id) co_return std::unexpected(missing_field());
  if (*id != resolved.object_id) co_return std::unexpected(protocol("Unexpected calendar event"));
  auto resource = QP_CO_TRY(to_resource(context, resolved.account_id, element));
  if (event.remote_rev) {
    bool same = *event.remote_rev == resource.remote.remote_rev;
    if (!same && plain_revision_counts) same = *event.remote_rev == chunk.plain_revisions[*id];
    if (!same) co_return std::unexpected(ProviderError::conflict());
  }
  auto state = QP_CO_TRY(required_result_field(result, "state"));
  co_return CurrentEvent{std::move(element), std::move(state)};
}

namespace {

// The reference of the event `id` as the server holds it now.
Task<RemoteRef> read_back(Context context, std::string account, std::string id) {
  std::vector<std::string> one(1, id);
  QP_CO_LET(auto events, get_events(context, account, std::move(one)));
  if (events.size() != 1) co_return std::unexpected(ProviderError::conflict());
  auto resource = QP_CO_TRY(to_resource(context, account, std::move(events.front())));
  co_return std::move(resource.remote);
}

// Members a calendar server keeps up itself on every write it takes: "updated" is its own time, "sequence"
// moves on with each change of substance, and "created" is filled in when the event gives none.
bool kept_by_server(const std::string& name, const Json& event) {
  return name == "updated" || name == "sequence" || (name == "created" && !event.contains("created"));
}

// The server copy already holds the event: equal once the server-set members are stripped and the members
// the server keeps itself are left out on both sides. A write the server took therefore still matches the
// content that was sent, though the server filled in its own times and counter.
bool holds_content(const Json& server_copy, const Json& event) {
  Json copy = calendar_wire::strip_server_properties(server_copy);
  Json wanted = event;
  if (!copy.is_object() || !wanted.is_object()) return copy == wanted;
  for (const char* name : {"updated", "sequence", "created"}) {
    if (kept_by_server(name, event)) copy.erase(name);
    if (kept_by_server(name, event)) wanted.erase(name);
  }
  return copy == wanted;
}

std::optional<ProviderError> set_error(const Json& result, const char* member, const std::string& key) {
  auto it = result.find(member);
  if (it == result.end() || !it->is_object() || !it->contains(key)) return std::nullopt;
  return transport::map_method_error((*it)[key]);
}

}  // namespace

Task<RemoteRef> write_event(Context context, RemoteRef calendar, std::string ical,
                            std::optional<RemoteRef> existing, bool send_scheduling) {
  auto target = QP_CO_TRY(resolve_ref(context, calendar));
  const std::string account = target.account_id;
  const std::string calendar_id = target.object_id;
  std::optional<ResolvedId> current_id;
  if (existing) {
    auto resolved = QP_CO_TRY(resolve_ref(context, *existing));
    if (resolved.account_id != account) co_return std::unexpected(ProviderError::conflict());
    current_id = std::move(resolved);
  }
  auto event = QP_CO_TRY(calendar_wire::resource_to_jscalendar(ical));
  const std::string uid = event["uid"].get<std::string>();
  Json result;
  std::string key;
  if (existing) {
    if (!existing->remote_rev) co_return std::unexpected(ProviderError::conflict());
    auto read = co_await read_current_event(context, *existing, false);
    if (!read && read.error() == ProviderError::conflict()) {
      // Changed since the caller's revision: done already when the server holds this very content.
      RemoteRef plain = *existing;
      plain.remote_rev.reset();
      QP_CO_LET(auto copy, read_current_event(context, plain, false));
      if (!in_calendar(copy.event, calendar_id) || !holds_content(copy.event, event))
        co_return std::unexpected(ProviderError::conflict());
      auto resource = QP_CO_TRY(to_resource(context, account, std::move(copy.event)));
      co_return std::move(resource.remote);
    }
    auto current = QP_CO_TRY(std::move(read));
    if (!in_calendar(current.event, calendar_id) || string_of(current.event, "uid") != uid)
      co_return std::unexpected(ProviderError::conflict());
    auto stripped =
        QP_CO_TRY(calendar_wire::require_event_object(calendar_wire::strip_server_properties(current.event)));
    // The whole event is replaced, but for what the server keeps up itself.
    Json patch = event;
    for (const auto& [name, value] : stripped.items())
      if (!patch.contains(name) && !kept_by_server(name, event)) patch[name] = nullptr;
    key = current_id->object_id;
    Json arguments{{"update", Json{{key, std::move(patch)}}},
                   {"sendSchedulingMessages", send_scheduling},
                   {"ifInState", current.state}};
    QP_CO_LET(auto answer, call(context, account, "CalendarEvent/set", std::move(arguments)));
    if (auto refused = set_error(answer, "notUpdated", key)) co_return std::unexpected(std::move(*refused));
    auto updated = answer.find("updated");
    if (updated == answer.end() || !updated->is_object() || !updated->contains(key))
      co_return std::unexpected(protocol("Calendar update was not acknowledged"));
  } else {
    QP_CO_LET(auto hits, query_event_by_uid(context, calendar, uid));
    if (hits.size() == 1) {
      // Already written (an earlier answer may have been lost): the same content answers its reference.
      QP_CO_LET(auto events, get_events(context, account, hits));
      if (events.size() != 1 || !holds_content(events.front(), event))
        co_return std::unexpected(ProviderError::conflict());
      auto resource = QP_CO_TRY(to_resource(context, account, std::move(events.front())));
      co_return std::move(resource.remote);
    }
    Json created = event;
    created["calendarIds"] = Json{{calendar_id, true}};
    Json arguments{{"create", Json{{"quillpost", std::move(created)}}},
                   {"sendSchedulingMessages", send_scheduling}};
    QP_CO_LET(auto answer, call(context, account, "CalendarEvent/set", std::move(arguments)));
    if (auto refused = set_error(answer, "notCreated", "quillpost"))
      co_return std::unexpected(std::move(*refused));
    auto created_it = answer.find("created");
    std::optional<std::string> id;
    if (created_it != answer.end() && created_it->is_object() && created_it->contains("quillpost"))
      id = string_of((*created_it)["quillpost"], "id");
    if (!id) co_return std::unexpected(missing_field());
    key = *id;
  }
  co_return co_await read_back(context, account, key);
}

Task<void> delete_event(Context context, RemoteRef event, bool send_scheduling) {
  auto resolved = QP_CO_TRY(resolve_ref(context, event));
  auto read = co_await read_current_event(context, event, false);
  if (!read && read.error() == ProviderError::not_found()) co_return std::expected<void, ProviderError>();
  auto current = QP_CO_TRY(std::move(read));
  if (!event.remote_rev) co_return std::unexpected(ProviderError::conflict());
  const std::string& id = resolved.object_id;
  Json arguments{{"destroy", Json::array({id})},
                 {"sendSchedulingMessages", send_scheduling},
                 {"ifInState", current.state}};
  QP_CO_LET(auto answer, call(context, resolved.account_id, "CalendarEvent/set", std::move(arguments)));
  if (auto refused = set_error(answer, "notDestroyed", id)) co_return std::unexpected(std::move(*refused));
  auto destroyed = QP_CO_TRY(read_id_list(answer, "destroyed"));
  if (std::find(destroyed.begin(), destroyed.end(), id) == destroyed.end())
    co_return std::unexpected(protocol("Calendar deletion was not acknowledged"));
  co_return std::expected<void, ProviderError>();
}

Task<std::string> fetch_event(Context context, RemoteRef event) {
  QP_CO_LET(auto current, read_current_event(context, event, true));
  auto resolved = QP_CO_TRY(resolve_ref(context, event));
  auto resource = QP_CO_TRY(to_resource(context, resolved.account_id, std::move(current.event)));
  co_return std::move(resource.ical);
}

Task<RemoteRef> import_event(Context context, RemoteRef calendar, std::string ical, std::string uid) {
  QP_CO_CHECK(validate_ref(context, calendar));
  auto event = QP_CO_TRY(calendar_wire::resource_to_jscalendar(ical));
  if (string_of(event, "uid") != uid)
    co_return std::unexpected(protocol("Calendar import UID does not match its resource"));
  QP_CO_LET(auto hits, query_event_by_uid(context, calendar, uid));
  auto target = QP_CO_TRY(resolve_ref(context, calendar));
  if (hits.size() == 1) {
    // Whatever the calendar holds under the UID is the imported event.
    QP_CO_LET(auto events, get_events(context, target.account_id, hits));
    if (events.size() != 1 || string_of(events.front(), "uid") != uid ||
        !in_calendar(events.front(), target.object_id))
      co_return std::unexpected(protocol("Calendar UID query returned an unrelated event"));
    auto resource = QP_CO_TRY(to_resource(context, target.account_id, std::move(events.front())));
    co_return std::move(resource.remote);
  }
  co_return co_await write_event(context, calendar, std::move(ical), std::nullopt, false);
}

Task<std::optional<RemoteRef>> import_transfer_event(Context context, RemoteRef calendar,
                                                     quillpost_contracts::support::EventTransfer transfer) {
  const RemoteRef& receipt = transfer.receipt;
  QP_CO_CHECK(validate_ref(context, calendar));
  QP_CO_CHECK(validate_ref(context, receipt));
  if (!receipt.remote_rev || !receipt.remote_rev->starts_with(calendar_wire::kRevisionPrefix))
    co_return std::unexpected(ProviderError::conflict());
  auto event = QP_CO_TRY(calendar_wire::resource_to_jscalendar(transfer.ical));
  auto target = QP_CO_TRY(resolve_ref(context, calendar));
  const Json uid = event.value("uid", Json());
  auto current = co_await read_current_event(context, receipt, false);
  if (current) {
    if (!in_calendar(current->event, target.object_id) || current->event.value("uid", Json()) != uid)
      co_return std::unexpected(ProviderError::conflict());
    QP_CO_LET(auto written, write_event(context, calendar, std::move(transfer.ical), receipt, false));
    co_return std::optional<RemoteRef>(std::move(written));
  }
  if (current.error() != ProviderError::conflict()) co_return std::unexpected(std::move(current.error()));
  // Changed since the receipt: accepted when it still holds what is being brought over.
  RemoteRef plain = receipt;
  plain.remote_rev.reset();
  QP_CO_LET(auto copy, read_current_event(context, plain, false));
  if (!in_calendar(copy.event, target.object_id) || copy.event.value("uid", Json()) != uid)
    co_return std::unexpected(ProviderError::conflict());
  auto resource = QP_CO_TRY(to_resource(context, target.account_id, std::move(copy.event)));
  auto same = quillpost_ical::transfer::event_transfer_form_of_calendar(transfer.ical, resource.ical);
  if (!same || !*same) co_return std::unexpected(ProviderError::conflict());
  co_return std::optional<RemoteRef>(std::move(resource.remote));
}

}  // namespace quillpost_jmap::calendar
