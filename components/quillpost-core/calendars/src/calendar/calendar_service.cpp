#include "quillpost_core/calendars/calendar/calendar_service.hpp"

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "collaboration_items_internal.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/model/task.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_ical/dates.hpp"
#include "quillpost_ical/edits.hpp"
#include "quillpost_ical/event_writer.hpp"
#include "quillpost_ical/recurrence.hpp"
#include "quillpost_ical/stored_events.hpp"
#include "quillpost_ical/update.hpp"
#include "quillpost_net/url/url.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/calendar_store.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_core::calendar {

namespace {

namespace model = quillpost_contracts::model;
namespace qs = quillpost_store;
namespace rows = quillpost_store::calendar_rows;
using collaboration_items::sync_after_change;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;
using quillpost_ical::protocol::ParsedCalendar;
using quillpost_ical::protocol::ParsedEvent;

// Floating times and dates of stored resources are read as UTC, as the event record documents.
constexpr std::string_view kStoredZone = "UTC";

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool well_formed_colour(std::string_view colour) {
  return colour.size() == 7 && colour[0] == '#' && std::all_of(colour.begin() + 1, colour.end(), hex_digit);
}

DateTime now_utc(const Core& core) {
  // Stored calendar stamps are whole seconds.
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(core.clock().now());
  return DateTime{seconds.time_since_epoch().count(), 0};
}

// The component that stands for the whole resource: the series master or single event, else the first.
const ParsedEvent& main_component(const ParsedCalendar& calendar) {
  for (const ParsedEvent& event : calendar.events)
    if (!event.recurrence_id) return event;
  return calendar.events.front();
}

std::vector<std::string> owners_of(const std::map<std::int64_t, std::vector<std::string>>& owners,
                                   LocalId account) {
  auto found = owners.find(account.value());
  if (found == owners.end()) return {};
  return found->second;
}

std::expected<EventDetail, CoreError> detail_from_row(const qs::Store& store, const rows::EventRow& row) {
  auto parsed = QP_TRY(load_stored_calendar(store, row));
  if (parsed.events.empty()) return std::unexpected(protocol_error("Calendar resource has no event"));
  auto owners = rows::own_addresses_by_account(store);
  if (!owners) return std::unexpected(storage_error_to_core(owners.error()));
  auto event = quillpost_ical::write::verify_stored_event_uid(main_component(parsed), row.event,
                                                              owners_of(*owners, row.account_id));
  if (!event) return std::unexpected(provider_error_to_core(event.error()));
  // The record keeps its own recurrence identity: it names a detached occurrence stored apart, if any.
  event->recurrence_id = row.event.recurrence_id;
  return EventDetail{std::move(*event), row.event.ical_blob_ref};
}

// Where an occurrence is listed; none for an all-day occurrence that only the hours of the zone its dates
// were written in bring into the range.
std::optional<std::pair<DateTime, DateTime>> listed_times(
    const ParsedEvent& component, const quillpost_ical::protocol::Occurrence& occurrence, DateTime from,
    DateTime to) {
  // All-day occurrences are listed on their dates (midnight UTC), like the record itself, even where the
  // resource wrote its dates with a zone: east of UTC that zone's midnight falls on the day before.
  DateTime start = occurrence.start;
  DateTime end = occurrence.end;
  if (component.all_day && component.start_tzid) {
    start = quillpost_ical::protocol::all_day_date_in_utc(*component.start_tzid, start);
    end = quillpost_ical::protocol::all_day_date_in_utc(*component.start_tzid, end);
    if (!(start < to) || !(from < end)) return std::nullopt;
  }
  return std::pair{start, end};
}

// One occurrence of a stored appointment as the range lists it: the record with the occurrence's component
// applied.
std::expected<EventInstance, CoreError> range_instance(const rows::EventRow& row,
                                                       const ParsedEvent& component,
                                                       const quillpost_ical::protocol::Occurrence& occurrence,
                                                       const std::vector<std::string>& owners,
                                                       std::pair<DateTime, DateTime> times) {
  auto event = quillpost_ical::write::verify_stored_event_uid(component, row.event, owners);
  if (!event) return std::unexpected(provider_error_to_core(event.error()));
  event->recurrence_id = occurrence.recurrence_identity;
  // An appointment on its way to another calendar is shown there while the move is under way.
  if (row.moving_to) event->calendar_id = *row.moving_to;
  return EventInstance{std::move(*event), times.first, times.second, occurrence.recurrence_identity};
}

bool instance_before(const EventInstance& a, const EventInstance& b) {
  if (a.start != b.start) return a.start < b.start;
  if (a.event.id != b.event.id) return a.event.id.value() < b.event.id.value();
  return a.recurrence_id < b.recurrence_id;
}

// The link reads as a URL whose scheme is https, that names a host and carries no user name or password.
std::expected<void, CoreError> check_meeting_url(std::string_view url) {
  auto parsed = quillpost_net::url::parse(url);
  if (!parsed) return std::unexpected(protocol_error("Invalid meeting link"));
  if (parsed->scheme != "https" || !parsed->host || parsed->host->empty() || parsed->has_credentials())
    return std::unexpected(protocol_error("Meeting links require HTTPS without embedded credentials"));
  return {};
}

bool same_address_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

quillpost_ical::write::EventInput event_input(const EventDraft& draft, std::string uid) {
  quillpost_ical::write::EventInput input;
  input.uid = std::move(uid);
  input.title = draft.title;
  input.description = draft.description;
  input.location = draft.location;
  // A time in a zone that is UTC at all times is written as a UTC value ("…Z"), never with a TZID naming
  // UTC: such a parameter is not allowed on a UTC time and would need a zone definition of its own.
  // Other zones are kept: a series written in UTC would move by an hour across each daylight-saving
  // change of the zone the user planned it in.
  if (draft.tz && !quillpost_ical::protocol::zone_is_utc(*draft.tz)) input.tz = draft.tz;
  input.start = draft.start;
  input.end = draft.end;
  input.all_day = draft.all_day;
  auto& fields = input.fields;
  fields.organizer = draft.organizer;
  fields.attendees = draft.attendees;
  fields.reminders = draft.reminders;
  fields.meet = draft.meet;
  fields.attachments = draft.attachments;
  fields.status = draft.status;
  fields.transparency = draft.transparency;
  if (draft.recurrence) {
    fields.recurrence = quillpost_ical::write::RecurrenceFields{
        draft.recurrence->rrule, draft.recurrence->rdates, draft.recurrence->exdates};
  }
  return input;
}

// A new resource text read back, with the record the store keeps beside it: every content field of the
// master component.
struct ReadBack {
  ParsedCalendar parsed;
  model::Event record;
};

std::expected<ReadBack, CoreError> read_back(std::string_view text, model::Event base) {
  auto parsed = quillpost_ical::protocol::parse_event_calendar(text, kStoredZone);
  if (!parsed) return std::unexpected(provider_error_to_core(parsed.error()));
  auto record = quillpost_ical::write::verify_stored_event_uid(main_component(*parsed), std::move(base), {});
  if (!record) return std::unexpected(provider_error_to_core(record.error()));
  return ReadBack{std::move(*parsed), std::move(*record)};
}

std::string creation_key(LocalId calendar, std::string_view uid) {
  return "internal.event_creation." + std::to_string(calendar.value()) + "." +
         quillpost_contracts::identity::fingerprint_to_hex(
             quillpost_contracts::identity::fingerprint_of(uid));
}

// Stores the text as a blob and saves it; the blob's reference goes back when the save fails.
std::expected<rows::EventRow, CoreError> store_and_save(const qs::Store& store, const std::string& text,
                                                        rows::EventSave save) {
  return collaboration_items::store_blob_then_save(store, text, [&](const Fingerprint& blob) {
    save.blob = blob;
    return rows::save_event(store, save);
  });
}

}  // namespace

