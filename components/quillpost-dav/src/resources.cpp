#include "quillpost_dav/resources.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_dav/multistatus.hpp"
#include "quillpost_dav/scheduling.hpp"
#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_ical/tasks.hpp"
#include "quillpost_ical/transfer_form.hpp"
#include "quillpost_net/xml/xml_writer.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_platform/when_all.hpp"
#include "quillpost_vcard/vcard.hpp"

namespace quillpost_dav {

namespace url = quillpost_net::url;
namespace identity = quillpost_contracts::identity;
using quillpost_contracts::provider::AuthError;

namespace {

bool starts_inside(std::string_view resource, std::string_view collection) {
  return resource.size() > collection.size() && resource.starts_with(collection);
}

identity::RemoteRef stored_ref(identity::LocalId account, const url::Url& u, std::string etag) {
  return {account, u.href(), std::move(etag)};
}

// Whether a failure to fetch one member concerns that member alone (its answer or its text), so that the
// run goes on with the others; the connection, the sign-in and the server's pace concern every member.
bool member_failure(const ProviderError& error) {
  using quillpost_contracts::provider::ProviderErrorKind;
  if (error.is(ProviderErrorKind::Protocol) || error.is(ProviderErrorKind::TooLarge)) return true;
  return error.auth_error() == AuthError::PermissionDenied;
}

// Whether a text holds an event (a line "BEGIN:VEVENT" in any case), readable or not: a resource that does
// but cannot be read is this calendar's item all the same.
bool holds_event(std::string_view text) {
  constexpr std::string_view wanted = "BEGIN:VEVENT";
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (std::ranges::equal(line, wanted,
                           [](char a, char b) { return (a >= 'a' && a <= 'z' ? a - 32 : a) == b; }))
      return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

// Statuses of a server that has no REPORT (or not this one) for the collection.
bool report_refused(int status) { return status == 400 || status == 405 || status == 501; }

// The entity tags of the calendar's events: the calendar-query REPORT, or, from a server that refuses it, a
// PROPFIND of the members' tags (sub-collections left out; items without events are then skipped when read).
boost::asio::awaitable<DavResult<MemberListing>> list_etags(std::shared_ptr<const CalDavSession> session,
                                                            url::Url collection) {
  Headers headers;
  headers.emplace_back("Depth", "1");
  headers.emplace_back("Content-Type", "application/xml");
  QP_CO_LET(auto sent,
            send_request(session, "REPORT", collection, headers, std::string(calendar_query_body())));
  bool members = report_refused(sent.status);
  if (members) {
    QP_CO_LET(auto listed, send_request(session, "PROPFIND", collection, std::move(headers),
                                        std::string(member_etags_body())));
    sent = std::move(listed);
  }
  auto body = QP_CO_TRY(read_response(std::move(sent)));
  auto listing = co_await read_member_listing_off_io(session->base_url, std::move(body));
  if (!listing || !members) co_return listing;
  std::erase_if(listing->responses, [](const DavResponse& r) {
    const auto* type = first_child(r.props, kDavNs, "resourcetype");
    return type && contains_element(*type, kDavNs, "collection");
  });
  co_return listing;
}

// Members fetched by one multiget REPORT: a few hundred kilobytes of answer for appointments of usual
// size, well inside the answer limit. Larger members make the batches smaller (see `sync_collection`).
constexpr std::size_t kMultigetBatch = 100;
// The first batch of a run, before the size of its members is known.
constexpr std::size_t kFirstMultigetBatch = 10;

// The batch that follows one whose largest text took `largest` bytes: as many such texts as take half the
// limit of one answer, between 1 and `kMultigetBatch` (appointments of 100 kB go 20 at a time, small ones
// 100), so that an answer seldom passes the limit and has to be asked for again.
std::size_t next_batch_size(std::uint64_t largest) {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(kBodyLimit / 2 / std::max<std::uint64_t>(largest, 1), 1, kMultigetBatch));
}

// The calendar-multiget REPORT body (RFC 4791 section 7.9) asking for the entity tag and text of each
// member named.
std::string multiget_body(const std::vector<url::Url>& members) {
  std::string out = R"(<c:calendar-multiget xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
                    R"(<d:prop><d:getetag/><c:calendar-data/></d:prop>)";
  for (const auto& member : members)
    out += "<d:href>" + quillpost_net::xml::escape_xml_text(member.path) + "</d:href>";
  out += "</c:calendar-multiget>";
  return out;
}

// XML reading turns every line end into a bare line feed; iCalendar lines end in CRLF (RFC 5545 section
// 3.1), as a GET of the resource gives them.
std::string with_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  std::size_t from = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c != '\r' && c != '\n') continue;
    out.append(text.substr(from, at - from));
    if (c == '\n') out.append("\r\n");
    from = at + 1;
  }
  out.append(text.substr(from));
  return out;
}

