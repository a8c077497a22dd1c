#pragma once
// The storage steps that the calendar transfer job shares between its run and the work on one
// appointment, each run on the blocking pool and answering core errors.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_core/jobs/calendar/calendar_transfers.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_core::calendar_transfers::detail {

/// The bytes of a stored resource seen as text (not checked).
inline std::string_view transfer_bytes_as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

boost::asio::awaitable<std::expected<quillpost_contracts::model::Job, CoreError>> load_transfer_job(
    Core core, std::int64_t job);

/// Moves one item of the plan from `expected` to `next`, with the destination's receipt when given.
boost::asio::awaitable<std::expected<void, CoreError>> record_transfer_step(
    Core core, std::int64_t job, std::size_t index, EventTransferStep expected, EventTransferStep next,
    std::optional<quillpost_contracts::identity::RemoteRef> receipt = {});

boost::asio::awaitable<std::expected<quillpost_store::event_transfers::LoadedEventTransfer, CoreError>>
load_transfer_plan(Core core, std::int64_t job);

boost::asio::awaitable<std::expected<void, CoreError>> check_transfer_source_unchanged(Core core,
                                                                                       std::int64_t job,
                                                                                       std::size_t index);

/// The account's address and those of its identities.
boost::asio::awaitable<std::expected<std::vector<std::string>, CoreError>> load_transfer_account_addresses(
    Core core, quillpost_contracts::identity::LocalId account);

/// The stored calendar resource of the appointment, bounded and checked to be UTF-8.
boost::asio::awaitable<std::expected<std::string, CoreError>> read_transfer_reference_text(
    Core core, quillpost_contracts::model::Event source);

}  // namespace quillpost_core::calendar_transfers::detail