std::string display_colour(const rows::CalendarListing& listing) {
  if (listing.colour_override) return *listing.colour_override;
  if (well_formed_colour(listing.account_colour)) return listing.account_colour;
  const auto id = listing.calendar.id.value();
  return std::string(CALENDAR_PALETTE[static_cast<std::size_t>((id - 1) % 64)]);
}

boost::asio::awaitable<std::expected<std::vector<CalendarView>, CoreError>> list_calendars(Core core) {
  auto work = [](const qs::Store& store) -> std::expected<std::vector<CalendarView>, qs::StoreError> {
    auto listings = QP_TRY(rows::list_calendars(store));
    std::vector<CalendarView> views;
    views.reserve(listings.size());
    for (auto& listing : listings) {
      std::string colour = display_colour(listing);
      views.push_back(CalendarView{std::move(listing.calendar), listing.is_visible, std::move(colour)});
    }
    return views;
  };
  auto listed = co_await run_storage_task(core, work);
  co_return listed;
}

boost::asio::awaitable<std::expected<void, CoreError>> set_calendar_colour(Core core, LocalId calendar,
                                                                           std::string colour) {
  auto work = [calendar, &colour](const qs::Store& store) {
    return rows::set_calendar_colour(store, calendar.value(), colour);
  };
  auto set = co_await run_storage_task(core, work);
  co_return set;
}