// The texts and tags of the members named, by one multiget REPORT; keyed by URL text. A member the answer
// leaves out, reports with another status than 200, or gives without text or without a strong tag is
// missing from the map (its caller reads it by GET), and so is every member when the server refuses the
// report or its answer cannot be read. Errors: TooLarge(4194304) for an answer over the limit of one body
// (the members together; each may still be read on its own); those of the exchange that concern every
// request (the connection, the sign-in).
boost::asio::awaitable<DavResult<std::map<std::string, FetchedResource>>> multiget_request(
    std::shared_ptr<const CalDavSession> session, url::Url collection, std::vector<url::Url> members) {
  std::map<std::string, FetchedResource> out;
  Headers headers;
  headers.emplace_back("Content-Type", "application/xml");
  QP_CO_LET(auto sent, send_request(session, "REPORT", std::move(collection), std::move(headers),
                                    multiget_body(members)));
  if (sent.status == 401) co_return std::unexpected(std::move(*status_error(sent.status)));
  if (sent.status != 207) co_return out;
  auto body = read_response(std::move(sent));
  if (!body && body.error().is(quillpost_contracts::provider::ProviderErrorKind::TooLarge))
    co_return std::unexpected(std::move(body.error()));
  if (!body) co_return out;
  auto answer = co_await read_multistatus_off_io(session->base_url, std::move(*body));
  if (!answer) co_return out;
  for (const auto& response : *answer) {
    const auto* data = first_child(response.props, kCalDavNs, "calendar-data");
    auto etag = child_text(response.props, kDavNs, "getetag");
    if (data == nullptr || data->text.empty() || !etag || !is_strong_etag(*etag)) continue;
    if (!quillpost_platform::unicode::is_utf8(data->text)) continue;
    out.insert_or_assign(response.href.href(), FetchedResource{with_crlf(data->text), std::move(*etag)});
  }
  co_return out;
}

// The same for a batch asked for in two halves at once: the server writes the second answer while the first
// is read. The first failure of the two is the answer.
boost::asio::awaitable<DavResult<std::map<std::string, FetchedResource>>> multiget(
    std::shared_ptr<const CalDavSession> session, url::Url collection, std::vector<url::Url> members) {
  if (members.size() < 2)
    co_return co_await multiget_request(session, std::move(collection), std::move(members));
  const auto half = static_cast<std::ptrdiff_t>(members.size() / 2);
  std::vector<url::Url> second(std::make_move_iterator(members.begin() + half),
                               std::make_move_iterator(members.end()));
  members.erase(members.begin() + half, members.end());
  auto [first_half, second_half] =
      co_await quillpost_platform::when_all(multiget_request(session, collection, std::move(members)),
                                            multiget_request(session, collection, std::move(second)));
  if (!first_half) co_return std::move(first_half);
  if (!second_half) co_return std::move(second_half);
  first_half->merge(std::move(*second_half));
  co_return std::move(first_half);
}

