#include "quillpost_dav/discovery.hpp"

#include <algorithm>
#include <map>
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

void add_unique(std::vector<url::Url>& list, url::Url u) {
  if (std::ranges::none_of(list, [&](const url::Url& seen) { return seen.href() == u.href(); })) {
    list.push_back(std::move(u));
  }
}

}  // namespace

bool DiscoveredCollection::holds(CollectionKind kind) const {
  switch (kind) {
    case CollectionKind::Events:
      return events;
    case CollectionKind::Tasks:
      return tasks;
    case CollectionKind::Contacts:
      return contacts;
  }
  return false;
}

boost::asio::awaitable<DavResult<std::vector<url::Url>>> discover_homes(
    std::shared_ptr<const CalDavSession> session) {
  std::vector<url::Url> starts{session->base_url};
  if (session->carddav_url) add_unique(starts, *session->carddav_url);

  // The principal, reported by the base address.
  std::vector<url::Url> candidates = starts;
  {
    QP_CO_LET(auto answer, propfind(session, session->base_url, "0"));
    for (const auto& response : answer) {
      auto principal = QP_CO_TRY(property_href(*session, response, kDavNs, "current-user-principal"));
      if (principal) {
        add_unique(candidates, std::move(*principal));
        break;
      }
    }
  }

  // The home sets the candidates name.
  std::vector<url::Url> homes;
  for (const auto& candidate : candidates) {
    QP_CO_LET(auto answer, propfind(session, candidate, "0"));
    for (const auto& response : answer) {
      for (auto ns_name :
           {std::pair{kCalDavNs, "calendar-home-set"}, std::pair{kCardDavNs, "addressbook-home-set"}}) {
        auto home = QP_CO_TRY(property_href(*session, response, ns_name.first, ns_name.second));
        if (home) add_unique(homes, std::move(*home));
      }
    }
  }
  if (homes.empty()) homes = starts;
  co_return homes;
}

boost::asio::awaitable<DavResult<std::vector<DiscoveredCollection>>> list_homes(
    std::shared_ptr<const CalDavSession> session, std::vector<url::Url> homes) {
  std::map<std::string, DiscoveredCollection> found;
  for (const auto& home : homes) {
    QP_CO_LET(auto answer, propfind(session, home, "1"));
    for (const auto& response : answer) {
      if (!is_collection_path(response.href)) continue;
      const auto* type = first_child(response.props, kDavNs, "resourcetype");
      if (!type) continue;
      bool calendar = std::ranges::any_of(
          type->children, [](const DavElement& c) { return contains_element(c, kCalDavNs, "calendar"); });
      bool address_book = std::ranges::any_of(
          type->children, [](const DavElement& c) { return contains_element(c, kCardDavNs, "addressbook"); });
      const auto* components = first_child(response.props, kCalDavNs, "supported-calendar-component-set");
      DiscoveredCollection entry;
      entry.href = response.href.href();
      entry.events = calendar && (!components || lists_component(*components, "VEVENT"));
      entry.tasks = calendar && components && lists_component(*components, "VTODO");
      entry.contacts = address_book;
      if (!entry.events && !entry.tasks && !entry.contacts) continue;
      if (const auto* privileges = first_child(response.props, kDavNs, "current-user-privilege-set")) {
        entry.writable = privilege_held(*privileges, "write") || privilege_held(*privileges, "all");
      }
      auto name = child_text(response.props, kDavNs, "displayname");
      entry.name = name ? std::move(*name) : std::string(calendar ? "Calendar" : "Address book");
      found[entry.href] = std::move(entry);
    }
  }
  std::vector<DiscoveredCollection> out;
  out.reserve(found.size());
  for (auto& [href, entry] : found) out.push_back(std::move(entry));
  co_return out;
}

boost::asio::awaitable<DavResult<std::vector<DiscoveredCollection>>> discover_collections(
    std::shared_ptr<const CalDavSession> session) {
  QP_CO_LET(auto homes, discover_homes(session));
  co_return co_await list_homes(std::move(session), std::move(homes));
}

std::optional<std::vector<DiscoveredCollection>> DiscoveryMemo::take_for_listing(CollectionKind kind) {
  std::lock_guard guard(lock_);
  auto& used = used_[static_cast<std::size_t>(kind)];
  if (!found_ || used) return std::nullopt;
  used = true;
  return found_;
}

std::optional<std::vector<DiscoveredCollection>> DiscoveryMemo::latest() const {
  std::lock_guard guard(lock_);
  return found_;
}