boost::asio::awaitable<std::expected<void, CoreError>> set_calendar_visible(Core core, LocalId calendar,
                                                                            bool visible) {
  auto work = [calendar, visible](const qs::Store& store) {
    return rows::set_calendar_visible(store, calendar.value(), visible);
  };
  auto set = co_await run_storage_task(core, work);
  co_return set;
}

namespace {

// Parsed stored resources by their content address, shared by every reader in the process: a range, the
// reminders' window and the views ask for the same appointments again and again (on every change notice
// while a calendar syncs), and parsing a resource is most of a range's cost. The bytes are still read and
// checked against the address on every use; the address names the exact text, and parsing depends on
// nothing else, so an entry is never stale; the least recently used ones go once the texts held pass the
// budget.
class ParsedCalendarCache {
 public:
  static ParsedCalendarCache& shared() {
    static ParsedCalendarCache cache;
    return cache;
  }

  std::shared_ptr<const ParsedCalendar> find(const Fingerprint& address) {
    const std::scoped_lock lock(mutex_);
    auto found = entries_.find(address);
    if (found == entries_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second.place);
    return found->second.parsed;
  }

  void keep(const Fingerprint& address, std::shared_ptr<const ParsedCalendar> parsed) {
    const std::size_t cost = cost_of(*parsed);
    if (cost > kBudget / 4) return;
    const std::scoped_lock lock(mutex_);
    if (entries_.contains(address)) return;
    order_.push_front(address);
    entries_.emplace(address, Entry{std::move(parsed), cost, order_.begin()});
    held_ += cost;
    while (held_ > kBudget && !order_.empty()) {
      auto oldest = entries_.find(order_.back());
      held_ -= oldest->second.cost;
      entries_.erase(oldest);
      order_.pop_back();
    }
  }

 private:
  // The texts and what their components copy of them, with a round figure per component for the rest.
  static constexpr std::size_t kBudget = 16u << 20;
  static std::size_t cost_of(const ParsedCalendar& parsed) {
    std::size_t cost = 2 * parsed.source.size();
    for (const ParsedEvent& event : parsed.events) cost += 512 + event.component_size;
    return cost;
  }

  struct Entry {
    std::shared_ptr<const ParsedCalendar> parsed;
    std::size_t cost = 0;
    std::list<Fingerprint>::iterator place;
  };
  std::mutex mutex_;
  std::map<Fingerprint, Entry> entries_;
  std::list<Fingerprint> order_;
  std::size_t held_ = 0;
};

std::expected<std::shared_ptr<const ParsedCalendar>, CoreError> shared_stored_calendar(
    const qs::Store& store, const rows::EventRow& row) {
  // The bytes are read and checked against their address every time; only their parse is shared.
  auto bytes = qs::blobs::read_blob_limited(store, row.event.ical_blob_ref, kMaxStoredCalendarBytes);
  if (!bytes) return std::unexpected(storage_error_to_core(bytes.error()));
  auto& cache = ParsedCalendarCache::shared();
  std::shared_ptr<const ParsedCalendar> parsed = cache.find(row.event.ical_blob_ref);
  if (!parsed) {
    std::string text(bytes->begin(), bytes->end());
    if (!quillpost_platform::unicode::is_utf8(text))
      return std::unexpected(protocol_error("Calendar data is not UTF-8"));
    auto read = quillpost_ical::protocol::parse_event_calendar(text, kStoredZone);
    if (!read) return std::unexpected(provider_error_to_core(read.error()));
    parsed = std::make_shared<const ParsedCalendar>(std::move(*read));
    cache.keep(row.event.ical_blob_ref, parsed);
  }
  for (const ParsedEvent& event : parsed->events)
    if (event.uid != row.event.uid)
      return std::unexpected(protocol_error("Stored calendar UID does not match its content"));
  return parsed;
}

}  // namespace

