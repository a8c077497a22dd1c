/*
 * Sends an attendee's answer to a calendar event through the account's provider. The checks run
 * from cheap to costly: first the arguments, then the stored event and its account, then whether
 * the account is an invited attendee and not the organizer, and only then a session and an account
 * sync. The provider gets the reply after that sync succeeds, and a further sync is requested to
 * fetch the result.
 */
#include "quillpost_core/calendars/calendar/invitation_replies.hpp"

#include <algorithm>
#include <utility>

#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/provider/calendar_provider.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/mail/views/folder_changes.hpp"
#include "quillpost_core/object/account_setup/account_setup.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_core::calendar {

namespace {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::LocalId;

constexpr std::size_t kMaxCommentBytes = 16'384;

bool same_address(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool is_own(const model::Account& account, std::string_view email) {
  if (same_address(account.email, email)) return true;
  return std::any_of(account.identities.begin(), account.identities.end(),
                     [&](const model::Identity& identity) { return same_address(identity.email, email); });
}

}  // namespace

boost::asio::awaitable<std::expected<void, CoreError>> respond_to_invitation(
    Core core, LocalId id, model::PartStat answer, std::optional<std::string> comment) {
  const bool answer_ok = answer == model::PartStat::Accepted || answer == model::PartStat::Declined ||
                         answer == model::PartStat::Tentative;
  // The comment limit counts bytes, not characters, and exactly 16384 still passes. An absent
  // comment is fine; one with a NUL byte is refused.
  if (!answer_ok ||
      (comment && (comment->size() > kMaxCommentBytes || comment->find('\0') != std::string::npos)))
    co_return std::unexpected(protocol_error("Choose a valid invitation response."));

  QP_CO_LET(auto detail, get_event(core, id));
  const model::Event& event = detail.event;
  QP_CO_LET(auto accounts, list_accounts(core));
  auto account = std::find_if(accounts.begin(), accounts.end(),
                              [&](const model::Account& a) { return a.id == event.remote.account_id; });
  if (account == accounts.end()) co_return std::unexpected(CoreError{"NotFound", "Item not found", false});
  if (!account->capabilities.scheduling || !event.remote.remote_rev)
    co_return std::unexpected(
        CoreError{"Unsupported", "Not supported: Responses for this calendar are unavailable.", false});
  // An event without an organizer counts as not organised here, so the attendee check alone
  // decides.
  const bool organised_here = event.organizer && is_own(*account, event.organizer->email);
  const bool invited =
      std::any_of(event.attendees.begin(), event.attendees.end(),
                  [&](const model::Attendee& a) { return is_own(*account, a.address.email); });
  if (organised_here || !invited)
    co_return std::unexpected(protocol_error("Only an invited attendee can respond to this meeting."));

  auto session = QP_CO_TRY(account_setup::require_account_session(core, account->id));
  {
    QP_CO_AWAIT_CHECK(folders::sync_account_and_wait(core, account->id));
    auto* calendar = session->calendar();
    if (!calendar)
      co_return std::unexpected(CoreError{"Unsupported", "Not supported: Calendar responses", false});
    // Nothing has gone to the provider before this call, so each earlier return leaves the
    // invitation unanswered.
    auto replied = co_await calendar->respond_to_invitation(event.remote, answer, comment);
    if (!replied) co_return std::unexpected(provider_error_to_core(replied.error()));
  }
  // The lock is released; the next pass brings the server's updated event.
  auto requested = co_await request_sync(core, account->id);
  // The sync request's result becomes the result of the whole call, so an error here is returned
  // after the provider has already taken the reply.
  co_return requested;
}

}  // namespace quillpost_core::calendar
