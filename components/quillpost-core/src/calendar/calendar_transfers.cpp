#include "quillpost_core/calendar/calendar_transfers.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_core/jobs/job_runner.hpp"
#include "quillpost_core/provider_lookup.hpp"
#include "quillpost_ical/component.hpp"
#include "quillpost_ical/stored_events.hpp"
#include "quillpost_ical/transfer_form.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/calendar_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_core::calendar_transfers {

namespace model = quillpost_contracts::model;
namespace protocol = quillpost_ical::protocol;
namespace et = quillpost_store::event_transfers;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::AccountProvider;
using quillpost_contracts::provider::CalendarProvider;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_store::Store;
using quillpost_store::StoreError;
using S = EventTransferStep;
using Provider = std::shared_ptr<AccountProvider>;

namespace {

// Consecutive account-unavailable failures of one appointment that a run rides out before recording.
constexpr int kUnavailableRetries = 2;

boost::asio::awaitable<void> wait_for(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool same_instant(const std::optional<quillpost_contracts::DateTime>& a,
                  const std::optional<quillpost_contracts::DateTime>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool takes_part(model::AccountKind kind) {
  return quillpost_contracts::provider::behaviour_of(kind).transfers_calendar;
}

// The reference under which the source account's calendar finds the appointment. A calendar kept in this
// device's store names its appointments by row id, and a row it made itself keeps no remote id of its own.
RemoteRef source_reference(const AccountProvider& source, const model::Event& event) {
  RemoteRef reference = event.remote;
  if (quillpost_contracts::provider::behaviour_of(source.kind()).appointments_kept_locally &&
      reference.remote_id.empty()) {
    reference.remote_id = std::to_string(event.id.value());
    reference.remote_rev.reset();
  }
  return reference;
}

// --- storage steps ---------------------------------------------------------------------------

boost::asio::awaitable<std::expected<model::Job, CoreError>> load_job(Core core, std::int64_t job) {
  auto load = [job](const Store& store) { return quillpost_store::transfers::get_job(store, job); };
  co_return co_await run_storage_task(core, load);
}

boost::asio::awaitable<std::expected<void, CoreError>> record_step(Core core, std::int64_t job,
                                                                   std::size_t index, S expected, S next,
                                                                   std::optional<RemoteRef> receipt = {}) {
  auto step = [&](const Store& store) {
    return et::record_event_transfer_step(store, job, static_cast<std::uint32_t>(index), expected, next,
                                          receipt);
  };
  co_return co_await run_storage_task(core, step);
}

boost::asio::awaitable<std::expected<et::LoadedEventTransfer, CoreError>> load_transfer_plan(
    Core core, std::int64_t job) {
  auto load = [job](const Store& store) { return et::load_event_transfer(store, job); };
  co_return co_await run_storage_task(core, load);
}

boost::asio::awaitable<std::expected<void, CoreError>> check_source_unchanged(Core core, std::int64_t job,
                                                                              std::size_t index) {
  auto check = [&](const Store& store) {
    return et::ensure_event_source_unchanged(store, job, static_cast<std::uint32_t>(index));
  };
  co_return co_await run_storage_task(core, check);
}

boost::asio::awaitable<std::expected<std::vector<std::string>, CoreError>> load_account_addresses(
    Core core, LocalId account) {
  auto load = [account](const Store& store) -> std::expected<std::vector<std::string>, StoreError> {
    auto accounts = QP_TRY(quillpost_store::accounts::list_accounts(store));
    for (const auto& a : accounts) {
      if (a.id != account) continue;
      std::vector<std::string> out{a.email};
      for (const auto& identity : a.identities) out.push_back(identity.email);
      return out;
    }
    return std::unexpected(StoreError::not_found());
  };
  co_return co_await run_storage_task(core, load);
}

// The outbound locks of the accounts, ascending; none stays held when one cannot be taken.
boost::asio::awaitable<std::expected<std::vector<quillpost_store::LockFile>, CoreError>>
lock_transfer_accounts(Core core, std::set<std::int64_t> accounts) {
  auto lock = [&](const Store& store) -> std::expected<std::vector<quillpost_store::LockFile>, StoreError> {
    std::vector<quillpost_store::LockFile> held;
    for (const std::int64_t account : accounts)
      held.push_back(QP_TRY(quillpost_store::lock_outbound_file(store, account)));
    return held;
  };
  co_return co_await run_storage_task(core, lock);
}

boost::asio::awaitable<std::expected<bool, CoreError>> accounts_have_pending_changes(
    Core core, std::set<std::int64_t> accounts) {
  auto check = [&](const Store& store) -> std::expected<bool, StoreError> {
    for (const std::int64_t account : accounts) {
      if (QP_TRY(quillpost_store::send_replay::has_pending_outbound_ops(store, account))) return true;
    }
    return false;
  };
  co_return co_await run_storage_task(core, check);
}

boost::asio::awaitable<std::expected<std::string, CoreError>> read_reference_text(Core core,
                                                                                  model::Event source) {
  const auto address = source.ical_blob_ref;
  auto read = [address](const Store& store) {
    return quillpost_store::blobs::read_blob_limited(store, address, kTransferLimit);
  };
  QP_CO_LET(auto bytes, run_storage_task(core, read));
  std::string text(as_text(bytes));
  if (!quillpost_platform::unicode::is_utf8(text))
    co_return std::unexpected(protocol_error("Calendar data is not UTF-8"));
  co_return text;
}

// --- one appointment ----------------------------------------------------------------------------

struct Proven {
  std::string text;
  protocol::ParsedCalendar parsed;
  EventTransferItem item;
};

// One repair of a copy whose server dropped meeting-link properties on import; none when the job stopped
// meanwhile.
boost::asio::awaitable<std::expected<std::optional<Proven>, CoreError>> repair_destination_copy(
    Core core, CoreError first, protocol::ParsedCalendar reference, protocol::ParsedCalendar copy,
    EventTransferItem item, model::Calendar target, std::int64_t job, std::size_t index,
    CalendarProvider* destination, std::vector<std::string> addresses) {
  auto repaired = quillpost_ical::transfer::restore_meeting_properties(copy, reference);
  if (!repaired) co_return std::unexpected(provider_error_to_core(repaired.error()));
  if (*repaired == copy.source) co_return std::unexpected(first);
  auto parsed = QP_CO_TRY(check_transfer_size(*repaired));
  if (!verify_transferred_event(reference, parsed, addresses)) co_return std::unexpected(first);
  if (!item.target || !item.target->remote_rev) co_return std::unexpected(first);
  QP_CO_LET(bool active, transfer_job_is_active(core, job));
  if (!active) co_return std::optional<Proven>{};
  auto saved = co_await destination->save_event(target.remote, *repaired, *item.target, false);
  if (!saved) co_return std::unexpected(provider_error_to_core(saved.error()));
  QP_CO_AWAIT_CHECK(record_step(core, job, index, S::Imported, S::Imported, *saved));
  QP_CO_LET(auto fresh, load_transfer_plan(core, job));
  const auto& fresh_item = fresh.plan.sources.at(index);
  if (!fresh_item.target) co_return std::unexpected(protocol_error("Missing repaired destination receipt"));
  auto exported = co_await destination->export_event(*fresh_item.target);
  if (!exported) co_return std::unexpected(provider_error_to_core(exported.error()));
  auto reparsed = QP_CO_TRY(check_transfer_size(*exported));
  QP_CO_CHECK(verify_transferred_event(reference, reparsed, addresses));
  co_return std::optional<Proven>{Proven{std::move(*exported), std::move(reparsed), fresh_item}};
}

}  // namespace

std::expected<EventTransferPlan, CoreError> read_event_transfer_plan(const model::Job& job) {
  auto plan = et::decode_event_transfer_plan(quillpost_contracts::json::to_json_text(job.options));
  if (!plan) return std::unexpected(protocol_error("Invalid calendar transfer plan"));
  return std::move(*plan);
}

std::expected<protocol::ParsedCalendar, CoreError> check_transfer_size(std::string_view text) {
  if (text.empty() || text.size() > kTransferLimit)
    return std::unexpected(protocol_error("Calendar resource exceeds the transfer limit"));
  auto parsed = protocol::parse_event_calendar(text, "UTC");
  if (!parsed) return std::unexpected(provider_error_to_core(parsed.error()));
  return std::move(*parsed);
}

std::expected<AppointmentSummary, CoreError> require_single_appointment(
    const protocol::ParsedCalendar& calendar) {
  if (calendar.events.empty()) return std::unexpected(protocol_error("Calendar resource has no appointment"));
  auto chosen =
      std::ranges::find_if(calendar.events, [](const auto& e) { return !e.recurrence_id.has_value(); });
  const auto& event = chosen == calendar.events.end() ? calendar.events.front() : *chosen;
  if (!event.fields) return std::unexpected(provider_error_to_core(event.fields.error()));
  AppointmentSummary summary;
  summary.uid = event.uid;
  summary.title = event.title;
  summary.description = event.description;
  summary.location = event.location;
  if (event.recurrence_id) summary.recurrence_id_text = event.recurrence_id_text;
  summary.tz = event.start_tzid;
  if (event.fields->recurrence) summary.rrule = event.fields->recurrence->rrule;
  summary.start = event.start;
  summary.end = event.end;
  summary.all_day = event.all_day;
  return summary;
}

std::expected<void, CoreError> verify_transferred_event(const protocol::ParsedCalendar& source,
                                                        const protocol::ParsedCalendar& destination,
                                                        const std::vector<std::string>& own_addresses) {
  auto copy = destination.events;
  for (auto& d : copy) {
    auto s = std::ranges::find_if(source.events, [&](const auto& e) {
      return e.uid == d.uid && same_instant(e.recurrence_id, d.recurrence_id);
    });
    if (s == source.events.end()) continue;
    if (!s->fields) return std::unexpected(provider_error_to_core(s->fields.error()));
    if (!d.fields) return std::unexpected(provider_error_to_core(d.fields.error()));
    auto& mine = *d.fields;
    const bool own = mine.organizer && std::ranges::any_of(own_addresses, [&](const std::string& a) {
                       return equals_ignoring_ascii_case(a, mine.organizer->email);
                     });
    if (!s->fields->organizer && s->fields->attendees.empty() && mine.attendees.empty() && own)
      mine.organizer.reset();
  }
  auto source_lines = quillpost_ical::write::check_transferable_event(source);
  if (!source_lines) return std::unexpected(provider_error_to_core(source_lines.error()));
  auto destination_lines = quillpost_ical::write::check_transferable_event(destination);
  if (!destination_lines) return std::unexpected(provider_error_to_core(destination_lines.error()));
  // Every source line must be among the destination's, each destination line used once.
  std::vector<bool> used(destination_lines->size(), false);
  bool kept = true;
  for (const auto& line : *source_lines) {
    std::size_t at = 0;
    while (at < used.size() && (used[at] || (*destination_lines)[at] != line)) ++at;
    if (at == used.size()) {
      kept = false;
      break;
    }
    used[at] = true;
  }
  auto source_forms = quillpost_ical::transfer::event_transfer_form(source.events);
  if (!source_forms) return std::unexpected(provider_error_to_core(source_forms.error()));
  auto destination_forms = quillpost_ical::transfer::event_transfer_form(copy);
  if (!destination_forms) return std::unexpected(provider_error_to_core(destination_forms.error()));
  if (!kept || *source_forms != *destination_forms) return std::unexpected(protocol_error(kNotPreserved));
  return {};
}

namespace {

// Some servers hold one event per UID across all the calendars of an account (JMAP: an event's id stands
// for its uid within the account, and its calendars are a set): a copy beside the original in another
// calendar of the same account cannot take the original's UID there, so it gets one of its own.
bool copy_needs_own_uid(const model::Job& job, const AccountProvider& destination) {
  return quillpost_contracts::provider::behaviour_of(destination.kind()).event_uids_account_wide &&
         job.source.account_id == job.target.account_id;
}

// The calendar text with every appointment's UID replaced; the rest is written as it was read.
std::expected<std::string, CoreError> with_event_uid(std::string_view text, std::string_view uid) {
  auto calendar = protocol::read_component(text);
  if (!calendar) return std::unexpected(protocol_error(calendar.error()));
  for (auto& component : calendar->components) {
    if (component.name != "VEVENT") continue;
    for (auto& property : component.properties)
      if (property.name == "UID") property.value = std::string(uid);
  }
  return protocol::write_component(*calendar);
}

// Whether the source's fresh export is still the appointment that was staged. A server that writes its
// iCalendar anew for every export (a new DTSTAMP, its own property order) has an export with other bytes
// compared by the content a copy keeps: the transfer forms of its events.
bool same_source_content(model::AccountKind kind, std::string_view exported,
                         const quillpost_contracts::identity::Fingerprint& staged,
                         const protocol::ParsedCalendar& reference) {
  if (quillpost_contracts::identity::fingerprint_of(exported) == staged) return true;
  if (!quillpost_contracts::provider::behaviour_of(kind).exports_appointments_anew) return false;
  auto parsed = check_transfer_size(exported);
  if (!parsed) return false;
  auto now = quillpost_ical::transfer::event_transfer_form(parsed->events);
  auto then = quillpost_ical::transfer::event_transfer_form(reference.events);
  return now && then && *now == *then;
}

}  // namespace

boost::asio::awaitable<std::expected<bool, CoreError>> transfer_job_is_active(Core core, std::int64_t job) {
  QP_CO_LET(auto stored, load_job(core, job));
  co_return stored.state == model::JobState::Queued || stored.state == model::JobState::Running;
}

boost::asio::awaitable<std::expected<model::Job, CoreError>> start_event_transfer(Core core,
                                                                                  std::vector<LocalId> ids,
                                                                                  LocalId target_calendar_id,
                                                                                  bool move) {
  if (ids.empty() || ids.size() > 256)
    co_return std::unexpected(protocol_error("Select between 1 and 256 appointments"));
  const quillpost_store::Store* store = &core.store();
  auto admit = [store, &ids, target_calendar_id, move]() -> std::expected<model::Job, CoreError> {
    auto mapped = [](const StoreError& e) { return storage_error_to_core(e); };
    auto calendars = quillpost_store::calendar_rows::list_calendars(*store);
    if (!calendars) return std::unexpected(mapped(calendars.error()));
    auto target =
        std::ranges::find_if(*calendars, [&](const auto& c) { return c.calendar.id == target_calendar_id; });
    if (target == calendars->end()) return std::unexpected(mapped(StoreError::not_found()));
    std::vector<LocalId> accounts;
    for (const LocalId id : ids) {
      auto row = quillpost_store::calendar_rows::load_event_row(*store, id.value());
      if (!row) return std::unexpected(mapped(row.error()));
      accounts.push_back(row->account_id);
      auto bytes =
          quillpost_store::blobs::read_blob_limited(*store, row->event.ical_blob_ref, kTransferLimit);
      if (!bytes) return std::unexpected(mapped(bytes.error()));
      const auto text = as_text(*bytes);
      if (!quillpost_platform::unicode::is_utf8(text))
        return std::unexpected(protocol_error("Calendar data is not UTF-8"));
      auto parsed = QP_TRY(check_transfer_size(text));
      for (const auto& event : parsed.events) {
        if (event.uid != row->event.uid)
          return std::unexpected(protocol_error("Stored appointment UID differs from its calendar resource"));
      }
      auto transferable = quillpost_ical::write::check_transferable_event(parsed);
      if (!transferable) return std::unexpected(provider_error_to_core(transferable.error()));
    }
    auto listed = quillpost_store::accounts::list_accounts(*store);
    if (!listed) return std::unexpected(mapped(listed.error()));
    accounts.push_back(target->calendar.account_id);
    for (const LocalId account : accounts) {
      auto found = std::ranges::find_if(*listed, [&](const auto& a) { return a.id == account; });
      if (found == listed->end()) return std::unexpected(mapped(StoreError::not_found()));
      if (!found->capabilities.calendar || !takes_part(found->kind))
        return std::unexpected(
            provider_error_to_core(ProviderError::unsupported("Calendar import/export for this account")));
    }
    auto job = quillpost_store::event_transfers::create_event_transfer(*store, ids, target->calendar, move);
    if (!job) return std::unexpected(mapped(job.error()));
    return std::move(*job);
  };
  QP_CO_LET(auto job, run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, admit));
  co_await jobs::sync_job_accounts(core, job);
  jobs::spawn_job(core, job.id);
  co_return job;
}

boost::asio::awaitable<std::expected<void, CoreError>> transfer_one_event(Core core, model::Job job,
                                                                          std::size_t item_index,
                                                                          Provider source,
                                                                          Provider destination) {
  const std::int64_t id = job.id.value();
  const bool move = job.kind == model::JobKind::MoveEvents;
  auto plan = QP_CO_TRY(read_event_transfer_plan(job));
  if (item_index >= plan.sources.size())
    co_return std::unexpected(protocol_error("Missing calendar transfer item"));
  EventTransferItem item = plan.sources[item_index];
  QP_CO_LET(auto reference_text, read_reference_text(core, item.source));
  auto reference = QP_CO_TRY(check_transfer_size(reference_text));
  CalendarProvider* to = destination ? destination->calendar() : nullptr;
  if (to == nullptr)
    co_return std::unexpected(provider_error_to_core(ProviderError::unsupported("Destination calendar")));
  CalendarProvider* from = source ? source->calendar() : nullptr;
  if (from == nullptr)
    co_return std::unexpected(provider_error_to_core(ProviderError::unsupported("Source calendar")));

  // What the destination is to hold: the reference itself, or under its own UID (see copy_needs_own_uid).
  std::string copy_uid = item.source.uid;
  std::string wanted_text = reference_text;
  if (copy_needs_own_uid(job, *destination)) {
    copy_uid = et::own_copy_uid(item.source.uid, plan.target.id);
    wanted_text = QP_CO_TRY(with_event_uid(reference_text, copy_uid));
  }
  auto wanted = QP_CO_TRY(check_transfer_size(wanted_text));

  if (item.step == S::Staged) {
    QP_CO_AWAIT_CHECK(check_source_unchanged(core, id, item_index));
    auto current = co_await from->export_event(source_reference(*source, item.source));
    if (!current) co_return std::unexpected(provider_error_to_core(current.error()));
    if (!same_source_content(source->kind(), *current, item.source.ical_blob_ref, reference))
      co_return std::unexpected(protocol_error(
          "The source appointment changed. Cancel this job and move the updated appointment."));
    QP_CO_LET(bool active, transfer_job_is_active(core, id));
    if (!active) co_return std::expected<void, CoreError>{};
    auto receipt = co_await to->import_event(plan.target.remote, wanted_text, copy_uid);
    if (!receipt) co_return std::unexpected(provider_error_to_core(receipt.error()));
    if (receipt->account_id == item.source.remote.account_id &&
        receipt->remote_id == item.source.remote.remote_id)
      co_return std::unexpected(protocol_error("Destination returned the original appointment identity"));
    QP_CO_AWAIT_CHECK(record_step(core, id, item_index, S::Staged, S::Imported, *receipt));
    QP_CO_LET(auto fresh, load_transfer_plan(core, id));
    item = fresh.plan.sources.at(item_index);
  }

  QP_CO_LET(bool proving, transfer_job_is_active(core, id));
  if (!proving) co_return std::expected<void, CoreError>{};
  if (item.step != S::Imported && item.step != S::Verified) co_return std::expected<void, CoreError>{};
  if (!item.target) co_return std::unexpected(protocol_error("Missing destination receipt"));
  auto exported = co_await to->export_event(*item.target);
  if (!exported) co_return std::unexpected(provider_error_to_core(exported.error()));
  Proven copy{std::move(*exported), {}, item};
  copy.parsed = QP_CO_TRY(check_transfer_size(copy.text));
  QP_CO_LET(auto addresses, load_account_addresses(core, job.target.account_id));
  if (auto proven = verify_transferred_event(wanted, copy.parsed, addresses); !proven) {
    if (!quillpost_contracts::provider::behaviour_of(destination->kind()).imports_drop_meeting_properties ||
        item.step != S::Imported)
      co_return std::unexpected(proven.error());
    QP_CO_LET(auto repaired, repair_destination_copy(core, proven.error(), wanted, copy.parsed, item,
                                                     plan.target, id, item_index, to, addresses));
    if (!repaired) co_return std::expected<void, CoreError>{};
    copy = std::move(*repaired);
    item = copy.item;
  }

  auto summary = QP_CO_TRY(require_single_appointment(copy.parsed));
  auto keep = [&](const Store& store) {
    return et::record_destination_event(store, id, static_cast<std::uint32_t>(item_index), copy.text,
                                        summary);
  };
  QP_CO_AWAIT_CHECK(run_storage_task(core, keep));
  if (item.step == S::Imported) {
    QP_CO_AWAIT_CHECK(record_step(core, id, item_index, S::Imported, S::Verified));
  }

  QP_CO_LET(bool finishing, transfer_job_is_active(core, id));
  if (!finishing) co_return std::expected<void, CoreError>{};
  if (!move) co_return co_await record_step(core, id, item_index, S::Verified, S::Done);
  bool present = true;
  auto current = co_await from->export_event(source_reference(*source, item.source));
  if (current) {
    if (!same_source_content(source->kind(), *current, item.source.ical_blob_ref, reference))
      co_return std::unexpected(
          protocol_error("The source appointment changed after copying. Both appointments were retained."));
    QP_CO_AWAIT_CHECK(check_source_unchanged(core, id, item_index));
  } else if (current.error().is(ProviderErrorKind::NotFound)) {
    present = false;
  } else {
    co_return std::unexpected(provider_error_to_core(current.error()));
  }
  QP_CO_LET(bool deleting, transfer_job_is_active(core, id));
  if (!deleting) co_return std::expected<void, CoreError>{};
  if (present && !quillpost_contracts::provider::behaviour_of(source->kind()).appointments_kept_locally) {
    auto deleted = co_await from->delete_event(item.source.remote, false);
    if (!deleted && !deleted.error().is(ProviderErrorKind::NotFound))
      co_return std::unexpected(provider_error_to_core(deleted.error()));
  }
  QP_CO_AWAIT_CHECK(record_step(core, id, item_index, S::Verified, S::SourceDeleted));
  co_return co_await record_step(core, id, item_index, S::SourceDeleted, S::Done);
}

boost::asio::awaitable<std::expected<void, CoreError>> run_event_transfer(Core core, LocalId job_id) {
  const std::int64_t id = job_id.value();
  std::optional<std::size_t> unavailable_item;
  int unavailable_count = 0;
  for (;;) {
    QP_CO_LET(auto job, load_job(core, id));
    auto plan = QP_CO_TRY(read_event_transfer_plan(job));
    for (std::size_t i = 0; i < plan.sources.size(); ++i) {
      if (plan.sources[i].step == S::SourceDeleted && !plan.sources[i].error) {
        QP_CO_AWAIT_CHECK(record_step(core, id, i, S::SourceDeleted, S::Done));
      }
    }
    auto finish = [id](const Store& store) { return et::finish_event_transfer(store, id); };
    QP_CO_LET(bool over, run_storage_task(core, finish));
    if (over) co_return std::expected<void, CoreError>{};

    auto source = QP_CO_TRY(provider_for_account(core, job.source.account_id));
    auto destination = QP_CO_TRY(provider_for_account(core, job.target.account_id));
    if (!source || !destination) {
      // An account that is not connected is no error: the job waits for it.
      if (!core.lifecycle_running()) co_return std::expected<void, CoreError>{};
      co_await wait_for(std::chrono::seconds(1));
      continue;
    }
    auto permit = co_await core.transfer_work_lock().lock();
    if (!permit) co_return std::unexpected(protocol_error("Transfer queue stopped"));
    const std::set<std::int64_t> accounts{job.source.account_id.value(), job.target.account_id.value()};
    auto locks = co_await lock_transfer_accounts(core, accounts);
    if (!locks) {
      if (locks.error().code != ErrorCode::Busy) co_return std::unexpected(locks.error());
      permit->unlock();
      co_await wait_for(std::chrono::milliseconds(250));
      continue;
    }
    QP_CO_LET(bool pending, accounts_have_pending_changes(core, accounts));
    if (pending) {
      locks->clear();
      permit->unlock();
      co_await wait_for(std::chrono::milliseconds(250));
      continue;
    }
    QP_CO_LET(bool active, transfer_job_is_active(core, id));
    if (!active) continue;
    auto mark = [id](const Store& store) { return et::start_event_transfer(store, id); };
    QP_CO_AWAIT_CHECK(run_storage_task(core, mark));
    QP_CO_LET(auto fresh, load_job(core, id));
    auto fresh_plan = QP_CO_TRY(read_event_transfer_plan(fresh));
    auto open = std::ranges::find_if(fresh_plan.sources, [](const auto& item) { return !item.settled(); });
    if (open == fresh_plan.sources.end()) continue;
    const auto index = static_cast<std::size_t>(open - fresh_plan.sources.begin());
    auto moved = co_await transfer_one_event(core, fresh, index, source, destination);
    locks->clear();
    permit->unlock();
    if (moved) {
      unavailable_item.reset();
      unavailable_count = 0;
      continue;
    }
    const auto& code = moved.error().code;
    const bool unavailable = code == "Auth" || code == "Network" || code == "Throttled";
    if (unavailable) {
      // A short outage is ridden out before the appointment is given up as failed.
      unavailable_count = unavailable_item == index ? unavailable_count + 1 : 1;
      unavailable_item = index;
      if (unavailable_count <= kUnavailableRetries) {
        co_await wait_for(std::chrono::seconds(unavailable_count));
        continue;
      }
    }
    unavailable_item.reset();
    unavailable_count = 0;
    const std::string text = unavailable ? std::string(kAccountUnavailable) : moved.error().message;
    auto record = [id, index, &text](const Store& store) {
      return et::record_event_transfer_failure(store, id, static_cast<std::uint32_t>(index), text);
    };
    QP_CO_AWAIT_CHECK(run_storage_task(core, record));
  }
}

}  // namespace quillpost_core::calendar_transfers