std::expected<ParsedCalendar, CoreError> load_stored_calendar(const qs::Store& store,
                                                              const rows::EventRow& row) {
  auto parsed = QP_TRY(shared_stored_calendar(store, row));
  return *parsed;
}

namespace {

// The stored appointments a range reads, with the own addresses of every account.
struct RangeRecords {
  std::vector<rows::EventRow> records;
  std::map<std::int64_t, std::vector<std::string>> owners;
};

std::expected<RangeRecords, CoreError> range_records(const qs::Store& store,
                                                     const std::optional<std::vector<LocalId>>& calendars) {
  auto listings = rows::list_calendars(store);
  if (!listings) return std::unexpected(storage_error_to_core(listings.error()));
  std::set<std::int64_t> selected;
  if (calendars) {
    std::set<std::int64_t> known;
    for (const auto& listing : *listings) known.insert(listing.calendar.id.value());
    for (LocalId id : *calendars) {
      if (!known.contains(id.value()))
        return std::unexpected(provider_error_to_core(quillpost_contracts::provider::ProviderError{
            quillpost_contracts::provider::ProviderError::NotFound{}}));
      selected.insert(id.value());
    }
  } else {
    for (const auto& listing : *listings)
      if (listing.is_visible) selected.insert(listing.calendar.id.value());
  }
  const std::vector<std::int64_t> ids(selected.begin(), selected.end());
  auto records = rows::calendar_range_rows(store, ids, kMaxRangeRecords, kMaxRangeBodyBytes);
  if (!records) return std::unexpected(storage_error_to_core(records.error()));
  auto owners = rows::own_addresses_by_account(store);
  if (!owners) return std::unexpected(storage_error_to_core(owners.error()));
  return RangeRecords{std::move(*records), std::move(*owners)};
}

}  // namespace

std::expected<std::vector<EventInstance>, CoreError> collect_range_instances(
    const qs::Store& store, const std::optional<std::vector<LocalId>>& calendars, DateTime from,
    DateTime to) {
  auto [records, owners] = QP_TRY(range_records(store, calendars));
  std::vector<EventInstance> instances;
  std::uint64_t result_bytes = 0;
  std::map<std::pair<std::int64_t, std::string>, bool> series;
  const quillpost_contracts::support::DateRange range{from, to};
  for (const rows::EventRow& row : records) {
    auto parsed = QP_TRY(shared_stored_calendar(store, row));
    const bool has_master = std::any_of(parsed->events.begin(), parsed->events.end(),
                                        [](const ParsedEvent& e) { return !e.recurrence_id; });
    auto [seen, inserted] = series.emplace(
        std::make_pair(row.moving_to.value_or(row.event.calendar_id).value(), row.event.uid), has_master);
    if (!inserted) {
      if (!(seen->second && has_master))
        return std::unexpected(
            provider_error_to_core(quillpost_contracts::provider::ProviderError::unsupported(
                "Calendar series split across multiple resources")));
      seen->second = has_master;
    }
    // One occurrence more than the answer may still take: the engine stops a longer series by itself, so a
    // series of millions of occurrences costs no more than the answer could hold.
    const auto budget = static_cast<std::uint16_t>(kMaxRangeInstances + 1 - instances.size());
    auto occurrences = quillpost_ical::protocol::expand_occurrences(*parsed, range, budget);
    if (!occurrences) return std::unexpected(provider_error_to_core(occurrences.error()));
    const std::vector<std::string> own = owners_of(owners, row.account_id);
    for (const auto& occurrence : *occurrences) {
      if (instances.size() == kMaxRangeInstances)
        return std::unexpected(protocol_error("Calendar occurrence limit exceeded"));
      const ParsedEvent& component = parsed->events.at(occurrence.event_index);
      const auto times = listed_times(component, occurrence, from, to);
      if (!times) continue;
      // The result's size is counted before the component is applied to the record.
      if (component.component_size > kMaxRangeResultBytes - result_bytes)
        return std::unexpected(protocol_error("Calendar result is too large"));
      result_bytes += component.component_size;
      auto made = QP_TRY(range_instance(row, component, occurrence, own, *times));
      instances.push_back(std::move(made));
    }
  }
  std::stable_sort(instances.begin(), instances.end(), instance_before);
  return instances;
}

