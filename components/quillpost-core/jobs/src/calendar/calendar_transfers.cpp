// The checks of a calendar transfer (its plan, the size and the proof of a copy) and its start; the run
// is in calendar_transfer_run.cpp, the work on one appointment in calendar_transfer_items.cpp.
#include "quillpost_core/jobs/calendar/calendar_transfers.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <string>

#include "calendar/calendar_transfers_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_core/jobs/job_runner.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_ical/stored_events.hpp"
#include "quillpost_ical/transfer_form.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/calendar_store.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_core::calendar_transfers {

namespace model = quillpost_contracts::model;
namespace protocol = quillpost_ical::protocol;
namespace et = quillpost_store::event_transfers;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::provider::ProviderError;
using quillpost_store::Store;
using quillpost_store::StoreError;

namespace {

// Two absent values count as equal, which lets main events without a recurrence id match each
// other. One absent and one present differ, and the values are compared only when both exist.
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

}  // namespace

namespace detail {

// Reads the store on each call and keeps nothing, which is why the run can use it to notice
// changes made while it waited.
boost::asio::awaitable<std::expected<model::Job, CoreError>> load_transfer_job(Core core, std::int64_t job) {
  auto load = [job](const Store& store) { return quillpost_store::transfers::get_job(store, job); };
  co_return co_await run_storage_task(core, load);
}

}  // namespace detail

// The options are turned back into JSON text so that the store's own decoder reads them and the
// plan format is known in one place. The decoder's error is replaced by a fixed protocol error.
std::expected<EventTransferPlan, CoreError> read_event_transfer_plan(const model::Job& job) {
  auto plan = et::decode_event_transfer_plan(quillpost_contracts::json::to_json_text(job.options));
  if (!plan) return std::unexpected(protocol_error("Invalid calendar transfer plan"));
  return std::move(*plan);
}

// The length is tested before parsing, so an oversized text never reaches the parser. Exactly
// kTransferLimit bytes still pass; an empty text is refused with the same message.
std::expected<protocol::ParsedCalendar, CoreError> check_transfer_size(std::string_view text) {
  if (text.empty() || text.size() > kTransferLimit)
    return std::unexpected(protocol_error("Calendar resource exceeds the transfer limit"));
  auto parsed = protocol::parse_event_calendar(text, "UTC");
  if (!parsed) return std::unexpected(provider_error_to_core(parsed.error()));
  return std::move(*parsed);
}

