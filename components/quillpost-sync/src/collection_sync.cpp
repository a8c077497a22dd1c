#include "quillpost_sync/collaboration/collection_sync.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_contracts/provider/contacts_provider.hpp"
#include "quillpost_contracts/provider/tasks_provider.hpp"
#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_ical/stored_events.hpp"
#include "quillpost_ical/tasks.hpp"
#include "quillpost_platform/blocking_each.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/calendar_store.hpp"
#include "quillpost_store/contact_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_vcard/vcard.hpp"

namespace quillpost_sync {

namespace qs = quillpost_store;
namespace qc = quillpost_contracts;
using qc::provider::ProviderError;
using qc::provider::ProviderErrorKind;

// --- store operations ---------------------------------------------------------------------------

namespace {

/// The held lock and the account's stored collections of one kind.
struct LockedCollections {
  qs::send_replay::OutboundLock lock;
  std::vector<qs::StoredCheckpoint> stored;
};

// Takes the outbound lock (Store `Busy` when held elsewhere), then lists the stored collections; a
// failing list releases the lock.
template <class List>
std::expected<LockedCollections, qs::StoreError> lock_and_list(const qs::Store& store, std::int64_t account,
                                                               List list) {
  auto lock = QP_TRY(qs::send_replay::lock_outbound(store, account));
  // A failing list drops the lock on the way out.
  auto stored = QP_TRY(list());
  return LockedCollections{std::move(lock), std::move(stored)};
}

// What a contact or task whose text cannot be read is reported as.
qs::StoreError unreadable_body(qs::CollaborationKind kind) {
  return qs::StoreError::invalid(kind == qs::CollaborationKind::Tasks ? "Cannot parse remote VTODO"
                                                                      : "Cannot parse remote vCard");
}

std::expected<void, qs::StoreError> read_resource(qs::CollaborationResource& resource,
                                                  qs::CollaborationKind kind) {
  if (kind == qs::CollaborationKind::Tasks) {
    auto parsed = quillpost_ical::edits::parse_task_calendar(resource.body);
    if (!parsed) return std::unexpected(unreadable_body(kind));
    qc::model::Task task;
    task.uid = parsed->uid;
    task.title = parsed->title;
    task.description = parsed->description;
    task.start = parsed->start;
    task.due = parsed->due;
    task.tz = parsed->tz;
    task.status = parsed->status;
    task.percent_complete = parsed->percent_complete;
    task.priority = parsed->priority;
    task.completed_at = parsed->completed_at;
    resource.task = std::move(task);
    return {};
  }
  auto card = quillpost_vcard::parse_vcard(resource.body);
  if (!card) return std::unexpected(unreadable_body(kind));
  qc::model::Contact contact;
  contact.uid = card->uid;
  contact.display_name = card->display_name;
  contact.given = card->given;
  contact.family = card->family;
  contact.org = card->org;
  contact.title = card->title;
  contact.emails = card->emails;
  contact.phones = card->phones;
  contact.addresses = card->addresses;
  contact.notes = card->notes;
  resource.contact = std::move(contact);
  return {};
}

std::expected<LockedCollections, qs::StoreError> lock_and_list_calendars(const qs::Store& store,
                                                                         std::int64_t account) {
  return lock_and_list(store, account, [&] { return qs::list_account_calendars(store, account); });
}

std::expected<LockedCollections, qs::StoreError> lock_and_list_address_books(const qs::Store& store,
                                                                             std::int64_t account) {
  return lock_and_list(store, account,
                       [&]() -> std::expected<std::vector<qs::StoredCheckpoint>, qs::StoreError> {
                         std::vector<qs::StoredCheckpoint> stored;
                         for (auto& book : QP_TRY(qs::list_addressbooks(store, account)))
                           stored.push_back({std::move(book.remote.remote_id), std::move(book.sync_token)});
                         return stored;
                       });
}

std::expected<LockedCollections, qs::StoreError> lock_and_list_task_lists(const qs::Store& store,
                                                                          std::int64_t account) {
  return lock_and_list(store, account, [&] {
    return qs::list_account_collections(store, account, qs::CollaborationKind::Tasks);
  });
}

// Reads every contact or task body, leaving out one that cannot be read: its stored item is kept, since the
// server still holds it and a listing of the whole collection must not remove it. Answers the first such
// failure. Failing the whole snapshot for it instead would hold every later change of the account's address
// books (or task lists) back for as long as the server keeps that item, which the user cannot remove here.
std::optional<qs::StoreError> read_resources(std::vector<qs::CollaborationCollection>& collections,
                                             qs::CollaborationKind kind) {
  std::optional<qs::StoreError> skipped;
  for (auto& collection : collections) {
    std::erase_if(collection.resources, [&](qs::CollaborationResource& resource) {
      auto read = read_resource(resource, kind);
      if (read) return false;
      if (!skipped) skipped = read.error();
      collection.kept.push_back(resource.remote.remote_id);
      return true;
    });
  }
  return skipped;
}

// Reads every contact or task body, then applies the snapshot; the lock is released afterwards whatever
// the outcome. A body that cannot be read, like an item the provider listed but could not read
// (`provider_unreadable`), is left out, its stored item kept, and, once the rest is stored, reported as
// Store Invalid "Cannot parse remote vCard" or "Cannot parse remote VTODO".
std::expected<void, SyncError> apply_collaboration_snapshot(
    qs::send_replay::OutboundLock lock, const qs::Store& store, std::int64_t account,
    std::vector<qs::CollaborationCollection> collections, qs::CollaborationKind kind,
    bool provider_unreadable) {
  // The lock ends with this call, whatever its outcome.
  qs::send_replay::OutboundLock held = std::move(lock);
  // A body that cannot be read is left out; the rest is stored and the first such failure reported.
  std::optional<qs::StoreError> skipped = read_resources(collections, kind);
  auto applied = qs::apply_collaboration_snapshot(store, account, std::move(collections), kind);
  if (!applied) return std::unexpected(SyncError::store(applied.error()));
  if (skipped) return std::unexpected(SyncError::store(std::move(*skipped)));
  if (provider_unreadable) return std::unexpected(SyncError::store(unreadable_body(kind)));
  return {};
}

}  // namespace

// --- calendars ----------------------------------------------------------------------------------

namespace calendar {

qc::support::DateRange event_window(qc::DateTime now) {
  using namespace std::chrono;
  const auto day = floor<days>(sys_seconds(seconds(now.unix_seconds)));
  const year this_year = year_month_day(day).year();
  auto first_of = [](year y) {
    return qc::DateTime{sys_days(y / January / 1).time_since_epoch().count() * 86400, 0};
  };
  return {first_of(this_year - years(5)), first_of(this_year + years(6))};
}

std::expected<void, ProviderError> check_calendar_limits(
    const std::vector<qc::support::RemoteEvent>& resources) {
  if (resources.size() > kMaxCalendarItems)
    return std::unexpected(ProviderError::protocol("Calendar synchronization exceeds limits"));
  std::uint64_t bytes = 0;
  for (const auto& resource : resources) {
    if (resource.ical.size() > kMaxCalendarBytes - bytes)
      return std::unexpected(ProviderError::protocol("Calendar synchronization exceeds limits"));
    bytes += resource.ical.size();
  }
  return {};
}

std::expected<std::vector<qs::RemoteEventResource>, ProviderError> parse_calendar_resources(
    std::vector<qc::support::RemoteEvent> resources, const std::vector<std::string>& owner_addresses) {
  std::vector<qs::RemoteEventResource> out;
  out.reserve(resources.size());
  for (auto& resource : resources) {
    auto parsed = quillpost_ical::protocol::parse_event_calendar(resource.ical, "UTC");
    if (!parsed) return std::unexpected(ProviderError::protocol("Cannot parse remote calendar resource"));
    const quillpost_ical::protocol::ParsedEvent* master = nullptr;
    for (const auto& event : parsed->events) {
      if (event.uid != resource.uid)
        return std::unexpected(ProviderError::protocol("Remote calendar resource UID mismatch"));
      if (!master && !event.recurrence_id) master = &event;
    }
    if (!master)
      return std::unexpected(ProviderError::unsupported("Detached calendar resources without a master"));
    if (!master->fields) return std::unexpected(ProviderError::unsupported("Remote calendar metadata"));
    qc::model::Event stored;
    stored.uid = resource.uid;
    auto record = quillpost_ical::write::verify_stored_event_uid(*master, std::move(stored), owner_addresses);
    if (!record) return std::unexpected(ProviderError::unsupported("Remote calendar metadata"));
    out.push_back(
        {std::move(resource.remote), std::move(resource.uid), std::move(resource.ical), std::move(*record)});
  }
  return out;
}

namespace {

// Failures that concern one calendar only; anything else concerns the whole account.
bool concerns_one_calendar(const SyncError& error) {
  const ProviderError* e = error.provider_error();
  if (!e) return false;
  switch (e->kind()) {
    case ProviderErrorKind::Tls:
    case ProviderErrorKind::UnencryptedConnection:
    case ProviderErrorKind::NotFound:
    case ProviderErrorKind::Conflict:
    case ProviderErrorKind::SenderForbidden:
    case ProviderErrorKind::TooLarge:
    case ProviderErrorKind::Unsupported:
    case ProviderErrorKind::Protocol:
      return true;
    case ProviderErrorKind::Auth:
      return e->auth_error() == qc::provider::AuthError::PermissionDenied;
    default:
      return false;
  }
}

qs::CalendarCatalogEntry catalog_entry(const qc::support::RemoteCalendar& remote) {
  return {remote.remote,     remote.name,      remote.colour,   remote.owner,
          remote.is_default, remote.can_write, remote.is_shared};
}

std::optional<std::string> stored_token(const std::vector<qs::StoredCheckpoint>& stored,
                                        const std::string& remote_id) {
  for (const auto& entry : stored)
    if (entry.remote_id == remote_id) return entry.sync_token;
  return std::nullopt;
}

struct LockedCalendars {
  LockedCollections locked;
  std::vector<std::string> owner_addresses;
};

struct ReadResources {
  std::vector<qs::RemoteEventResource> resources;
  std::optional<ProviderError> skipped;
  std::vector<std::string> refused;  // server ids of the resources left out
};

// One calendar's changes ready for the store, with the failure of the first resource left out.
struct FetchedCalendar {
  qs::CalendarEventChanges changes;
  std::optional<ProviderError> skipped;
};

// Reads each resource on its own on the blocking pool, several at once: one that cannot be read is left out
// and reported (the first in the calendar's order), the others are kept in that order. Failing the whole
// calendar for it would hold every later change of that calendar back for as long as the server keeps the
// resource, and the user could not remove it here: an appointment that cannot be read is never shown.
boost::asio::awaitable<std::expected<ReadResources, SyncError>> read_resources(
    SyncEnvironment env, std::vector<qc::support::RemoteEvent> joined, std::vector<std::string> owners) {
  std::vector<std::string> ids;
  ids.reserve(joined.size());
  for (const auto& resource : joined) ids.push_back(resource.remote.remote_id);
  std::vector<std::optional<std::expected<std::vector<qs::RemoteEventResource>, ProviderError>>> read(
      joined.size());
  auto parse_one = [&](std::size_t i) {
    try {
      std::vector<qc::support::RemoteEvent> one;
      one.push_back(std::move(joined[i]));
      read[i] = parse_calendar_resources(std::move(one), owners);
    } catch (...) {
      read[i].reset();
    }
  };
  co_await quillpost_platform::blocking_each(*env.blocking, joined.size(), parse_one);
  ReadResources out;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (!read[i]) co_return std::unexpected(SyncError::worker_stopped());
    auto& one = *read[i];
    if (one) {
      out.resources.push_back(std::move(one->front()));
      continue;
    }
    out.refused.push_back(std::move(ids[i]));
    if (!out.skipped) out.skipped = std::move(one.error());
  }
  co_return out;
}

std::vector<qc::support::RemoteEvent> new_and_changed(qc::support::EventChanges& changes) {
  std::vector<qc::support::RemoteEvent> joined = std::move(changes.created);
  joined.insert(joined.end(), std::make_move_iterator(changes.updated.begin()),
                std::make_move_iterator(changes.updated.end()));
  return joined;
}

// What one calendar's fetch gives: its changes, or the failure to sort. The whole answer is read before any
// of it is stored.
boost::asio::awaitable<std::expected<FetchedCalendar, SyncError>> fetch_calendar(
    SyncEnvironment env, qc::provider::CalendarProvider* calendar, qc::support::RemoteCalendar remote,
    std::optional<std::string> token, qc::support::DateRange window, std::vector<std::string> owners) {
  const std::optional<std::string> base = token;
  auto fetched = co_await calendar->sync_events(remote.remote, token, window);
  if (!fetched && token && fetched.error().is(ProviderErrorKind::Conflict)) {
    // The server no longer knows the checkpoint: list the calendar whole.
    token.reset();
    fetched = co_await calendar->sync_events(remote.remote, std::nullopt, window);
  }
  if (!fetched) co_return std::unexpected(SyncError::provider(fetched.error()));

  std::vector<qc::support::RemoteEvent> joined = new_and_changed(*fetched);
  if (auto limits = check_calendar_limits(joined); !limits)
    co_return std::unexpected(SyncError::provider(limits.error()));
  QP_CO_LET(auto parsed, read_resources(env, std::move(joined), std::move(owners)));

  // Members the provider listed but could not read are reported, once the others are stored, as a resource
  // read here that cannot be parsed.
  if (!parsed.skipped && !fetched->unreadable.empty())
    parsed.skipped = ProviderError::protocol("Cannot parse remote calendar resource");
  qs::CalendarEventChanges changes;
  changes.calendar = catalog_entry(remote);
  changes.sync_token = std::move(fetched->checkpoint);
  changes.events = std::move(parsed.resources);
  changes.deleted = std::move(fetched->removed);
  changes.since = base;
  changes.complete = !token;
  // Resources the server still holds but that could not be read, or that are left for the next pass, stay as
  // stored: a complete listing would otherwise take them for removed.
  for (auto* kept : {&parsed.refused, &fetched->unreadable, &fetched->deferred})
    changes.earlier.insert(changes.earlier.end(), std::make_move_iterator(kept->begin()),
                           std::make_move_iterator(kept->end()));
  co_return FetchedCalendar{std::move(changes), std::move(parsed.skipped)};
}

}  // namespace

boost::asio::awaitable<std::expected<void, SyncError>> sync_calendars(
    SyncEnvironment env, qs::Store store, std::shared_ptr<qc::provider::AccountProvider> provider,
    std::int64_t account) {
  auto caps = co_await provider->capabilities();
  if (!caps.calendar) co_return std::expected<void, SyncError>{};
  qc::provider::CalendarProvider* calendar = provider->calendar();
  if (!calendar) co_return std::expected<void, SyncError>{};

  auto lock_and_list = [&]() -> std::expected<LockedCalendars, qs::StoreError> {
    auto locked = QP_TRY(lock_and_list_calendars(store, account));
    auto owners = QP_TRY(qs::calendar_rows::own_addresses_by_account(store));
    return LockedCalendars{std::move(locked), std::move(owners[account])};
  };
  QP_CO_LET(LockedCalendars held, run_store_op(env.blocking, lock_and_list));

  const auto window = event_window(qc::DateTime::from_sys(env.clock->now()));
  auto listed = co_await calendar->list_calendars();
  if (!listed) co_return std::unexpected(SyncError::provider(listed.error()));

  std::vector<qs::CalendarCatalogEntry> catalog;
  for (const auto& remote : *listed) catalog.push_back(catalog_entry(remote));
  auto store_catalog = [&] {
    return qs::apply_calendar_snapshot(store, account, catalog, std::vector<qs::CalendarEventChanges>{});
  };
  QP_CO_AWAIT_CHECK(run_store_op(env.blocking, store_catalog));

  std::optional<SyncError> pending;
  for (const auto& remote : *listed) {
    auto token = stored_token(held.locked.stored, remote.remote.remote_id);
    auto changes = co_await fetch_calendar(env, &*calendar, remote, token, window, held.owner_addresses);
    if (!changes) {
      if (!concerns_one_calendar(changes.error())) co_return std::unexpected(changes.error());
      pending = changes.error();
      continue;
    }
    std::vector<qs::CalendarEventChanges> batch;
    batch.push_back(std::move(changes->changes));
    auto store_events = [&] { return qs::apply_calendar_snapshot(store, account, std::nullopt, batch); };
    QP_CO_AWAIT_CHECK(run_store_op(env.blocking, store_events));
    if (changes->skipped) pending = SyncError::provider(std::move(*changes->skipped));
  }
  if (pending) co_return std::unexpected(std::move(*pending));
  co_return std::expected<void, SyncError>{};
}

}  // namespace calendar

