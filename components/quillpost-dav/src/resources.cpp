#include "quillpost_dav/resources.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_dav/multistatus.hpp"
#include "quillpost_dav/scheduling.hpp"
#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_ical/tasks.hpp"
#include "quillpost_ical/transfer_form.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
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

// The entity tags of the calendar's events: the calendar-query REPORT, read as a multistatus.
boost::asio::awaitable<DavResult<std::vector<DavResponse>>> list_etags(
    std::shared_ptr<const CalDavSession> session, url::Url collection) {
  Headers headers;
  headers.emplace_back("Depth", "1");
  headers.emplace_back("Content-Type", "application/xml");
  QP_CO_LET(auto sent, send_request(session, "REPORT", std::move(collection), std::move(headers),
                                    std::string(calendar_query_body())));
  auto body = QP_CO_TRY(read_response(std::move(sent)));
  co_return co_await read_multistatus_off_io(session->base_url, std::move(body));
}

// The tag a listed member is known by. Errors (Protocol): "CalDAV resource lacks ETag", "CalDAV resource
// lacks a usable ETag".
DavResult<std::string> listed_etag(const DavResponse& response) {
  auto text = child_text(response.props, kDavNs, "getetag");
  if (!text) return std::unexpected(ProviderError::protocol("CalDAV resource lacks ETag"));
  auto etag = usable_etag(*text);
  if (!etag) return std::unexpected(ProviderError::protocol("CalDAV resource lacks a usable ETag"));
  return std::move(*etag);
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
  const std::string sent_text = text;
  QP_CO_LET(auto sent, send_request(session, "PUT", target, std::move(headers), std::move(text)));
  QP_CO_CHECK(read_response(std::move(sent)));
  QP_CO_LET(auto stored, get_resource(session, target, std::nullopt));
  // Compared by content, not by bytes: a server that re-serialises what it stores (Radicale writes every
  // item out again in its own property order and folding) would otherwise have every save, stored as asked,
  // answered as a conflict.
  if (!same_content(CollectionKind::Events, sent_text, stored.text))
    co_return std::unexpected(ProviderError::conflict());
  co_return stored_ref(account, target, std::move(stored.etag));
}

boost::asio::awaitable<DavResult<identity::RemoteRef>> save_resource(
    identity::LocalId account, std::shared_ptr<const CalDavSession> session, identity::RemoteRef collection,
    std::string text, std::optional<identity::RemoteRef> existing) {
  // This client sends no scheduling messages over CalDAV, so a scheduling server must send none either.
  text = mark_client_scheduling(text);
  QP_CO_LET(auto collection_url, writable_calendar_url(account, session, collection));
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
    QP_CO_LET(auto named, new_event_url(account, session, std::move(collection), uid));
    target = std::move(named);
  }
  auto put = co_await put_resource(account, session, *target, text, std::move(condition_name),
                                   std::move(condition_value));
  if (put || !put.error().is(quillpost_contracts::provider::ProviderErrorKind::Conflict)) co_return put;
  // The condition was refused: the resource exists already (a creation) or its tag moved (an edit). When the
  // server holds this very item, an earlier write of it arrived and only its answer was lost (a cut
  // connection, a stopped program), so the write is done; anything else was changed there and conflicts.
  QP_CO_LET(auto stored, get_resource(session, *target, std::nullopt));
  // By content, as the read-back of `put_resource`.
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
  // Without it a scheduling server mails the organizer a refusal for an invitation the user removes, a
  // message the user did not ask this client to send.
  headers.emplace_back(std::string(kScheduleReplyHeader), std::string(kNoScheduleReply));
  QP_CO_LET(auto sent, send_request(session, "DELETE", std::move(target), std::move(headers), std::nullopt));
  if (sent.status == 404) co_return DavResult<void>{};
  QP_CO_CHECK(read_response(std::move(sent)));
  co_return DavResult<void>{};
}

boost::asio::awaitable<DavResult<CollectionDelta>> sync_collection(
    identity::LocalId account, std::shared_ptr<const CalDavSession> session, identity::RemoteRef collection,
    std::optional<std::string> checkpoint, std::uint64_t run_limit) {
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

  QP_CO_LET(auto listing, list_etags(session, collection_url));
  std::set<std::string> listed;
  std::map<std::string, std::string> current;
  CollectionDelta delta;
  // One run reads at most `run_limit` bytes of new and changed texts (after at least one, so that every run
  // gets on): without a bound, a first run of a large calendar holds up to 10,000 texts of 4 MiB each, more
  // than the store takes in one calendar's changes, so that such a calendar could never be synchronized.
  // The members it does not reach keep what the checkpoint knew of them and are read by the next run.
  std::uint64_t fetched_bytes = 0;
  bool run_full = false;
  for (const auto& response : listing) {
    auto href = response.href.href();
    if (!starts_inside(href, collection_text))
      co_return std::unexpected(ProviderError::protocol("CalDAV resource is outside its collection"));
    auto etag = QP_CO_TRY(listed_etag(response));
    if (!listed.insert(href).second || listed.size() > kMaxResources)
      co_return std::unexpected(ProviderError::protocol("Duplicate or excessive CalDAV resources"));
    auto known = previous.find(href);
    if (known != previous.end() && known->second == etag) {
      current[href] = std::move(etag);
      continue;
    }
    auto leave_for_next_run = [&] {
      if (known != previous.end()) current[href] = known->second;
      delta.deferred.push_back(href);
    };
    if (run_full) {
      leave_for_next_run();
      continue;
    }
    QP_CO_LET(auto fetched, get_resource(session, response.href, etag));
    if (fetched_bytes > 0 && fetched.text.size() > run_limit - std::min(run_limit, fetched_bytes)) {
      run_full = true;
      leave_for_next_run();
      continue;
    }
    fetched_bytes += fetched.text.size();
    auto uid = QP_CO_TRY(resource_uid(CollectionKind::Events, fetched.text));
    current[href] = std::move(etag);
    delta.changed.push_back({{account, href, std::move(fetched.etag)},
                             std::move(uid),
                             unmark_client_scheduling(fetched.text),
                             known == previous.end()});
  }
  for (const auto& [href, etag] : previous) {
    if (!current.contains(href)) delta.removed.push_back(href);
  }
  delta.checkpoint = write_checkpoint({collection_text, std::move(current)});
  co_return delta;
}

}  // namespace quillpost_dav