namespace {

std::expected<void, CoreError> check_range_request(DateTime from, DateTime to,
                                                   const std::optional<std::vector<LocalId>>& calendars) {
  if (!(from < to) ||
      to.unix_seconds - from.unix_seconds - (to.nanos < from.nanos ? 1 : 0) > kMaxRangeSeconds)
    return std::unexpected(protocol_error("Select a calendar range of at most 366 days"));
  if (calendars && calendars->size() > kMaxRangeCalendars)
    return std::unexpected(protocol_error("Select at most 256 calendars"));
  return {};
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<EventInstance>, CoreError>> events_in_range(
    Core core, DateTime from, DateTime to, std::optional<std::vector<LocalId>> calendars) {
  QP_CO_CHECK(check_range_request(from, to, calendars));
  const qs::Store* store = &core.store();
  auto work = [store, &calendars, from, to]() {
    return collect_range_instances(*store, calendars, from, to);
  };
  auto listed = co_await run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, work);
  co_return listed;
}

boost::asio::awaitable<std::expected<EventDetail, CoreError>> get_event(Core core, LocalId id) {
  const qs::Store* store = &core.store();
  auto work = [store, id]() -> std::expected<EventDetail, CoreError> {
    auto row = rows::load_event_row(*store, id.value());
    if (!row) return std::unexpected(storage_error_to_core(row.error()));
    auto detail = QP_TRY(detail_from_row(*store, *row));
    // An appointment that a move is carrying shows where it is going, as the range listing shows it.
    auto moving_to = quillpost_store::event_transfers::pending_move_targets(*store, id.value());
    if (!moving_to) return std::unexpected(storage_error_to_core(moving_to.error()));
    if (*moving_to) detail.event.calendar_id = LocalId::from_row(**moving_to);
    return detail;
  };
  auto detail = co_await run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, work);
  co_return detail;
}

boost::asio::awaitable<std::expected<std::vector<EventDetail>, CoreError>> find_invitation_events(
    Core core, LocalId account, std::string uid) {
  if (uid.empty() || uid.size() > 1024) co_return std::unexpected(protocol_error("Invalid invitation UID"));
  const qs::Store* store = &core.store();
  auto work = [store, account, uid = std::move(uid)]() -> std::expected<std::vector<EventDetail>, CoreError> {
    auto rows = rows::find_invitation_event_rows(*store, account.value(), uid);
    if (!rows) return std::unexpected(storage_error_to_core(rows.error()));
    std::vector<EventDetail> copies;
    for (const auto& row : *rows) copies.push_back(QP_TRY(detail_from_row(*store, row)));
    return copies;
  };
  co_return co_await run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, work);
}

std::string creation_uid(LocalId calendar, std::string_view token) {
  std::string seed = "quillpost-event-v1:" + std::to_string(calendar.value()) + ":";
  seed.append(token);
  return quillpost_contracts::identity::fingerprint_to_hex(
             quillpost_contracts::identity::fingerprint_of(seed)) +
         "@quillpost.local";
}

bool valid_creation_token(std::string_view token) {
  return quillpost_contracts::model::is_valid_creation_token(token);
}