// --- address books and task lists ---------------------------------------------------------------

namespace collaboration {

namespace {

struct ContactsKind {
  static constexpr qs::CollaborationKind kind = qs::CollaborationKind::Contacts;
  static bool offered(const qc::provider::CapabilitySet& caps) { return caps.contacts; }
  static qc::provider::ContactsProvider* of(qc::provider::AccountProvider& p) { return p.contacts(); }
  static auto list(qc::provider::ContactsProvider& p) { return p.list_address_books(); }
  using Changes = qc::support::ContactChanges;
  static auto changes(qc::provider::ContactsProvider& p, qc::identity::RemoteRef ref,
                      std::optional<std::string> token) {
    return p.sync_contacts(std::move(ref), std::move(token));
  }
  static std::string body(qc::support::RemoteContact& item) { return std::move(item.vcard); }
  static std::expected<LockedCollections, qs::StoreError> lock(const qs::Store& s, std::int64_t a) {
    return lock_and_list_address_books(s, a);
  }
};

struct TasksKind {
  static constexpr qs::CollaborationKind kind = qs::CollaborationKind::Tasks;
  static bool offered(const qc::provider::CapabilitySet& caps) { return caps.tasks; }
  static qc::provider::TasksProvider* of(qc::provider::AccountProvider& p) { return p.tasks(); }
  static auto list(qc::provider::TasksProvider& p) { return p.list_task_lists(); }
  using Changes = qc::support::TaskChanges;
  static auto changes(qc::provider::TasksProvider& p, qc::identity::RemoteRef ref,
                      std::optional<std::string> token) {
    return p.sync_tasks(std::move(ref), std::move(token));
  }
  static std::string body(qc::support::RemoteTask& item) { return std::move(item.vtodo); }
  static std::expected<LockedCollections, qs::StoreError> lock(const qs::Store& s, std::int64_t a) {
    return lock_and_list_task_lists(s, a);
  }
};

// The new and changed items of one answer as the store takes them.
template <class Kind>
std::vector<qs::CollaborationResource> resources_of(typename Kind::Changes& changes) {
  std::vector<qs::CollaborationResource> out;
  for (auto* list : {&changes.created, &changes.updated}) {
    for (auto& item : *list) {
      qs::CollaborationResource resource;
      resource.remote = item.remote;
      resource.body = Kind::body(item);
      out.push_back(std::move(resource));
    }
  }
  return out;
}

template <class Kind>
boost::asio::awaitable<std::expected<void, SyncError>> sync_collections(
    SyncEnvironment env, qs::Store store, std::shared_ptr<qc::provider::AccountProvider> provider,
    std::int64_t account) {
  auto caps = co_await provider->capabilities();
  if (!Kind::offered(caps)) co_return std::expected<void, SyncError>{};
  auto* items = Kind::of(*provider);
  if (!items) co_return std::expected<void, SyncError>{};

  auto lock = [&] { return Kind::lock(store, account); };
  QP_CO_LET(LockedCollections held, run_store_op(env.blocking, lock));

  auto listed = co_await Kind::list(*items);
  if (!listed) co_return std::unexpected(SyncError::provider(listed.error()));

  std::vector<qs::CollaborationCollection> collections;
  // Whether the provider listed items it could not read, reported once everything is stored.
  bool unreadable = false;
  for (auto& remote : *listed) {
    std::optional<std::string> token;
    for (const auto& stored : held.stored)
      if (stored.remote_id == remote.remote.remote_id) token = stored.sync_token;
    const std::optional<std::string> base = token;

    qs::CollaborationCollection collection;
    collection.remote = remote.remote;
    collection.name = remote.name;
    collection.can_write = remote.can_write;
    collection.tasks = Kind::kind == qs::CollaborationKind::Tasks;
    collection.base_checkpoint = base;
    // The whole answer is read before anything of the kind is stored.
    auto fetched = co_await Kind::changes(*items, remote.remote, token);
    if (!fetched && token && fetched.error().is(ProviderErrorKind::Conflict)) {
      token.reset();
      fetched = co_await Kind::changes(*items, remote.remote, std::nullopt);
    }
    if (!fetched) co_return std::unexpected(SyncError::provider(fetched.error()));

    collection.new_checkpoint = std::move(fetched->checkpoint);
    collection.deleted = std::move(fetched->removed);
    collection.full = !token;
    unreadable = unreadable || !fetched->unreadable.empty();
    collection.kept = std::move(fetched->unreadable);
    // Items left for the next pass stay as stored too.
    collection.kept.insert(collection.kept.end(), fetched->deferred.begin(), fetched->deferred.end());
    collection.resources = resources_of<Kind>(*fetched);
    collections.push_back(std::move(collection));
  }

  auto apply = [&] {
    return apply_collaboration_snapshot(std::move(held.lock), store, account, std::move(collections),
                                        Kind::kind, unreadable);
  };
  QP_CO_AWAIT_CHECK(run_store_op(env.blocking, apply));
  co_return std::expected<void, SyncError>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, SyncError>> sync_address_books(
    SyncEnvironment env, qs::Store store, std::shared_ptr<qc::provider::AccountProvider> provider,
    std::int64_t account) {
  co_return co_await sync_collections<ContactsKind>(std::move(env), std::move(store), std::move(provider),
                                                    account);
}

boost::asio::awaitable<std::expected<void, SyncError>> sync_task_lists(
    SyncEnvironment env, qs::Store store, std::shared_ptr<qc::provider::AccountProvider> provider,
    std::int64_t account) {
  co_return co_await sync_collections<TasksKind>(std::move(env), std::move(store), std::move(provider),
                                                 account);
}

}  // namespace collaboration

}  // namespace quillpost_sync
