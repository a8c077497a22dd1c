#pragma once
// Copying and moving appointments into another calendar, of the same or another account, as a durable
// job: each appointment is imported at the destination, read back and proven against its stored source,
// and only then is the source of a move deleted. Every step is recorded in the job's plan before the next
// one starts, so a paused, failed or interrupted job resumes where it stopped.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_ical/event_calendar.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_core::calendar_transfers {

using quillpost_store::event_transfers::AppointmentSummary;
using quillpost_store::event_transfers::EventTransferItem;
using quillpost_store::event_transfers::EventTransferPlan;
using quillpost_store::event_transfers::EventTransferStep;

/// The largest calendar resource a transfer carries, in bytes.
inline constexpr std::size_t kTransferLimit = 4'194'304;

/// The text recorded on an appointment whose account could not be reached.
inline constexpr std::string_view kAccountUnavailable =
    "The account is unavailable. The original is retained. Reconnect, then retry this appointment.";

/// The message of a copy that does not prove equal to its source.
inline constexpr std::string_view kNotPreserved =
    "The destination did not preserve all appointment details. The original was retained; review the "
    "destination copy before retrying.";

/// The plan in a job's options. Error: "Protocol" "Invalid calendar transfer plan" for any defect.
std::expected<EventTransferPlan, CoreError> read_event_transfer_plan(
    const quillpost_contracts::model::Job& job);

/// Bounds a calendar resource (1 byte to 4 MiB) and parses it, floating times read as UTC. Errors:
/// "Protocol" "Calendar resource exceeds the transfer limit"; the parser's, converted.
std::expected<quillpost_ical::protocol::ParsedCalendar, CoreError> check_transfer_size(std::string_view text);

/// The fields of the series master or single appointment of a resource (else its first component).
/// Errors: "Protocol" "Calendar resource has no appointment"; the chosen event's reading error.
std::expected<AppointmentSummary, CoreError> require_single_appointment(
    const quillpost_ical::protocol::ParsedCalendar& calendar);

/// Proves that `destination` keeps every detail of `source`: the same events in their portable form, and
/// every preserved property line of the source among the destination's. An organizer that the destination
/// added from one of `own_addresses` to an appointment without attendees is tolerated. Errors: "Protocol"
/// with `kNotPreserved`; reading and transferability errors, converted.
std::expected<void, CoreError> verify_transferred_event(
    const quillpost_ical::protocol::ParsedCalendar& source,
    const quillpost_ical::protocol::ParsedCalendar& destination,
    const std::vector<std::string>& own_addresses);

/// "events.copy" (`move` false) and "events.move": checks 1 to 256 appointments and their stored content
/// and accounts, records the job, asks for a sync of its accounts and starts it. Errors: "Protocol" "Select
/// between 1 and 256 appointments", "Calendar data is not UTF-8", "Stored appointment UID differs from its
/// calendar resource"; "NotFound"; "Unsupported" "Not supported: Calendar import/export for this account";
/// the store's refusals, converted.
boost::asio::awaitable<std::expected<quillpost_contracts::model::Job, CoreError>> start_event_transfer(
    Core core, std::vector<quillpost_contracts::identity::LocalId> ids,
    quillpost_contracts::identity::LocalId target_calendar_id, bool move);

/// Runs a calendar transfer job to its end, one appointment at a time, from what its plan records.
boost::asio::awaitable<std::expected<void, CoreError>> run_event_transfer(
    Core core, quillpost_contracts::identity::LocalId job);

/// Carries one item from its recorded step to the end of its work (see the file comment).
boost::asio::awaitable<std::expected<void, CoreError>> transfer_one_event(
    Core core, quillpost_contracts::model::Job job, std::size_t item_index,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> source,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> destination);

/// Whether the job is queued or running.
boost::asio::awaitable<std::expected<bool, CoreError>> transfer_job_is_active(Core core, std::int64_t job);

}  // namespace quillpost_core::calendar_transfers
