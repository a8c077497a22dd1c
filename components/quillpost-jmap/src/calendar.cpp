// The calendars of a JMAP account.

#include "calendar.hpp"

#include <algorithm>
#include <set>

#include "calendar_support.hpp"
#include "calendar_wire.hpp"
#include "protocol_errors.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_ical/dates.hpp"
#include "quillpost_ical/transfer_form.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_jmap::calendar {

using namespace support;

namespace {

// The text carries no zone or offset, so it has meaning only next to the query's "timeZone" of
// "Etc/UTC": midnight UTC on 1 March 2024 becomes "2024-03-01T00:00:00". Change the two together.
std::string range_bound(quillpost_contracts::DateTime instant) {
  return quillpost_ical::protocol::format_local(instant, "UTC", "%Y-%m-%dT%H:%M:%S");
}

}  // namespace

std::expected<void, ProviderError> validate_ref(const Context& context, const RemoteRef& ref) {
  return validate_remote_ref(context.account, ref);
}

// Needs the session as well as the account, since the result names both the JMAP account and the
// object within it.
std::expected<ResolvedId, ProviderError> resolve_ref(const Context& context, const RemoteRef& ref) {
  return resolve_remote_ref(context.account, *context.session, ref);
}

// Object ids of the primary account stand bare, and ids of other accounts are encoded together
// with their account, so equal object ids in two accounts do not collide. Stored references depend
// on this form.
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
  // Dumping throws a JSON exception when a string is not valid UTF-8; sync_events catches it
  // around its call.
  out += ",\"ids\":" + Json(token.ids).dump() + "}";
  return out;
}

// Any malformed text gives no value rather than an error of its own; sync_events turns that into a
// conflict. Whether the token fits the request is checked there, not here.
std::optional<Token> decode_token(std::string_view text) {
  bool repeated = false;
  std::set<std::string> seen;
  // The parser would silently keep one value of a repeated member, so the callback watches the
  // keys as they are read. Depth 1 limits this to members of the outermost object; returning true
  // keeps every value.
  Json parsed_text = quillpost_contracts::json::parse_limited_or_discarded(
      text, [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth == 1 && event == Json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
          repeated = true;
        return true;
      });
  if (parsed_text.is_discarded() || repeated) return std::nullopt;
  if (!parsed_text.is_object()) return std::nullopt;
  Json& value = parsed_text;
  // All seven members must be present before the lookups below, because operator[] on a mutable
  // object would insert a null for a missing one. Further members are ignored.
  for (const char* name : {"version", "account", "calendar", "from", "to", "state", "ids"})
    if (!value.contains(name)) return std::nullopt;
  // The bound makes the narrowing to unsigned lossless. A version of 3 still decodes here and is
  // refused by sync_events, which accepts 2.
  if (!value["version"].is_number_unsigned() || value["version"].get<std::uint64_t>() > 255)
    return std::nullopt;
  Token token;
  token.version = value["version"].get<unsigned>();
  for (auto [name, field] : {std::pair{"account", &token.account}, std::pair{"calendar", &token.calendar},
                             std::pair{"state", &token.state}}) {
    if (!value[name].is_string()) return std::nullopt;
    *field = value[name].get<std::string>();
  }
  // Both times must parse, because sync_events compares them for equality with the requested
  // range.
  for (auto [name, field] : {std::pair{"from", &token.from}, std::pair{"to", &token.to}}) {
    if (!value[name].is_string()) return std::nullopt;
    auto parsed = quillpost_contracts::json::parse_date_time(value[name].get<std::string>());
    if (!parsed) return std::nullopt;
    *field = *parsed;
  }
  // At most kMaxRangeIds entries; an id written twice is the same id.
  if (!value["ids"].is_array() || value["ids"].size() > kMaxRangeIds) return std::nullopt;
  // The set also sorts: "b", "a", "b" is stored as "a", "b". The size limit above counts the
  // entries before repeats are dropped.
  std::set<std::string> ids;
  for (const Json& id : value["ids"]) {
    if (!id.is_string()) return std::nullopt;
    ids.insert(id.get<std::string>());
  }
  token.ids.assign(ids.begin(), ids.end());
  return token;
}