// A member of a listing to read: its URL text, address and listed tag, and whether the listing gave a tag
// at all (one that cannot serve as a revision included).
struct WantedMember {
  std::string href;
  url::Url url;
  std::optional<std::string> etag;
  bool tag_listed = false;
};

// Why a member could not be read when neither the listing nor its GET gave a tag to know its version by:
// what the listing lacked.
ProviderError untagged_member(const WantedMember& member) {
  return ProviderError::protocol(member.tag_listed ? "CalDAV resource lacks a usable ETag"
                                                   : "CalDAV resource lacks ETag");
}

// The members of a listing that are to be read, in its order. Members
// whose tag did not move keep it there, members outside the collection are named in `delta.skipped`.
// Errors: Protocol "Duplicate or excessive CalDAV resources".
DavResult<std::vector<WantedMember>> members_to_read(const std::vector<DavResponse>& listing,
                                                     const std::string& collection_text,
                                                     const std::map<std::string, std::string>& previous,
                                                     std::map<std::string, std::string>& current,
                                                     CollectionDelta& delta) {
  std::set<std::string> listed;
  std::vector<WantedMember> wanted;
  for (const auto& response : listing) {
    auto href = response.href.href();
    // Some servers list the collection itself; it is no resource of it.
    if (href == collection_text) continue;
    // A member named outside the collection is left out; the others are still read.
    if (!starts_inside(href, collection_text)) {
      delta.skipped.push_back(
          {href.substr(0, 512), ProviderError::protocol("CalDAV resource is outside its collection")});
      continue;
    }
    if (!listed.insert(href).second || listed.size() > kMaxResources) {
      return std::unexpected(ProviderError::protocol("Duplicate or excessive CalDAV resources"));
    }
    auto known = previous.find(href);
    // A member listed without a usable tag (RFC 4918 reports a property it cannot give with status 404)
    // is fetched unconditionally; the tag of the GET is its revision.
    auto etag_text = child_text(response.props, kDavNs, "getetag");
    auto etag = etag_text ? usable_etag(*etag_text) : std::nullopt;
    if (etag && known != previous.end() && known->second == *etag) {
      current[href] = *etag;
      continue;
    }
    wanted.push_back({std::move(href), response.href, std::move(etag), etag_text.has_value()});
  }
  return wanted;
}

// Members a run did not reach keep what the checkpoint knew of them, so that they are not reported removed,
// and are named for the next run.
void leave_for_next_run(std::span<const WantedMember> left,
                        const std::map<std::string, std::string>& previous,
                        std::map<std::string, std::string>& current, CollectionDelta& delta) {
  for (const auto& member : left) {
    if (auto known = previous.find(member.href); known != previous.end())
      current[member.href] = known->second;
    delta.deferred.push_back(member.href);
  }
}

}  // namespace

bool is_strong_etag(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  return std::ranges::all_of(text.substr(1, text.size() - 2),
                             [](unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E); });
}

std::optional<std::string> strong_etag(const std::optional<std::string>& text) {
  if (text && is_strong_etag(*text)) return *text;
  return std::nullopt;
}

std::optional<std::string> usable_etag(std::string_view text) {
  if (is_strong_etag(text)) return std::string(text);
  if (text.empty() || text.size() > 128) return std::nullopt;
  bool token = std::ranges::all_of(text, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!token) return std::nullopt;
  return "\"" + std::string(text) + "\"";
}

namespace {

void append_json_string(std::string& out, const std::string& text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

// Written member by member: an ordered JSON object looks every new key up among the ones before it, which
// made a checkpoint of n resources cost n^2 / 2 key comparisons. The map is already in byte order.
std::string write_checkpoint(const Checkpoint& checkpoint) {
  std::string out = R"({"calendar":)";
  append_json_string(out, checkpoint.calendar);
  out += R"(,"etags":{)";
  bool first = true;
  for (const auto& [href, etag] : checkpoint.etags) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, href);
    out += ':';
    append_json_string(out, etag);
  }
  out += "}}";
  return out;
}

