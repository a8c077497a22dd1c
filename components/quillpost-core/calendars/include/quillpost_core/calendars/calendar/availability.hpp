#pragma once
// Free/busy look-ups: the busy periods of people over a span, asked of the first connected account
// whose server answers such questions.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/support/scheduling.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_core/object/core.hpp"

namespace quillpost_core::calendar {

inline constexpr std::size_t kMaxAvailabilityAttendees = 100;
inline constexpr std::int64_t kMaxAvailabilitySeconds = 62LL * 86'400;
inline constexpr std::string_view kAvailabilityRefused =
    "Choose up to 100 attendees and a date range of at most 62 days.";
inline constexpr std::string_view kNoAvailabilityAccount =
    "Connect an account that supports server availability.";

/// Whether a look-up may be asked: 1 to 100 addresses, each holding "@" and no control character, over a
/// span from `from` to a later `to` of at most 62 days.
bool valid_availability_request(const std::vector<std::string>& attendees, quillpost_contracts::DateTime from,
                                quillpost_contracts::DateTime to);

/// The busy periods of each address, as the provider answers them. The account that answers is the first
/// in the account list that has the free/busy capability and a live session; none is connected for this,
/// no lock is taken and nothing is stored. Errors: "Protocol" kAvailabilityRefused; "Unsupported" "Not
/// supported: " + kNoAvailabilityAccount or "Availability"; the scheduler's and the provider's errors.
boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::support::FreeBusy>, CoreError>>
free_busy(Core core, std::vector<std::string> attendees, quillpost_contracts::DateTime from,
          quillpost_contracts::DateTime to);

}  // namespace quillpost_core::calendar