namespace {

// The checks of a draft that need no stored state, in the order a user meets them.
std::expected<void, CoreError> check_draft(const EventDraft& draft) {
  if (draft.id) {
    if (!draft.expected_revision || draft.creation_token)
      return std::unexpected(
          protocol_error("Existing appointments require a revision and no creation token"));
  } else if (draft.expected_revision || draft.recurrence_id) {
    return std::unexpected(protocol_error("Create the appointment before editing a revision or occurrence"));
  }
  if (draft.meet) {
    if (auto checked = check_meeting_url(draft.meet->url); !checked) return checked;
  }
  if (!draft.id && (!draft.creation_token || !valid_creation_token(*draft.creation_token)))
    return std::unexpected(
        protocol_error("A new appointment requires a fresh creation token of 16 through 256 bytes"));
  return {};
}

// The address invitations of a calendar come from: its owner when that is an address, otherwise the address
// of its account, which must be able to schedule (else Unsupported "Calendar invitations for this account").
std::expected<std::string, CoreError> scheduling_address(const qs::Store& store,
                                                         const rows::CalendarListing& listing) {
  const auto& owner = listing.calendar.owner;
  auto accounts = quillpost_store::accounts::list_accounts(store);
  if (!accounts) return std::unexpected(storage_error_to_core(accounts.error()));
  auto account = std::find_if(accounts->begin(), accounts->end(), [&](const model::Account& a) {
    return a.id == listing.calendar.account_id && a.capabilities.scheduling;
  });
  if (account == accounts->end())
    return std::unexpected(
        storage_error_to_core(qs::StoreError::unsupported("Calendar invitations for this account")));
  if (owner && owner->find('@') != std::string::npos) return *owner;
  return account->email;
}

// The organizer a calendar requires: with invitations the address they come from; without, the owner of a
// shared calendar. None: any organizer goes.
std::expected<std::optional<std::string>, CoreError> required_organizer(const qs::Store& store,
                                                                        const rows::CalendarListing& listing,
                                                                        bool send_invites) {
  if (send_invites) return QP_TRY(scheduling_address(store, listing));
  const auto& owner = listing.calendar.owner;
  if (listing.calendar.is_shared && owner && owner->find('@') != std::string::npos) return *owner;
  return std::nullopt;
}

CoreError calendar_not_found() {
  return provider_error_to_core(
      quillpost_contracts::provider::ProviderError{quillpost_contracts::provider::ProviderError::NotFound{}});
}

// The organizer a new appointment gets from its calendar, settled before the draft's own checks: a save
// with invitations from a calendar that cannot send them is refused as such whatever else the draft holds.
std::expected<void, CoreError> settle_organizer(const qs::Store& store,
                                                const std::vector<rows::CalendarListing>& listings,
                                                EventDraft& draft, bool send_invites) {
  auto listing = std::find_if(listings.begin(), listings.end(), [&](const rows::CalendarListing& l) {
    return l.calendar.id == draft.calendar_id;
  });
  if (listing == listings.end()) {
    if (send_invites) return std::unexpected(calendar_not_found());
    return {};
  }
  if (draft.id && !send_invites) return {};
  auto required = QP_TRY(required_organizer(store, *listing, send_invites));
  if (!required || draft.id) return {};
  if (!draft.organizer) {
    draft.organizer = model::Address{std::nullopt, *required};
  } else if (!same_address_ascii(draft.organizer->email, *required)) {
    return std::unexpected(protocol_error("The organizer must own the selected calendar"));
  }
  return {};
}

std::expected<EventDetail, CoreError> save_draft(const qs::Store& store, EventDraft draft, bool send_invites,
                                                 DateTime now) {
  auto listings = rows::list_calendars(store);
  if (!listings) return std::unexpected(storage_error_to_core(listings.error()));
  QP_CHECK(settle_organizer(store, *listings, draft, send_invites));
  QP_CHECK(check_draft(draft));

  rows::EventSave save;
  save.send_scheduling_messages = send_invites;
  std::string text;
  model::Event base;
  std::size_t edited = 0;
  if (draft.id) {
    auto row = rows::load_event_row(store, draft.id->value());
    if (!row) return std::unexpected(storage_error_to_core(row.error()));
    if (row->event.calendar_id != draft.calendar_id || row->event.ical_blob_ref != *draft.expected_revision ||
        (draft.uid && *draft.uid != row->event.uid))
      return std::unexpected(
          CoreError{"Conflict", "Event ownership, UID or revision changed; reload before saving", false});
    auto parsed = QP_TRY(load_stored_calendar(store, *row));
    auto input = event_input(draft, row->event.uid);
    std::optional<std::string_view> occurrence;
    if (draft.recurrence_id) occurrence = *draft.recurrence_id;
    auto updated = quillpost_ical::write::update_event_calendar(parsed, input, occurrence, now);
    if (!updated) return std::unexpected(provider_error_to_core(updated.error()));
    text = std::move(updated->first);
    edited = updated->second;
    base = row->event;
    save.id = draft.id->value();
    save.expected_revision = draft.expected_revision;
  } else {
    std::string uid = draft.uid ? *draft.uid : creation_uid(draft.calendar_id, *draft.creation_token);
    const std::string key = creation_key(draft.calendar_id, uid);
    // A draft the writer refuses is refused before its creation is claimed: a claim is kept for good.
    if (auto trial = quillpost_ical::write::build_event_calendar(event_input(draft, uid), now); !trial)
      return std::unexpected(provider_error_to_core(trial.error()));
    auto stamp = rows::claim_event_creation(store, draft.calendar_id.value(), uid, key, now);
    if (!stamp) return std::unexpected(storage_error_to_core(stamp.error()));
    auto built = quillpost_ical::write::build_event_calendar(event_input(draft, uid), *stamp);
    if (!built) return std::unexpected(provider_error_to_core(built.error()));
    text = std::move(*built);
    base.uid = uid;
    save.creation_key = key;
  }
  base.calendar_id = draft.calendar_id;
  auto [parsed, record] = QP_TRY(read_back(text, std::move(base)));
  save.record = std::move(record);
  auto owners = rows::own_addresses_by_account(store);
  if (!owners) return std::unexpected(storage_error_to_core(owners.error()));
  auto saved = QP_TRY(store_and_save(store, text, std::move(save)));
  // The saved appointment is completed from the text just written, not read back from the store.
  auto event = quillpost_ical::write::verify_stored_event_uid(parsed.events.at(edited), saved.event,
                                                              owners_of(*owners, saved.account_id));
  if (!event) return std::unexpected(provider_error_to_core(event.error()));
  return EventDetail{std::move(*event), saved.event.ical_blob_ref};
}

std::expected<LocalId, CoreError> cancel_occurrence(const qs::Store& store, LocalId id,
                                                    const Fingerprint& expected, std::string_view identity,
                                                    bool notify, DateTime now) {
  auto row = rows::load_event_row(store, id.value());
  if (!row) return std::unexpected(storage_error_to_core(row.error()));
  if (row->event.ical_blob_ref != expected)
    return std::unexpected(
        CoreError{"Conflict", "Event changed in another editor; reload before deleting", false});
  auto parsed = QP_TRY(load_stored_calendar(store, *row));
  auto text = quillpost_ical::protocol::remove_event_or_occurrence(parsed, identity, now);
  if (!text) return std::unexpected(provider_error_to_core(text.error()));
  rows::EventSave save;
  save.record = row->event;
  save.id = id.value();
  save.expected_revision = expected;
  save.send_scheduling_messages = notify;
  auto saved = QP_TRY(store_and_save(store, *text, std::move(save)));
  return saved.account_id;
}

}  // namespace