std::optional<Checkpoint> read_checkpoint(std::string_view text) {
  // A field given twice leaves it open which one was meant: such a text is no checkpoint of this client.
  bool seen_calendar = false;
  bool seen_etags = false;
  bool repeated = false;
  const nlohmann::json::parser_callback_t note_fields = [&](int depth, nlohmann::json::parse_event_t event,
                                                            nlohmann::json& parsed) {
    if (event != nlohmann::json::parse_event_t::key || depth != 1 || !parsed.is_string()) return true;
    const auto& name = parsed.get_ref<const std::string&>();
    bool* seen = name == "calendar" ? &seen_calendar : name == "etags" ? &seen_etags : nullptr;
    if (seen) {
      repeated = repeated || *seen;
      *seen = true;
    }
    return true;
  };
  nlohmann::json value = quillpost_contracts::json::parse_limited_or_discarded(text, note_fields);
  if (value.is_discarded() || repeated) return std::nullopt;
  const nlohmann::json* calendar = nullptr;
  const nlohmann::json* etags = nullptr;
  if (value.is_object()) {
    auto c = value.find("calendar");
    auto e = value.find("etags");
    if (c == value.end() || e == value.end()) return std::nullopt;
    calendar = &*c;
    etags = &*e;
  } else if (value.is_array() && value.size() == 2) {
    calendar = &value[0];
    etags = &value[1];
  } else {
    return std::nullopt;
  }
  if (!calendar->is_string() || !etags->is_object() || etags->size() > kMaxResources) return std::nullopt;
  Checkpoint out;
  out.calendar = calendar->get<std::string>();
  for (const auto& [href, etag] : etags->items()) {
    if (!etag.is_string()) return std::nullopt;
    out.etags[href] = etag.get<std::string>();
  }
  return out;
}

DavResult<std::string> resource_uid(CollectionKind kind, std::string_view text) {
  switch (kind) {
    case CollectionKind::Events: {
      auto uids = quillpost_ical::protocol::event_calendar_uids(text, "UTC");
      if (!uids) return std::unexpected(ProviderError::protocol("Invalid calendar resource"));
      if (uids->empty()) return std::unexpected(ProviderError::protocol("Calendar resource has no event"));
      const auto& uid = uids->front();
      for (const auto& other : *uids) {
        if (other != uid)
          return std::unexpected(ProviderError::protocol("Calendar resource contains mixed UIDs"));
      }
      return uid;
    }
    case CollectionKind::Tasks: {
      auto parsed = QP_TRY(quillpost_ical::edits::parse_task_calendar(text));
      return std::move(parsed.uid);
    }
    case CollectionKind::Contacts: {
      auto parsed = QP_TRY(quillpost_vcard::parse_vcard(text));
      return std::move(parsed.uid);
    }
  }
  return std::unexpected(ProviderError::protocol("Invalid calendar resource"));
}

bool same_content(CollectionKind kind, std::string_view a, std::string_view b) {
  if (a == b) return true;
  switch (kind) {
    case CollectionKind::Events: {
      auto kept = quillpost_ical::transfer::event_transfer_form_of_calendar(a, b);
      return kept && *kept;
    }
    case CollectionKind::Tasks: {
      auto x = quillpost_ical::edits::parse_task_calendar(a);
      auto y = quillpost_ical::edits::parse_task_calendar(b);
      return x && y && *x == *y;
    }
    case CollectionKind::Contacts: {
      auto x = quillpost_vcard::parse_vcard(a);
      auto y = quillpost_vcard::parse_vcard(b);
      if (!x || !y) return false;
      // The property lines differ in form between servers; the fields read from them are the content.
      x->properties.clear();
      y->properties.clear();
      return *x == *y;
    }
  }
  return false;
}

