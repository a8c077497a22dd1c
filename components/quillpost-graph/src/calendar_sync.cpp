// Calendars of a Microsoft account: the listing with its default-calendar memo, the synchronisation of
// events over calendar views, single events read and exported as iCalendar, and imports by UID.

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_graph/calendar.hpp"
#include "quillpost_graph/graph_provider.hpp"
#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_graph {

namespace cal = calendar;
using quillpost_contracts::identity::Fingerprint;

namespace {

// The path names no calendar, because Graph's me/calendarView covers the default calendar alone.
// That is why sync_events sends only the remembered default calendar down the delta route.
std::expected<Url, ProviderError> delta_url(const GraphProvider& provider, const std::string& from,
                                            const std::string& to) {
  auto url = provider.url_of(path("me", "calendarView", "delta"));
  if (!url) return url;
  return with_query(std::move(*url), "startDateTime", from, "endDateTime", to);
}

// Unlike the delta address, this one names its calendar and asks Graph to expand the UID property,
// so the events converted from a view need no look into the state store for their UID.
std::expected<Url, ProviderError> view_url(const GraphProvider& provider, const std::string& calendar,
                                           const std::string& from, const std::string& to) {
  auto url = provider.url_of(path("me", "calendars", calendar, "calendarView"));
  if (!url) return url;
  std::vector<std::pair<std::string, std::string>> query;
  query.emplace_back("startDateTime", from);
  query.emplace_back("endDateTime", to);
  query.emplace_back("$top", "200");
  query.emplace_back("$expand", cal::uid_property_expand());
  return with_query(std::move(*url), query);
}

// An event whose type is missing or not a string counts as an ordinary one.
bool is_series_master(const nlohmann::json& event) {
  const auto* type = member(event, "type");
  return type && type->is_string() && type->get_ref<const std::string&>() == "seriesMaster";
}

// Gives a remembered UID the shape Graph uses for an expanded property, so the converter can read
// it like a fetched one: "abc" becomes an array with one object, whose id is kCalendarUidProperty
// and whose value is "abc".
nlohmann::json uid_property(nlohmann::json value) {
  nlohmann::json entry = nlohmann::json::object();
  entry["id"] = std::string(cal::kCalendarUidProperty);
  entry["value"] = std::move(value);
  nlohmann::json out = nlohmann::json::array();
  out.push_back(std::move(entry));
  return out;
}

// next moves on with each page, while first keeps the starting address for the whole walk, since
// next_page hands it to continuation_url with each link it is given.
GraphProvider::PageWalk page_walk(Url first, bool delta) {
  GraphProvider::PageWalk walk;
  // Copied before the following line moves first away; the other order would start the walk at a
  // moved-from address.
  walk.next = first;
  walk.first = std::move(first);
  walk.delta = delta;
  return walk;
}

// Events in ascending order of their ids, as every answer gives them.
void sort_by_id(qcs::EventChanges& changes) {
  const auto by_id = [](const qcs::RemoteEvent& a, const qcs::RemoteEvent& b) {
    return a.remote.remote_id < b.remote.remote_id;
  };
  // std::sort may swap equal elements, but the view lets each id in once, so there are no ties and
  // the order is fixed.
  std::sort(changes.created.begin(), changes.created.end(), by_id);
  std::sort(changes.updated.begin(), changes.updated.end(), by_id);
}

// One value for an event's text and revision: an event met in two spans must give the same.
Fingerprint event_digest(const qcs::RemoteEvent& event) {
  // The NUL and the "r" keep a missing revision apart from an empty one: without a revision the
  // joined string ends in the NUL, with an empty one it ends in the NUL and "r".
  std::string joined = event.ical;
  joined.push_back('\0');
  if (event.remote.remote_rev) joined += "r" + *event.remote.remote_rev;
  return quillpost_contracts::identity::fingerprint_of(joined);
}

}  // namespace