std::optional<std::vector<url::Url>> DiscoveryMemo::homes() const {
  std::lock_guard guard(lock_);
  return homes_;
}

void DiscoveryMemo::remember(std::vector<url::Url> homes, std::vector<DiscoveredCollection> found,
                             std::optional<CollectionKind> listing) {
  std::lock_guard guard(lock_);
  homes_ = std::move(homes);
  found_ = std::move(found);
  used_ = {};
  if (listing) used_[static_cast<std::size_t>(*listing)] = true;
}

void DiscoveryMemo::remember_listing(std::vector<DiscoveredCollection> found,
                                     std::optional<CollectionKind> listing) {
  std::lock_guard guard(lock_);
  found_ = std::move(found);
  used_ = {};
  if (listing) used_[static_cast<std::size_t>(*listing)] = true;
}

void DiscoveryMemo::remember_for_checks(std::vector<DiscoveredCollection> found) {
  std::lock_guard guard(lock_);
  found_ = std::move(found);
  used_.fill(true);
}

void DiscoveryMemo::forget() {
  std::lock_guard guard(lock_);
  homes_.reset();
  found_.reset();
}

namespace {

// A new listing for `memo`: of the home sets it keeps, else of a new discovery's, which it then keeps.
// `listing` marks the kind that asked; none for a check, whose answer serves no listing.
boost::asio::awaitable<DavResult<std::vector<DiscoveredCollection>>> list_afresh(
    std::shared_ptr<const CalDavSession> session, std::shared_ptr<DiscoveryMemo> memo,
    std::optional<CollectionKind> listing) {
  if (!memo) co_return co_await discover_collections(std::move(session));
  if (auto kept = memo->homes()) {
    QP_CO_LET(auto found, list_homes(std::move(session), std::move(*kept)));
    if (listing) {
      memo->remember_listing(found, listing);
    } else {
      memo->remember_for_checks(found);
    }
    co_return found;
  }
  QP_CO_LET(auto homes, discover_homes(session));
  QP_CO_LET(auto found, list_homes(std::move(session), homes));
  memo->remember(std::move(homes), found, listing);
  if (!listing) memo->remember_for_checks(found);
  co_return found;
}

}  // namespace

boost::asio::awaitable<DavResult<std::vector<DiscoveredCollection>>> collections_for_listing(
    std::shared_ptr<const CalDavSession> session, CollectionKind kind) {
  std::shared_ptr<DiscoveryMemo> memo = session->discovery;
  if (memo) {
    if (auto kept = memo->take_for_listing(kind)) co_return std::move(*kept);
  }
  co_return co_await list_afresh(std::move(session), memo, kind);
}

boost::asio::awaitable<DavResult<bool>> collection_listed(std::shared_ptr<const CalDavSession> session,
                                                          std::string href, CollectionKind kind) {
  auto lists = [&href, kind](const std::vector<DiscoveredCollection>& collections) {
    return std::ranges::any_of(
        collections, [&](const DiscoveredCollection& c) { return c.href == href && c.holds(kind); });
  };
  const std::shared_ptr<DiscoveryMemo> memo = session->discovery;
  if (memo) {
    if (auto kept = memo->latest(); kept && lists(*kept)) co_return true;
  }
  QP_CO_LET(auto found, list_afresh(std::move(session), memo, std::nullopt));
  co_return lists(found);
}

boost::asio::awaitable<DavResult<url::Url>> writable_collection_url(
    quillpost_contracts::identity::LocalId account, std::shared_ptr<const CalDavSession> session,
    quillpost_contracts::identity::RemoteRef collection, CollectionKind kind) {
  auto resolved = QP_CO_TRY(reference_url(account, session->base_url, collection));
  if (!is_collection_path(resolved))
    co_return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
  QP_CO_LET(auto collections, discover_collections(session));
  auto text = resolved.href();
  bool listed = std::ranges::any_of(collections, [&](const DiscoveredCollection& c) {
    return c.href == text && c.writable && c.holds(kind);
  });
  if (!listed) co_return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
  co_return std::move(resolved);
}

DavResult<url::Url> reference_url(quillpost_contracts::identity::LocalId account, const url::Url& base,
                                  const quillpost_contracts::identity::RemoteRef& reference) {
  if (reference.account_id != account)
    return std::unexpected(ProviderError::auth(AuthError::PermissionDenied));
  if (reference.remote_id.size() > kMaxReferenceBytes) {
    return std::unexpected(ProviderError::protocol("DAV reference exceeds limits"));
  }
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
