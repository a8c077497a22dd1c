// The work on one appointment of a calendar transfer: import at the destination, proof of the copy
// against the stored source (with one repair of dropped meeting-link properties) and, for a move, the
// deletion of the source.
#include "quillpost_core/jobs/calendar/calendar_transfers.hpp"
#include "quillpost_platform/result.hpp"

#include <string>

#include "calendar/calendar_transfers_internal.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_ical/component.hpp"
#include "quillpost_ical/transfer_form.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_core::calendar_transfers {

namespace model = quillpost_contracts::model;
namespace protocol = quillpost_ical::protocol;
namespace et = quillpost_store::event_transfers;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::AccountProvider;
using quillpost_contracts::provider::CalendarProvider;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_store::Store;
using S = EventTransferStep;
using Provider = std::shared_ptr<AccountProvider>;

namespace {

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
  QP_CO_AWAIT_CHECK(detail::record_transfer_step(core, job, index, S::Imported, S::Imported, *saved));
  QP_CO_LET(auto fresh, detail::load_transfer_plan(core, job));
  const auto& fresh_item = fresh.plan.sources.at(index);
  if (!fresh_item.target) co_return std::unexpected(protocol_error("Missing repaired destination receipt"));
  auto exported = co_await destination->export_event(*fresh_item.target);
  if (!exported) co_return std::unexpected(provider_error_to_core(exported.error()));
  auto reparsed = QP_CO_TRY(check_transfer_size(*exported));
  QP_CO_CHECK(verify_transferred_event(reference, reparsed, addresses));
  co_return std::optional<Proven>{Proven{std::move(*exported), std::move(reparsed), fresh_item}};
}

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
  QP_CO_LET(auto reference_text, detail::read_transfer_reference_text(core, item.source));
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
    QP_CO_AWAIT_CHECK(detail::check_transfer_source_unchanged(core, id, item_index));
    auto current = co_await from->export_event(source_reference(*source, item.source));
    if (!current) co_return std::unexpected(provider_error_to_core(current.error()));
    if (!same_source_content(source->kind(), *current, item.source.ical_blob_ref, reference))
      co_return std::unexpected(protocol_error(
          "The source appointment changed. Cancel this job and move the updated appointment."));
    QP_CO_LET(bool active, transfer_job_is_active(core, id));
    if (!active) co_return std::expected<void, CoreError>{};
    auto imported = co_await to->import_event(plan.target.remote, wanted_text, copy_uid);
    if (!imported) co_return std::unexpected(provider_error_to_core(imported.error()));
    const auto* receipt = &imported->remote();
    if (receipt->account_id == item.source.remote.account_id &&
        receipt->remote_id == item.source.remote.remote_id)
      co_return std::unexpected(protocol_error("Destination returned the original appointment identity"));
    QP_CO_AWAIT_CHECK(detail::record_transfer_step(core, id, item_index, S::Staged, S::Imported, *receipt));
    QP_CO_LET(auto fresh, detail::load_transfer_plan(core, id));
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
  QP_CO_LET(auto addresses, detail::load_transfer_account_addresses(core, job.target.account_id));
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
    QP_CO_AWAIT_CHECK(detail::record_transfer_step(core, id, item_index, S::Imported, S::Verified));
  }

  QP_CO_LET(bool finishing, transfer_job_is_active(core, id));
  if (!finishing) co_return std::expected<void, CoreError>{};
  if (!move) co_return co_await detail::record_transfer_step(core, id, item_index, S::Verified, S::Done);
  bool present = true;
  auto current = co_await from->export_event(source_reference(*source, item.source));
  if (current) {
    if (!same_source_content(source->kind(), *current, item.source.ical_blob_ref, reference))
      co_return std::unexpected(
          protocol_error("The source appointment changed after copying. Both appointments were retained."));
    QP_CO_AWAIT_CHECK(detail::check_transfer_source_unchanged(core, id, item_index));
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
  QP_CO_AWAIT_CHECK(detail::record_transfer_step(core, id, item_index, S::Verified, S::SourceDeleted));
  co_return co_await detail::record_transfer_step(core, id, item_index, S::SourceDeleted, S::Done);
}

}  // namespace quillpost_core::calendar_transfers