// Takes one step of a walk: it fetches walk->next, returns the page's items and leaves either
// another next or, at the end of a delta walk, the delta_link. Callers loop while next is set. The
// walk lives in the caller's frame and must outlast the await, and the provider is kept alive by
// the self of a calling coroutine, as none is held here.
qcp::ProviderFuture<nlohmann::json> GraphProvider::next_page(PageWalk* walk) {
  if (!walk->next) co_return std::unexpected(invalid_response_error());
  const Url page_url = *walk->next;
  // Cleared before the request, so that a last page, which sets no new link, ends the caller's
  // loop.
  walk->next.reset();
  // A server that links back to a page already read would keep the walk going for ever: with A, B,
  // A the third step fails. The second test also ends a chain of ever new addresses once it passes
  // kMostCollectionPages.
  if (!walk->visited.insert(page_url.href()).second || walk->visited.size() > cal::kMostCollectionPages)
    co_return std::unexpected(invalid_response_error());
  QP_CO_LET(auto page, get_json(page_url));
  // On an object without "value" the operator adds a null, which the array test then refuses, so a
  // page lacking its list is an error and not an empty page.
  auto* value = page.is_object() ? &page["value"] : nullptr;
  if (!value || !value->is_array()) co_return std::unexpected(invalid_response_error());
  // A delta walk is bounded by the events it knows instead (its caller's count).
  walk->items += value->size();
  // The count runs over all pages of the walk, and exactly kMostCollectionItems is still allowed.
  // For a delta walk raw items say little, as removals and repeated events are among them.
  if (!walk->delta && walk->items > cal::kMostCollectionItems)
    co_return std::unexpected(invalid_response_error());
  const auto* next = member(page, "@odata.nextLink");
  if (next) {
    if (!next->is_string()) co_return std::unexpected(invalid_response_error());
    auto accepted = QP_CO_TRY(continuation_url(root_, next->get_ref<const std::string&>(), walk->first));
    walk->next = std::move(accepted);
  } else if (walk->delta) {
    // Only the last page of a delta walk gets here, and it must bring the link for the next pass.
    // This is what allows sync_calendar_delta to dereference delta_link without a test once its
    // loop is over.
    const auto* delta = member(page, "@odata.deltaLink");
    if (!delta || !delta->is_string() || delta->get_ref<const std::string&>().empty())
      co_return std::unexpected(invalid_response_error());
    auto accepted = QP_CO_TRY(continuation_url(root_, delta->get_ref<const std::string&>(), walk->first));
    walk->delta_link = accepted.href();
  }
  co_return std::move(*value);
}

// Joins the pages of a bounded walk in the order they came. An error on a later page drops the
// items already gathered, so a caller never takes part of a collection for the whole.
qcp::ProviderFuture<std::vector<nlohmann::json>> GraphProvider::collect_collection(Url first) {
  auto self = shared_from_this();
  PageWalk walk = page_walk(std::move(first), false);
  std::vector<nlohmann::json> items;
  while (walk.next) {
    QP_CO_LET(auto value, next_page(&walk));
    for (auto& item : value) items.push_back(std::move(item));
  }
  co_return items;
}

// Besides answering the list, this refreshes the memo by which sync_events chooses between the
// delta and the view route.
qcp::ProviderFuture<std::vector<qcs::RemoteCalendar>> GraphProvider::list_calendars() {
  auto self = shared_from_this();
  if (!full_access_) co_return std::unexpected(ProviderError::unsupported(kReadOnly));
  auto url = QP_CO_TRY(url_of(path("me", "calendars")));
  QP_CO_LET(auto items, collect_collection(std::move(url)));
  std::vector<qcs::RemoteCalendar> out;
  std::optional<std::string> default_id;
  for (const auto& item : items) {
    auto calendar = QP_CO_TRY(cal::read_calendar(account_, item));
    // If several calendars claim to be the default, the first one listed is kept.
    if (calendar.is_default && !default_id) default_id = calendar.remote.remote_id;
    out.push_back(std::move(calendar));
  }
  {
    // Reached only after every calendar was read, so a failed listing leaves the earlier memo
    // alone. A listing without a default calendar empties it.
    std::unique_lock lock(default_calendar_lock_);
    default_calendar_ = std::move(default_id);
  }
  co_return out;
}

qcp::ProviderFuture<qcs::EventChanges> GraphProvider::sync_events(RemoteRef calendar,
                                                                  std::optional<std::string> checkpoint,
                                                                  qcs::DateRange range) {
  auto self = shared_from_this();
  if (!full_access_) co_return std::unexpected(ProviderError::unsupported(kReadOnly));
  // An empty or reversed range is refused here, so both routes can count on from lying before to.
  if (!owns(calendar) || !(range.from < range.to)) co_return std::unexpected(invalid_response_error());
  bool is_default = false;
  {
    // The answer is copied out and the lock released before the awaits below; a coroutine may
    // resume on another thread, and a shared_mutex must be unlocked by the thread that locked it.
    // With an empty memo the comparison is false and the view route is taken.
    std::shared_lock lock(default_calendar_lock_);
    is_default = default_calendar_ == calendar.remote_id;
  }
  // g++ 12 cannot hold an await inside a conditional expression: one await per statement.
  std::expected<qcs::EventChanges, ProviderError> answer = std::unexpected(invalid_response_error());
  if (is_default)
    answer = co_await sync_calendar_delta(std::move(calendar), std::move(checkpoint), range);
  else
    answer = co_await sync_calendar_view(std::move(calendar), std::move(checkpoint), range);
  co_return answer;
}

