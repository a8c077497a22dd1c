/*
 * Finds out when a list of attendees is busy by asking one account's calendar provider. The
 * request is checked first, so a refused one reaches no account. Accounts are then tried in listed
 * order, and the first with the freebusy capability and a live session answers for all attendees;
 * its error is returned, with no second account tried.
 */
#include "quillpost_core/calendars/calendar/availability.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_core::calendar {

namespace {

namespace unicode = quillpost_platform::unicode;
using quillpost_contracts::DateTime;

bool usable_address(std::string_view email) {
  if (email.empty() || email.find('@') == std::string_view::npos) return false;
  // Text that does not decode as UTF-8 is refused, just like text holding a control character.
  auto points = unicode::decode_utf8(email);
  return points && std::none_of(points->begin(), points->end(), unicode::is_control);
}

}  // namespace

bool valid_availability_request(const std::vector<std::string>& attendees, DateTime from, DateTime to) {
  if (attendees.empty() || attendees.size() > kMaxAvailabilityAttendees) return false;
  if (!(from < to)) return false;
  // Keeps the addition on the next line from overflowing for a start near the largest count of
  // seconds.
  if (from.unix_seconds > std::numeric_limits<std::int64_t>::max() - kMaxAvailabilitySeconds) return false;
  // The start's nanoseconds are carried over, so a range of exactly kMaxAvailabilitySeconds still
  // passes.
  if (to > DateTime{from.unix_seconds + kMaxAvailabilitySeconds, from.nanos}) return false;
  return std::all_of(attendees.begin(), attendees.end(),
                     [](const std::string& a) { return usable_address(a); });
}

boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::support::FreeBusy>, CoreError>>
free_busy(Core core, std::vector<std::string> attendees, DateTime from, DateTime to) {
  if (!valid_availability_request(attendees, from, to))
    co_return std::unexpected(protocol_error(kAvailabilityRefused));
  QP_CO_LET(auto accounts, list_accounts(core));
  std::shared_ptr<quillpost_contracts::provider::AccountProvider> session;
  for (const auto& account : accounts) {
    if (!account.capabilities.freebusy) continue;
    auto live = QP_CO_TRY(core.scheduler().account_session(account.id));
    // A capable account without a session is passed over, not treated as a failure.
    if (live) {
      session = std::move(live);
      break;
    }
  }
  if (!session)
    co_return std::unexpected(
        core_error("Unsupported", "Not supported: " + std::string(kNoAvailabilityAccount), false));
  // The local session pointer keeps the provider alive while the query below is suspended.
  auto* calendar = session->calendar();
  if (calendar == nullptr)
    co_return std::unexpected(core_error("Unsupported", "Not supported: Availability", false));
  auto answered = co_await calendar->free_busy(std::move(attendees), {from, to});
  if (!answered) co_return std::unexpected(provider_error_to_core(answered.error()));
  co_return std::move(*answered);
}

}  // namespace quillpost_core::calendar