boost::asio::awaitable<DavResult<FetchedResource>> get_resource(std::shared_ptr<const CalDavSession> session,
                                                                url::Url target,
                                                                std::optional<std::string> expected) {
  Headers headers;
  if (expected) headers.emplace_back("If-Match", *expected);
  QP_CO_LET(auto sent, send_request(session, "GET", std::move(target), std::move(headers), std::nullopt));
  if (auto error = status_error(sent.status)) co_return std::unexpected(std::move(*error));
  auto etag_header = sent.headers.first("ETag");
  if (!etag_header || !is_strong_etag(*etag_header)) {
    co_return std::unexpected(ProviderError::protocol("CalDAV resource lacks a strong ETag"));
  }
  std::string etag(*etag_header);
  if (expected && etag != *expected) co_return std::unexpected(ProviderError::conflict());
  auto body = QP_CO_TRY(read_response(std::move(sent)));
  if (!quillpost_platform::unicode::is_utf8(body)) {
    co_return std::unexpected(ProviderError::protocol("Calendar resource is not UTF-8"));
  }
  co_return FetchedResource{std::move(body), std::move(etag)};
}

boost::asio::awaitable<DavResult<identity::RemoteRef>> put_resource(
    identity::LocalId account, std::shared_ptr<const CalDavSession> session, url::Url target,
    std::string text, std::string condition_name, std::string condition_value) {
  if (text.size() > kBodyLimit) co_return std::unexpected(ProviderError::too_large(kBodyLimit));
  Headers headers;
  headers.emplace_back("Content-Type", "text/calendar; charset=utf-8");
  headers.emplace_back(std::move(condition_name), std::move(condition_value));
  QP_CO_LET(auto sent, send_request(session, "PUT", target, std::move(headers), std::move(text)));
  QP_CO_CHECK(read_response(std::move(sent)));
  // The stored form may differ from what was sent (servers re-serialise); the tag read back is the revision.
  QP_CO_LET(auto stored, get_resource(session, target, std::nullopt));
  co_return stored_ref(account, target, std::move(stored.etag));
}

boost::asio::awaitable<DavResult<identity::RemoteRef>> save_resource(
    identity::LocalId account, std::shared_ptr<const CalDavSession> session, identity::RemoteRef collection,
    std::string text, std::optional<identity::RemoteRef> existing) {
  // This client sends no scheduling messages over CalDAV, so a scheduling server must send none either.
  text = mark_client_scheduling(text);
  QP_CO_LET(auto collection_url, writable_calendar_url(account, session, std::move(collection)));
  auto uid = QP_CO_TRY(resource_uid(CollectionKind::Events, text));
  std::optional<url::Url> target;
  std::string condition_name = "If-None-Match";
  std::string condition_value = "*";
  if (existing) {
    auto named = QP_CO_TRY(reference_url(account, session->base_url, *existing));
    if (!starts_inside(named.href(), collection_url.href())) {
      co_return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
    }
    auto etag = strong_etag(existing->remote_rev);
    if (!etag) co_return std::unexpected(ProviderError::conflict());
    target = std::move(named);
    condition_name = "If-Match";
    condition_value = std::move(*etag);
  } else {
    auto named = QP_CO_TRY(new_resource_url(collection_url, uid, ".ics"));
    target = std::move(named);
  }
  auto put = co_await put_resource(account, session, *target, text, std::move(condition_name),
                                   std::move(condition_value));
  if (put || !put.error().is(quillpost_contracts::provider::ProviderErrorKind::Conflict)) co_return put;
  // The condition was refused: the resource exists already (a creation) or its tag moved (an edit). When the
  // server holds this very item, an earlier write of it arrived and only its answer was lost (a cut
  // connection, a stopped program), so the write is done; anything else was changed there and conflicts.
  auto read_back = co_await get_resource(session, *target, std::nullopt);
  // An item another client removed meanwhile conflicts with the edit as a changed one does (the server judged
  // the condition before it looked for the resource): the failure is this item's, not the account's.
  if (!read_back && read_back.error().is(quillpost_contracts::provider::ProviderErrorKind::NotFound))
    co_return std::unexpected(ProviderError::conflict());
  auto stored = QP_CO_TRY(std::move(read_back));
  if (!same_content(CollectionKind::Events, text, stored.text))
    co_return std::unexpected(ProviderError::conflict());
  co_return stored_ref(account, *target, std::move(stored.etag));
}