// Without a token the walk covers the whole window; with one it goes on from the link saved in the
// cursor. New and changed events alike are answered as updated, and created stays empty. The
// cursor also carries the ids known so far, which decide whether a removal is worth reporting.
qcp::ProviderFuture<qcs::EventChanges> GraphProvider::sync_calendar_delta(RemoteRef calendar,
                                                                          std::optional<std::string> token,
                                                                          qcs::DateRange range) {
  const std::string from = cal::window_text(range.from);
  const std::string to = cal::window_text(range.to);
  auto first = QP_CO_TRY(delta_url(*this, from, to));
  PageWalk walk = page_walk(first, true);
  std::set<std::string> known;
  if (token) {
    if (token->size() > cal::kLongestCalendarCursor) co_return std::unexpected(invalid_response_error());
    // An unreadable token (another kind included) starts the cycle again rather than failing for good.
    auto cursor = cal::read_delta_cursor(*token);
    if (!cursor) co_return std::unexpected(ProviderError::conflict());
    // A cursor of another account, user or calendar is an error, whereas one for another window
    // gives a conflict, since its link was issued for the old dates.
    if (cursor->account != account_ || cursor->user != user_id_ || cursor->calendar != calendar.remote_id)
      co_return std::unexpected(invalid_response_error());
    if (cursor->from != from || cursor->to != to) co_return std::unexpected(ProviderError::conflict());
    // The link from the token passes the same check as a link from a page before it is followed.
    auto accepted = QP_CO_TRY(continuation_url(root_, cursor->url, first));
    walk.next = std::move(accepted);
    known = std::move(cursor->ids);
  }
  // The whole pass is gathered before it answers: any failure answers nothing of what was read.
  std::map<std::string, qcs::RemoteEvent> changed;
  // changed and gone hold the net result, and an id is never in both. With A and B known, a pass
  // that brings B removed, A changed and an unknown X removed gives updated A, removed B and
  // nothing for X.
  std::set<std::string> gone;
  while (walk.next) {
    QP_CO_LET(auto value, next_page(&walk));
    for (auto& item : value) {
      auto id = non_empty_string(item, "id");
      if (!id) co_return std::unexpected(invalid_response_error());
      // Removals are turned aside before conversion, because such an item carries hardly more than
      // its id.
      if (member(item, "@removed")) {
        changed.erase(*id);
        if (known.erase(*id) > 0) gone.insert(*id);
        continue;
      }
      // Delta items carry no extended properties: the UID of an event the program wrote is remembered.
      if (state_) {
        // save_event writes this record, the UID as JSON text, after it creates an event. A record
        // that cannot be parsed is passed over and the event converted without the property, but a
        // failing store ends the pass.
        QP_CO_LET(auto remembered, state_->load_state("calendar-uid:" + *id));
        if (remembered) {
          auto uid = parse_json(*remembered);
          if (uid) item["singleValueExtendedProperties"] = uid_property(std::move(*uid));
        }
      }
      auto event = QP_CO_TRY(cal::remote_event_from_graph(account_, item));
      known.insert(*id);
      // An event removed earlier in the pass and then listed again is only an update.
      gone.erase(*id);
      changed.insert_or_assign(*id, std::move(event));
    }
    // Tested after each page on the set of live ids, which includes those brought by the cursor,
    // so the bound holds over many passes and not just for this one.
    if (known.size() > cal::kMostCollectionItems) co_return std::unexpected(invalid_response_error());
  }
  qcs::EventChanges out;
  // The map and the set both iterate in ascending id order, so no sort is needed here.
  for (auto& [id, event] : changed) out.updated.push_back(std::move(event));
  out.removed.assign(gone.begin(), gone.end());
  out.checkpoint = cal::write_cursor(
      cal::DeltaCursor{account_, user_id_, calendar.remote_id, from, to, *walk.delta_link, std::move(known)});
  co_return out;
}