// ---------------------------------------------------------------------------------------------------
// Catalogue.

Task<std::vector<RemoteCalendar>> list_calendars(Context context) {
  const auto& session = *context.session;
  std::vector<RemoteCalendar> out;
  // Shared by all accounts, so that a remote id repeated anywhere in the catalogue is noticed.
  std::set<std::string> listed;
  for (const auto& account : session.accounts) {
    if (!account.calendars) continue;
    // A get without "ids" asks for all calendars of the account. A failure in one account fails
    // the whole listing, so a caller does not mistake a partial catalogue for a complete one.
    QP_CO_LET(auto result, call(context, account.id, "Calendar/get", Json::object()));
    if (!result.is_object() || !result.contains("list") || !result["list"].is_array())
      co_return std::unexpected(protocol("Calendar catalog is missing"));
    const bool personal = account.personal || account.id == session.primary_account_id;
    for (const Json& entry : result["list"]) {
      // Entries that are not objects, or that do not grant reading, are passed over. Once an entry
      // counts as readable, a missing id or name fails the listing instead.
      if (!entry.is_object()) continue;
      auto rights = entry.find("myRights");
      if (rights == entry.end() || !rights->is_object()) continue;
      // Comparing JSON values rather than converting to bool means that a missing right, a null or
      // the string "true" counts as not granted, without throwing.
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
      // A shared calendar carries its account's name in front: "Rota" in the account "Team" is
      // shown as "Team · Rota".
      calendar.name = personal ? *name : account.name + " \u00b7 " + *name;
      calendar.colour = string_of(entry, "color").value_or(std::string(kDefaultColour));
      // A default flag in somebody else's account is ignored, so a shared calendar is not offered
      // as the user's default.
      calendar.is_default = personal && entry.value("isDefault", Json()) == Json(true);
      // Read-only at the session or account level overrides the right given on the calendar
      // itself.
      calendar.can_write =
          !session.read_only && !account.read_only && rights->value("mayWriteAll", Json()) == Json(true);
      if (!personal) calendar.owner = account.name;
      calendar.is_shared = !personal;
      // Tested before the push, so a catalogue of exactly kMaxCalendars passes and one more fails
      // rather than being cut short.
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
  // Reads the events twice: first without a property list, to learn which properties they have and
  // to take their plain revisions, then with those names and "iCalendar" asked for explicitly.
  // Equal states on both replies tie the revisions to the objects returned.
  const std::set<std::string> asked(ids.begin(), ids.end());
  Json first_arguments = Json::object();
  first_arguments["ids"] = ids;
  QP_CO_LET(auto first, call(context, account, "CalendarEvent/get", std::move(first_arguments)));
  auto state = string_of(first, "state");
  if (!state) co_return std::unexpected(missing_field());
  if (!first.contains("list") || !first["list"].is_array())
    co_return std::unexpected(protocol("Calendar events are missing"));
  Chunk chunk;
  // The union over all events of the chunk: a property found on one event is requested for each of
  // them in the second read.
  std::set<std::string> properties;
  properties.insert(std::string("iCalendar"));
  std::set<std::string> first_ids;
  for (const Json& element : first["list"]) {
    auto id = string_of(element, "id");
    if (!id) co_return std::unexpected(missing_field());
    // Refuses ids that were not asked for and repeats. An id that is absent from the reply is not
    // an error here; get_events detects it by counting.
    if (!asked.contains(*id) || !first_ids.insert(*id).second)
      co_return std::unexpected(protocol("Calendar response contains an unexpected event"));
    for (const auto& [name, value] : element.items()) properties.insert(name);
    try {
      chunk.plain_revisions[*id] = calendar_wire::plain_revision(element);
    } catch (const Json::exception&) {
      co_return std::unexpected(protocol("Invalid calendar event"));
    }
  }
  // None of the ids exists, so there is nothing to read again; the result is the first reply with
  // its empty list.
  if (first_ids.empty()) {
    chunk.result = std::move(first);
    co_return chunk;
  }
  Json arguments{{"ids", ids},
                 {"properties", std::vector<std::string>(properties.begin(), properties.end())}};
  QP_CO_LET(auto second, call(context, account, "CalendarEvent/get", std::move(arguments)));
  auto second_state = string_of(second, "state");
  if (!second_state) co_return std::unexpected(missing_field());
  // A different state means something changed between the reads, and the revisions might then
  // describe older objects than the ones returned.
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
  // With no repeats and no id outside the first reply, equal counts prove that both replies hold
  // the same events.
  if (second_ids.size() != first_ids.size()) co_return std::unexpected(ProviderError::conflict());
  chunk.result = std::move(second);
  co_return chunk;
}

// All or nothing: one missing event fails the call with a conflict. Events come in the server's
// order within each chunk, so callers must match them by id and not by position.
Task<std::vector<Json>> get_events(Context context, std::string account, std::vector<std::string> ids) {
  std::vector<Json> out;
  // A repeated id would leave its chunk one event short; each id is read once.
  std::vector<std::string> unique;
  std::set<std::string> seen_all;
  // The insert copies the id before the push moves it; the order matters, as a moved-from string
  // could not be looked up.
  for (auto& id : ids)
    if (seen_all.insert(id).second) unique.push_back(std::move(id));
  if (unique.empty()) co_return out;
  // At most 50 ids per request, fewer if the server allows less: a limit of 200 gives 50, and 20
  // gives 20. The lower bound of 1 keeps the loop advancing if the limit is 0.
  const std::size_t k =
      std::max<std::size_t>(1, std::min<std::uint64_t>(context.session->max_objects_in_get, 50));
  std::uint64_t total = 0;
  for (std::size_t at = 0; at < unique.size(); at += k) {
    // For 120 ids in steps of 50 the slices start at 0, 50 and 100, the last holding 20.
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
        // Counts serialised bytes over all chunks of this call, bounding what accumulates in
        // memory. Dumping also throws on text that is not valid UTF-8, which the catch reports as
        // an invalid event.
        total += element.dump().size();
      } catch (const Json::exception&) {
        co_return std::unexpected(protocol("Invalid calendar event"));
      }
      if (total > kMaxBatchBytes) co_return std::unexpected(protocol("Calendar batch exceeds 64 MiB"));
      out.push_back(std::move(element));
    }
    // A shorter reply means an event vanished after its id was collected.
    if (seen.size() != slice.size()) co_return std::unexpected(ProviderError::conflict());
  }
  co_return out;
}