boost::asio::awaitable<DavResult<void>> delete_resource(identity::LocalId account,
                                                        std::shared_ptr<const CalDavSession> session,
                                                        identity::RemoteRef item) {
  auto target = QP_CO_TRY(reference_url(account, session->base_url, item));
  auto etag = strong_etag(item.remote_rev);
  if (!etag) co_return std::unexpected(ProviderError::conflict());
  QP_CO_LET(auto calendars, discover_calendars(session));
  auto text = target.href();
  bool inside = std::ranges::any_of(
      calendars, [&](const DiscoveredCalendar& c) { return c.writable && starts_inside(text, c.href); });
  if (!inside) co_return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
  Headers headers;
  headers.emplace_back("If-Match", std::move(*etag));
  headers.emplace_back(std::string(kScheduleReplyHeader), std::string(kNoScheduleReply));
  QP_CO_LET(auto sent, send_request(session, "DELETE", std::move(target), std::move(headers), std::nullopt));
  if (sent.status == 404) co_return DavResult<void>{};
  QP_CO_CHECK(read_response(std::move(sent)));
  co_return DavResult<void>{};
}

boost::asio::awaitable<DavResult<CollectionDelta>> sync_collection(
    identity::LocalId account, std::shared_ptr<const CalDavSession> session, identity::RemoteRef collection,
    std::optional<std::string> checkpoint, std::uint64_t run_limit) {
  using quillpost_contracts::provider::ProviderErrorKind;
  auto collection_url = QP_CO_TRY(reference_url(account, session->base_url, collection));
  if (!is_collection_path(collection_url)) co_return std::unexpected(ProviderError::not_found());
  const auto collection_text = collection_url.href();
  {
    QP_CO_LET(auto calendars, discover_calendars(session));
    if (std::ranges::none_of(calendars,
                             [&](const DiscoveredCalendar& c) { return c.href == collection_text; }))
      co_return std::unexpected(ProviderError::not_found());
  }
  std::map<std::string, std::string> previous;
  if (checkpoint) {
    if (checkpoint->size() > kBodyLimit) co_return std::unexpected(ProviderError::conflict());
    auto read = read_checkpoint(*checkpoint);
    if (!read || read->calendar != collection_text) co_return std::unexpected(ProviderError::conflict());
    previous = std::move(read->etags);
  }

  QP_CO_LET(auto listed, list_etags(session, collection_url));
  std::vector<DavResponse> listing = std::move(listed.responses);
  std::map<std::string, std::string> current;

  CollectionDelta delta;
  delta.skipped = std::move(listed.refused);
  auto selected = QP_CO_TRY(members_to_read(listing, collection_text, previous, current, delta));
  const std::vector<WantedMember> wanted = std::move(selected);
  // The listing's parsed answer (every member's properties) is not needed while the members are read: a
  // first listing of 5,000 appointments holds a few megabytes.
  std::vector<DavResponse>().swap(listing);

  // The members are read a batch at a time by a multiget REPORT; what its answer does not give (a server
  // without the report, a member it reports with an error) is read by GET, conditional on the listed tag.
  // The limit of one answer bounds a batch, not its members: a batch whose answer passes it is read again in
  // halves, down to one GET per member, so that only a resource over the limit itself stays unread. Each
  // batch after the first is sized by the largest text of the one before (`next_batch_size`).
  // A run reads at most `run_limit` bytes of new and changed texts: once the next text would pass it (after
  // at least one, so that every run gets on), the members not read yet are left for the next run, which the
  // checkpoint sends on from here. What this run read is kept, so that a collection of any size syncs over a
  // few runs, each holding a bounded amount of text.
  std::uint64_t fetched_bytes = 0;
  std::optional<std::size_t> left_from;
  std::size_t batch_size = kFirstMultigetBatch;
  for (std::size_t first = 0; first < wanted.size() && !left_from;) {
    const std::size_t last = std::min(wanted.size(), first + batch_size);
    std::uint64_t largest = 0;
    std::map<std::string, FetchedResource> batch;
    if (last - first > 1) {
      std::vector<url::Url> members;
      members.reserve(last - first);
      for (std::size_t i = first; i < last; ++i) members.push_back(wanted[i].url);
      auto answered = co_await multiget(session, collection_url, std::move(members));
      if (!answered && answered.error().is(ProviderErrorKind::TooLarge)) {
        batch_size = (last - first) / 2;
        continue;
      }
      batch = QP_CO_TRY(std::move(answered));
    }
    for (std::size_t i = first; i < last; ++i) {
      const auto& member = wanted[i];
      const auto& href = member.href;
      auto known = previous.find(href);
      // Keeps what the checkpoint knew of a resource that cannot be read this time, so that it is neither
      // reported removed nor lost: the next run tries again.
      auto keep_previous = [&] {
        if (known != previous.end()) current[href] = known->second;
      };
      DavResult<FetchedResource> fetched = std::unexpected(ProviderError::not_found());
      if (auto given = batch.find(href); given != batch.end()) {
        fetched = std::move(given->second);
      } else {
        fetched = co_await get_resource(session, member.url, member.etag);
      }
      if (!fetched) {
        if (fetched.error().is(ProviderErrorKind::NotFound)) {  // removed since the listing
          current.erase(href);
          continue;
        }
        if (fetched.error().is(ProviderErrorKind::Conflict)) {  // changed since the listing
          keep_previous();
          continue;
        }
        if (!member_failure(fetched.error())) co_return std::unexpected(std::move(fetched.error()));
        // This member cannot be read; it is named and the others are read. The next run reads it again.
        keep_previous();
        if (!member.etag && fetched.error() == ProviderError::protocol("CalDAV resource lacks a strong ETag"))
          fetched = std::unexpected(untagged_member(member));
        delta.skipped.push_back({href.substr(0, 512), std::move(fetched.error())});
        continue;
      }
      largest = std::max<std::uint64_t>(largest, fetched->text.size());
      if (known != previous.end() && known->second == fetched->etag) {
        current[href] = fetched->etag;
        continue;
      }
      if (fetched_bytes > 0 && fetched->text.size() > run_limit - std::min(run_limit, fetched_bytes)) {
        left_from = i;
        break;
      }
      fetched_bytes += fetched->text.size();
      auto uid = resource_uid(CollectionKind::Events, fetched->text);
      if (!uid) {
        // A member without events (a task in a calendar that holds both) stays as the checkpoint knew it.
        // An event that cannot be read is named as well: the server still holds it, so that the caller keeps
        // what it has of it (a listing of the whole collection would otherwise count it as removed).
        keep_previous();
        if (holds_event(fetched->text))
          delta.skipped.push_back({href.substr(0, 512), std::move(uid.error())});
        continue;
      }
      current[href] = fetched->etag;
      fetched->text = unmark_client_scheduling(fetched->text);
      delta.changed.push_back({{account, href, fetched->etag},
                               std::move(*uid),
                               std::move(fetched->text),
                               known == previous.end()});
    }
    first = last;
    batch_size = next_batch_size(largest);
  }
  if (left_from) leave_for_next_run(std::span(wanted).subspan(*left_from), previous, current, delta);
  for (const auto& [href, etag] : previous) {
    if (!current.contains(href)) delta.removed.push_back(href);
  }
  delta.checkpoint = write_checkpoint({collection_text, std::move(current)});
  co_return delta;
}

}  // namespace quillpost_dav