// Reads the whole window each time, cut into spans of at most kViewSpanSeconds, and finds
// creations and removals by comparing ids with those in the cursor. With A and B in the cursor and
// B and C listed, C is created, B updated and A removed, and the new cursor holds B and C.
qcp::ProviderFuture<qcs::EventChanges> GraphProvider::sync_calendar_view(RemoteRef calendar,
                                                                         std::optional<std::string> token,
                                                                         qcs::DateRange range) {
  const std::string from = cal::window_text(range.from);
  const std::string to = cal::window_text(range.to);
  std::set<std::string> previous;
  if (token) {
    auto cursor = cal::read_calendar_cursor(*token);
    if (!cursor || cursor->account != account_ || cursor->user != user_id_ ||
        cursor->calendar != calendar.remote_id)
      co_return std::unexpected(invalid_response_error());
    // Ids gathered for another window cannot be compared: events outside the new one would all
    // look removed.
    if (cursor->from != from || cursor->to != to) co_return std::unexpected(ProviderError::conflict());
    previous = std::move(cursor->ids);
  }
  // Every listed event by id, with a digest of its text and revision: an event across a span boundary
  // comes twice and must be the same both times.
  std::map<std::string, Fingerprint> listed;
  qcs::EventChanges pending;
  qcs::EventChanges out;
  quillpost_contracts::DateTime span_start = range.from;
  while (span_start < range.to) {
    quillpost_contracts::DateTime span_end = range.to;
    // Each span starts where the one before ended, and the last is cut to the range: two and a
    // half spans make three requests. The fraction of a second is carried along so that no gap
    // opens between them.
    const quillpost_contracts::DateTime limit{span_start.unix_seconds + cal::kViewSpanSeconds,
                                              span_start.nanos};
    if (limit < span_end) span_end = limit;
    auto url = QP_CO_TRY(
        view_url(*this, calendar.remote_id, cal::window_text(span_start), cal::window_text(span_end)));
    PageWalk walk = page_walk(std::move(url), false);
    std::set<std::string> span_seen;
    while (walk.next) {
      QP_CO_LET(auto items, next_page(&walk));
      for (const auto& item : items) {
        auto event = QP_CO_TRY(cal::remote_event_from_graph(account_, item));
        const std::string id = event.remote.remote_id;
        // Within one span an id may come only once, even across pages. Only a repeat from an
        // earlier span is accepted, as for an event that runs over the boundary.
        if (!span_seen.insert(id).second) co_return std::unexpected(invalid_response_error());
        const Fingerprint digest = event_digest(event);
        if (auto known = listed.find(id); known != listed.end()) {
          // Differing digests mean that the event changed between the two reads, so the listing
          // does not show one state of the calendar.
          if (known->second != digest) co_return std::unexpected(ProviderError::conflict());
          continue;
        }
        listed.emplace(id, digest);
        // Bounds all spans together; the count in next_page starts again with each span's walk.
        if (listed.size() > cal::kMostCollectionItems) co_return std::unexpected(invalid_response_error());
        // The view lists every event each time: those the previous listing had are updates.
        (previous.contains(id) ? pending.updated : pending.created).push_back(std::move(event));
      }
    }
    span_start = span_end;
  }
  sort_by_id(pending);
  out.created = std::move(pending.created);
  out.updated = std::move(pending.updated);
  std::set<std::string> ids;
  for (const auto& [id, digest] : listed) ids.insert(id);
  // Must run before ids is moved into the cursor below.
  for (const auto& id : previous)
    if (!ids.contains(id)) out.removed.push_back(id);
  out.checkpoint = cal::write_cursor(
      cal::CalendarCursor{account_, user_id_, calendar.remote_id, std::move(ids), from, to});
  co_return out;
}

// The common read behind fetching, exporting, updating and deleting. It checks access and
// ownership, which is why fetch_event and export_event have no such checks of their own.
qcp::ProviderFuture<nlohmann::json> GraphProvider::get_event_with_uid(RemoteRef event) {
  auto self = shared_from_this();
  if (!full_access_) co_return std::unexpected(ProviderError::unsupported(kReadOnly));
  if (!owns(event)) co_return std::unexpected(invalid_response_error());
  auto url = QP_CO_TRY(url_of(path("me", "events", event.remote_id)));
  QP_CO_LET(auto value, get_json(with_query(std::move(url), "$expand", cal::uid_property_expand())));
  // A missing id fails too, as an empty optional never equals a string.
  if (non_empty_string(value, "id") != event.remote_id) co_return std::unexpected(invalid_response_error());
  co_return value;
}

qcp::ProviderFuture<std::string> GraphProvider::fetch_event(RemoteRef event) {
  auto self = shared_from_this();
  QP_CO_LET(auto value, get_event_with_uid(std::move(event)));
  // Only the master of a series is refused here; a single occurrence can still be read, though
  // export_event turns it away.
  if (is_series_master(value))
    co_return std::unexpected(ProviderError::unsupported("Microsoft recurring series export"));
  auto converted = QP_CO_TRY(cal::remote_event_from_graph(account_, value));
  co_return std::move(converted.ical);
}