// Several events are accepted here, not just one: a series with changed occurrences is still one
// appointment, and a single event is picked to describe it. UIDs are not compared.
std::expected<AppointmentSummary, CoreError> require_single_appointment(
    const protocol::ParsedCalendar& calendar) {
  if (calendar.events.empty()) return std::unexpected(protocol_error("Calendar resource has no appointment"));
  auto chosen =
      std::ranges::find_if(calendar.events, [](const auto& e) { return !e.recurrence_id.has_value(); });
  // The first event without a recurrence id wins, wherever it stands: [occurrence, main] gives the
  // main event. If all have one, the first event is used, and only then does the summary get a
  // recurrence id text.
  const auto& event = chosen == calendar.events.end() ? calendar.events.front() : *chosen;
  // `fields` holds either the parsed fields or an error; it must be tested before the recurrence
  // rule below is read through it.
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

// A copy has to pass two tests: the source's lines must all be found in the destination, and the
// transfer forms of both must be equal. Extra destination lines pass the first test, so the second
// one has to judge them.
std::expected<void, CoreError> verify_transferred_event(const protocol::ParsedCalendar& source,
                                                        const protocol::ParsedCalendar& destination,
                                                        const std::vector<std::string>& own_addresses) {
  // Organizers are adjusted on this copy only; the line check further down works on the untouched
  // destination.
  auto copy = destination.events;
  for (auto& d : copy) {
    auto s = std::ranges::find_if(source.events, [&](const auto& e) {
      return e.uid == d.uid && same_instant(e.recurrence_id, d.recurrence_id);
    });
    // A destination event without a partner in the source is not adjusted and goes into the form
    // comparison as it is.
    if (s == source.events.end()) continue;
    if (!s->fields) return std::unexpected(provider_error_to_core(s->fields.error()));
    if (!d.fields) return std::unexpected(provider_error_to_core(d.fields.error()));
    auto& mine = *d.fields;
    const bool own = mine.organizer && std::ranges::any_of(own_addresses, [&](const std::string& a) {
                       return equals_ignoring_ascii_case(a, mine.organizer->email);
                     });
    // A copy may have gained the account itself as organizer. That is forgiven only when the
    // source names no organizer, neither side has attendees and the address is one of the
    // account's own; any other organizer stays in the comparison.
    if (!s->fields->organizer && s->fields->attendees.empty() && mine.attendees.empty() && own)
      mine.organizer.reset();
  }
  // On success this check also hands back the lines that are compared below, so it serves here as
  // more than a yes or no.
  auto source_lines = quillpost_ical::write::check_transferable_event(source);
  if (!source_lines) return std::unexpected(provider_error_to_core(source_lines.error()));
  auto destination_lines = quillpost_ical::write::check_transferable_event(destination);
  if (!destination_lines) return std::unexpected(provider_error_to_core(destination_lines.error()));
  // Every source line must be among the destination's, each destination line used once.
  std::vector<bool> used(destination_lines->size(), false);
  // Order does not matter but repetition does. Source [A, A, B] against [B, A, C, A] is kept, with
  // C left over; against [A, B, C] the second A finds no unused partner and `kept` becomes false.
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
  // Lost lines and differing forms share one message. A false `kept` is reported only here, so an
  // error while building either form is returned in its place.
  if (!kept || *source_forms != *destination_forms) return std::unexpected(protocol_error(kNotPreserved));
  return {};
}

// States other than Queued and Running count as inactive. A failed load is returned as an error
// and must not be read as false.
boost::asio::awaitable<std::expected<bool, CoreError>> transfer_job_is_active(Core core, std::int64_t job) {
  QP_CO_LET(auto stored, detail::load_transfer_job(core, job));
  co_return stored.state == model::JobState::Queued || stored.state == model::JobState::Running;
}

// All checks come before the job is created, so one unsuitable appointment refuses the whole
// selection and leaves no job behind.
boost::asio::awaitable<std::expected<model::Job, CoreError>> start_event_transfer(Core core,
                                                                                  std::vector<LocalId> ids,
                                                                                  LocalId target_calendar_id,
                                                                                  bool move) {
  if (ids.empty() || ids.size() > 256)
    co_return std::unexpected(protocol_error("Select between 1 and 256 appointments"));
  const quillpost_store::Store* store = &core.store();
  // Store reads and parsing run together as one task on the blocking pool. The lambda answers core
  // errors, since parser and provider errors arise here too; store errors are therefore converted
  // by `mapped`.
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
      // One entry per appointment, repeats included, with the target's account added later. A
      // repeat costs only another lookup in the account check.
      accounts.push_back(row->account_id);
      auto bytes =
          quillpost_store::blobs::read_blob_limited(*store, row->event.ical_blob_ref, kTransferLimit);
      if (!bytes) return std::unexpected(mapped(bytes.error()));
      const auto text = detail::transfer_bytes_as_text(*bytes);
      if (!quillpost_platform::unicode::is_utf8(text))
        return std::unexpected(protocol_error("Calendar data is not UTF-8"));
      auto parsed = QP_TRY(check_transfer_size(text));
      // Changed occurrences share the UID of their series, so a resource with several events
      // passes, but one that mixes two UIDs does not.
      for (const auto& event : parsed.events) {
        if (event.uid != row->event.uid)
          return std::unexpected(protocol_error("Stored appointment UID differs from its calendar resource"));
      }
      // The same check is used by verify_transferred_event, so an appointment that could not be
      // compared after copying is refused before anything is copied. The lines it returns are not
      // needed here.
      auto transferable = quillpost_ical::write::check_transferable_event(parsed);
      if (!transferable) return std::unexpected(provider_error_to_core(transferable.error()));
    }
    auto listed = quillpost_store::accounts::list_accounts(*store);
    if (!listed) return std::unexpected(mapped(listed.error()));
    accounts.push_back(target->calendar.account_id);
    // Source and target accounts alike must exist and support calendar transfer, because the run
    // needs a provider for both ends.
    for (const LocalId account : accounts) {
      auto found = std::ranges::find_if(*listed, [&](const auto& a) { return a.id == account; });
      if (found == listed->end()) return std::unexpected(mapped(StoreError::not_found()));
      if (!model::supports_calendar_transfer(*found))
        return std::unexpected(
            provider_error_to_core(ProviderError::unsupported("Calendar import/export for this account")));
    }
    auto job = quillpost_store::event_transfers::create_event_transfer(*store, ids, target->calendar, move);
    if (!job) return std::unexpected(mapped(job.error()));
    return std::move(*job);
  };
  // A refusal returns here, so nothing is synced or started. On success the job is already stored,
  // which the run depends on because it receives only the id and loads the rest itself.
  QP_CO_LET(auto job, run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, admit));
  co_await jobs::sync_job_accounts(core, job);
  jobs::spawn_job(core, job.id);
  co_return job;
}

}  // namespace quillpost_core::calendar_transfers
