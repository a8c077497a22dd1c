#include "quillpost_dav/discovery.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_dav/multistatus.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_dav {

namespace url = quillpost_net::url;
using quillpost_contracts::provider::AuthError;

namespace {

// Whether a supported-calendar-component-set lists the component `name`.
bool lists_component(const DavElement& set, std::string_view name) {
  return std::ranges::any_of(set.children, [&](const DavElement& comp) {
    if (comp.namespace_uri != kCalDavNs || comp.name != "comp") return false;
    auto value = comp.attribute("name");
    return value && *value == name;
  });
}

bool privilege_held(const DavElement& set, std::string_view privilege) {
  return std::ranges::any_of(
      set.children, [&](const DavElement& child) { return contains_element(child, kDavNs, privilege); });
}

// The first href of the first property `ns`:`name` of a response, resolved against the base address.
DavResult<std::optional<url::Url>> property_href(const CalDavSession& session, const DavResponse& response,
                                                 std::string_view ns, std::string_view name) {
  const auto* property = first_child(response.props, ns, name);
  if (!property) return std::optional<url::Url>{};
  auto text = child_text(*property, kDavNs, "href");
  if (!text) return std::optional<url::Url>{};
  auto resolved = QP_TRY(resolve_server_href(session.base_url, *text));
  return std::optional<url::Url>(std::move(resolved));
}

// The calendar a response of a home set's listing names, when it is one that takes events.
std::optional<DiscoveredCalendar> calendar_of(const DavResponse& response) {
  if (!is_collection_path(response.href)) return std::nullopt;
  const auto* type = first_child(response.props, kDavNs, "resourcetype");
  if (!type || std::ranges::none_of(type->children, [](const DavElement& c) {
        return contains_element(c, kCalDavNs, "calendar");
      }))
    return std::nullopt;
  const auto* components = first_child(response.props, kCalDavNs, "supported-calendar-component-set");
  if (components && !lists_component(*components, "VEVENT")) return std::nullopt;
  DiscoveredCalendar entry;
  entry.href = response.href.href();
  if (const auto* privileges = first_child(response.props, kDavNs, "current-user-privilege-set")) {
    entry.writable = privilege_held(*privileges, "write") || privilege_held(*privileges, "all");
  }
  auto name = child_text(response.props, kDavNs, "displayname");
  entry.name = name ? std::move(*name) : std::string("Calendar");
  return entry;
}

// The calendar home sets: those the principal (and the base address) name, or the base address alone.
boost::asio::awaitable<DavResult<std::vector<url::Url>>> calendar_homes(
    std::shared_ptr<const CalDavSession> session) {
  std::vector<url::Url> candidates{session->base_url};
  {
    QP_CO_LET(auto answer, propfind(session, session->base_url, "0"));
    for (const auto& response : answer) {
      auto principal = QP_CO_TRY(property_href(*session, response, kDavNs, "current-user-principal"));
      if (principal) {
        if (principal->href() != session->base_url.href()) candidates.push_back(std::move(*principal));
        break;
      }
    }
  }
  std::vector<url::Url> homes;
  for (const auto& candidate : candidates) {
    QP_CO_LET(auto answer, propfind(session, candidate, "0"));
    for (const auto& response : answer) {
      auto home = QP_CO_TRY(property_href(*session, response, kCalDavNs, "calendar-home-set"));
      if (home) homes.push_back(std::move(*home));
    }
  }
  if (homes.empty()) homes.push_back(session->base_url);
  co_return homes;
}

}  // namespace

boost::asio::awaitable<DavResult<std::vector<DiscoveredCalendar>>> discover_calendars(
    std::shared_ptr<const CalDavSession> session) {
  QP_CO_LET(auto homes, calendar_homes(session));
  std::map<std::string, DiscoveredCalendar> found;
  for (const auto& home : homes) {
    QP_CO_LET(auto answer, propfind(session, home, "1"));
    for (const auto& response : answer) {
      if (auto calendar = calendar_of(response)) found.insert_or_assign(calendar->href, std::move(*calendar));
    }
  }
  std::vector<DiscoveredCalendar> out;
  out.reserve(found.size());
  for (auto& [href, entry] : found) out.push_back(std::move(entry));
  co_return out;
}

boost::asio::awaitable<DavResult<url::Url>> writable_calendar_url(
    quillpost_contracts::identity::LocalId account, std::shared_ptr<const CalDavSession> session,
    quillpost_contracts::identity::RemoteRef calendar) {
  auto resolved = QP_CO_TRY(reference_url(account, session->base_url, calendar));
  if (!is_collection_path(resolved))
    co_return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
  QP_CO_LET(auto calendars, discover_calendars(session));
  auto text = resolved.href();
  bool listed = std::ranges::any_of(
      calendars, [&](const DiscoveredCalendar& c) { return c.href == text && c.writable; });
  if (!listed) co_return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
  co_return std::move(resolved);
}

boost::asio::awaitable<DavResult<url::Url>> new_event_url(quillpost_contracts::identity::LocalId account,
                                                          std::shared_ptr<const CalDavSession> session,
                                                          quillpost_contracts::identity::RemoteRef calendar,
                                                          std::string uid) {
  QP_CO_LET(auto collection, writable_calendar_url(account, std::move(session), std::move(calendar)));
  co_return new_resource_url(collection, uid, ".ics");
}

DavResult<url::Url> reference_url(quillpost_contracts::identity::LocalId account, const url::Url& base,
                                  const quillpost_contracts::identity::RemoteRef& reference) {
  if (reference.account_id != account)
    return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
  return resolve_server_href(base, reference.remote_id);
}

DavResult<url::Url> new_resource_url(const url::Url& collection, std::string_view key,
                                     std::string_view suffix) {
  namespace identity = quillpost_contracts::identity;
  auto name = identity::fingerprint_to_hex(identity::fingerprint_of(key));
  name += suffix;
  auto joined = url::resolve(collection, name);
  if (!joined) return std::unexpected(ProviderError::protocol("Invalid calendar resource path"));
  return std::move(*joined);
}

}  // namespace quillpost_dav