qcp::ProviderFuture<std::string> GraphProvider::export_event(RemoteRef event) {
  auto self = shared_from_this();
  QP_CO_LET(auto value, get_event_with_uid(std::move(event)));
  // A transfer needs the whole event: attachments and a series' occurrences are not in the converted text.
  const auto* attachments = member(value, "hasAttachments");
  // A flag that is missing or not a boolean counts as no attachments.
  if ((attachments && attachments->is_boolean() && attachments->get<bool>()) || is_series_master(value))
    co_return std::unexpected(
        ProviderError::unsupported("Microsoft event attachment or recurring series export"));
  auto converted = QP_CO_TRY(cal::remote_event_from_graph(account_, value));
  // An occurrence is recognised by the first 29 characters of the marker in its converted text,
  // the same piece save_event looks for when it refuses to create a copy.
  if (converted.ical.find(std::string(cal::kOccurrenceMarker.substr(0, 29))) != std::string::npos)
    co_return std::unexpected(ProviderError::unsupported("Export the complete recurring series in Outlook"));
  co_return std::move(converted.ical);
}

// Fails whatever the arguments are, without a request.
qcp::ProviderFuture<std::vector<qcs::FreeBusy>> GraphProvider::free_busy(std::vector<std::string>,
                                                                         qcs::DateRange) {
  co_return std::unexpected(ProviderError::unsupported("Microsoft free/busy"));
}

// Looks for an event with the UID first and creates one through save_event only when there is
// none, so importing the same text again answers already_present.
qcp::ProviderFuture<quillpost_contracts::support::ImportOutcome> GraphProvider::import_event(
    RemoteRef calendar, std::string ical, std::string uid) {
  auto self = shared_from_this();
  if (!full_access_) co_return std::unexpected(ProviderError::unsupported(kReadOnly));
  if (!owns(calendar)) co_return std::unexpected(invalid_response_error());
  if (!quillpost_platform::unicode::is_utf8(ical)) co_return std::unexpected(cal::calendar_text_error());
  auto parsed = QP_CO_TRY(quillpost_ical::protocol::parse_event_calendar(ical, "UTC"));
  // The caller's UID has to be the one in the text, as the search below uses the first and
  // save_event stores the second.
  if (parsed.events.size() != 1 || parsed.events.front().uid != uid)
    co_return std::unexpected(invalid_response_error());
  const auto& fields = parsed.events.front().fields;
  if (!fields) co_return std::unexpected(fields.error());
  // Graph would send invitations to the attendees of an imported meeting.
  if (!fields->attendees.empty())
    co_return std::unexpected(
        ProviderError::unsupported("Microsoft calendar import cannot suppress invitations"));

  // The events of the calendar that already carry the UID in the program's property.
  std::string quoted;
  // In an OData string a quote is written twice: o'neil-1 becomes o''neil-1. A single one would
  // end the string and change the filter.
  for (char c : uid) {
    quoted.push_back(c);
    if (c == '\'') quoted.push_back('\'');
  }
  auto url = QP_CO_TRY(url_of(path("me", "calendars", calendar.remote_id, "events")));
  const std::string filter = "singleValueExtendedProperties/Any(ep: ep/id eq '" +
                             std::string(cal::kCalendarUidProperty) + "' and ep/value eq '" + quoted + "')";
  QP_CO_LET(auto items,
            collect_collection(with_query(std::move(url), "$filter", filter, "$select", "id,changeKey")));
  // With two or more matches nothing tells which one the import stands for.
  if (items.size() > 1) co_return std::unexpected(ProviderError::conflict());
  if (items.size() == 1) {
    auto id = non_empty_string(items.front(), "id");
    if (!id) co_return std::unexpected(invalid_response_error());
    std::optional<std::string> revision;
    if (const auto* key = member(items.front(), "changeKey"); key && key->is_string())
      revision = key->get<std::string>();
    co_return quillpost_contracts::support::ImportOutcome::already_present(
        RemoteRef{account_, std::move(*id), std::move(revision)});
  }
  // No existing event means a creation. Should two imports both find nothing, the creation record
  // in save_event lets only one go on.
  QP_CO_LET(auto saved, save_event(std::move(calendar), std::move(ical), std::nullopt, false));
  co_return quillpost_contracts::support::ImportOutcome::imported(std::move(saved));
}

}  // namespace quillpost_graph