boost::asio::awaitable<std::expected<EventDetail, CoreError>> upsert_event(Core core, EventDraft draft,
                                                                           bool send_invites) {
  const qs::Store* store = &core.store();
  const DateTime now = now_utc(core);
  auto work = [store, &draft, send_invites, now]() {
    return save_draft(*store, std::move(draft), send_invites, now);
  };
  auto saved = co_await run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, work);
  if (saved) co_await sync_after_change(core, saved->event.remote.account_id);
  co_return saved;
}

boost::asio::awaitable<std::expected<void, CoreError>> delete_event(Core core, LocalId id,
                                                                    Fingerprint expected_revision,
                                                                    std::optional<std::string> recurrence_id,
                                                                    bool notify) {
  const qs::Store* store = &core.store();
  const DateTime now = now_utc(core);
  auto work = [store, id, &expected_revision, &recurrence_id, notify,
               now]() -> std::expected<LocalId, CoreError> {
    if (recurrence_id) return cancel_occurrence(*store, id, expected_revision, *recurrence_id, notify, now);
    auto row = rows::load_event_row(*store, id.value());
    if (!row) return std::unexpected(storage_error_to_core(row.error()));
    auto deleted = rows::delete_event(*store, id.value(), expected_revision, notify);
    if (!deleted) return std::unexpected(storage_error_to_core(deleted.error()));
    return row->account_id;
  };
  QP_CO_LET(auto account, run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, work));
  co_await sync_after_change(core, account);
  co_return std::expected<void, CoreError>{};
}

}  // namespace quillpost_core::calendar