// ---------------------------------------------------------------------------------------------------
// Synchronisation.

namespace {

// An empty "ids" array returns the state without any events; leaving "ids" out would ask for all
// of them.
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

// Equal bounds are refused as well as reversed ones.
std::expected<void, ProviderError> check_sync_range(const quillpost_contracts::support::DateRange& range) {
  if (!(range.from < range.to)) return std::unexpected(protocol("Calendar date range is empty"));
  return {};
}

// Takes the state, collects changed ids if there is a token, lists the ids in range, fetches what
// is new or changed, and takes the state again. The result is given only if the state held
// throughout; otherwise the call ends in a conflict and no checkpoint is produced.
Task<EventChanges> sync_events(Context context, RemoteRef calendar, std::optional<std::string> token_text,
                               quillpost_contracts::support::DateRange range) {
  QP_CO_CHECK(validate_ref(context, calendar));
  QP_CO_CHECK(check_sync_range(range));
  auto resolved = QP_CO_TRY(resolve_ref(context, calendar));
  const std::string& account = resolved.account_id;
  const std::string& calendar_id = resolved.object_id;
  std::optional<Token> previous;
  std::set<std::string> known;
  if (token_text) {
    if (token_text->size() > kMaxTokenBytes) co_return std::unexpected(ProviderError::conflict());
    previous = decode_token(*token_text);
    // A token is bound to its account, calendar and exact range: one made for January is a
    // conflict when February is asked for, because its ids say nothing about the other range.
    if (!previous || previous->version != 2 || previous->account != context.session->primary_account_id ||
        previous->calendar != calendar.remote_id || previous->from != range.from ||
        previous->to != range.to || previous->ids.size() > kMaxRangeIds)
      co_return std::unexpected(ProviderError::conflict());
    known.insert(previous->ids.begin(), previous->ids.end());
  }
  QP_CO_LET(auto start_state, probe_state(context, account));
  // The state covers the account's events as a whole, so an equal one means no change here either,
  // and the old token remains valid as it is.
  if (previous && previous->state == start_state) {
    EventChanges unchanged;
    unchanged.checkpoint = *token_text;
    co_return unchanged;
  }
  // Holds changes from the whole account, including other calendars. That does no harm, as the set
  // is only consulted for ids found in range.
  std::set<std::string> changed;
  if (previous) {
    std::string since = previous->state;
    for (std::size_t page = 0;; ++page) {
      Json arguments = Json::object();
      arguments["sinceState"] = since;
      arguments["maxChanges"] = 200;
      QP_CO_LET(auto result, call(context, account, "CalendarEvent/changes", std::move(arguments)));
      // Destroyed ids are not read: removals are derived further down by comparing the token's ids
      // with those now in range.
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
        // A page that promises more but does not advance the state would repeat endlessly; the
        // page count bounds a server that keeps advancing.
        if (*new_state == since || page + 1 >= kMaxChangePages)
          co_return std::unexpected(ProviderError::conflict());
        since = *new_state;
        continue;
      }
      // The changes must end at the state probed at the start; a later one means the account
      // changed in the meantime.
      if (*new_state != start_state) co_return std::unexpected(ProviderError::conflict());
      break;
    }
  }
  std::set<std::string> in_range;
  std::optional<std::string> query_state;
  // Pages by position, the number of ids held so far: with a total of 450, requests start at 0,
  // 200 and 400 and the loop ends at 450. A server returning shorter pages works too.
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
    // Positions are comparable only within one query state; after a change, the next page could
    // skip or repeat events.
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
    // Comes before the progress test so that an empty range, with total 0 and no ids, ends
    // normally. An empty page short of the total fails instead of looping.
    if (in_range.size() >= total) break;
    if (in_range.size() == before) co_return std::unexpected(protocol("Calendar query made no progress"));
  }
  std::vector<std::string> fetch;
  // With known ids a and b, b and c in range, and b changed, this fetches b and c, while a is
  // reported as removed later. Without a token everything in range is fetched.
  for (const auto& id : in_range)
    if (!previous || !known.contains(id) || changed.contains(id)) fetch.push_back(id);
  QP_CO_LET(auto events, get_events(context, account, std::move(fetch)));
  EventChanges changes;
  std::vector<std::string> tasks;
  for (Json& object : events) {
    // The event was moved out of the calendar between the query and this read.
    if (!in_calendar(object, calendar_id)) co_return std::unexpected(ProviderError::conflict());
    auto id = string_of(object, "id");
    if (!id) co_return std::unexpected(missing_field());
    // Tasks are not delivered as events; one whose id the token already held is reported as
    // removed. Its id stays in the new token, so it is not fetched again until it changes.
    if (string_of(object, "@type") == "Task") {
      if (known.contains(*id)) tasks.push_back(*id);
      continue;
    }
    auto resource = QP_CO_TRY(to_resource(context, account, std::move(object)));
    (known.contains(*id) ? changes.updated : changes.created).push_back(std::move(resource));
  }
  // Closes the bracket opened by the first probe: equal states show that the query and the fetched
  // events belong to the state stored in the token.
  QP_CO_LET(auto end_state, probe_state(context, account));
  if (end_state != start_state) co_return std::unexpected(ProviderError::conflict());
  // Covers events deleted, moved to another calendar or shifted out of the range. The tasks added
  // below are all in range, so no id is reported twice.
  for (const auto& id : known)
    if (!in_range.contains(id)) changes.removed.push_back(remote_id_of(context, account, id));
  for (const auto& id : tasks) changes.removed.push_back(remote_id_of(context, account, id));
  // The version must match the one checked at the top. The account stored is the session's primary
  // one, even for a shared calendar, whose own account is part of its remote id.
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

}  // namespace quillpost_jmap::calendar
