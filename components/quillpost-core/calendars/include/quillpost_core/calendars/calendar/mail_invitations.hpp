#pragma once
// Calendar invitations carried by mail: which calendar part is the invitation, whether it is addressed to
// the account, and answering it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_core/mail/views/invitation.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_ical/invitation.hpp"

namespace quillpost_core {

/// The invitation chosen among a message's calendar parts.
struct InvitationCandidate {
  quillpost_ical::CalendarEvent event;
  /// The whole calendar text of the part it was read from (without the properties too long to read).
  std::string calendar_text;
};

/// Whether `address` is the account's address or one of its identities' (ASCII case ignored).
bool address_is_own(const quillpost_contracts::model::Account& account, std::string_view address);

/// The invitation a message's raw MIME text carries for the account, or none: the text/calendar parts
/// whose METHOD is REQUEST, whose first event without RECURRENCE-ID is not cancelled, whose events all
/// share its UID and each end after their start where they give a DTEND, whose organizer is not the account
/// and one of whose attendees is; of several such parts for the same UID the one with the highest sequence
/// (the later one of equal numbers); parts for two different UIDs give none. The sequence is the chosen
/// event's own (a time zone's SEQUENCE is not the appointment's). A calendar part too large for the
/// attachment listing is read without its properties over 256 KiB, and a time of a zone no database knows is
/// read as UTC. Never fails: anything unusable yields none.
std::optional<InvitationCandidate> read_invitation_calendar(
    std::string_view raw, const quillpost_contracts::model::Account& account);

/// How a stored appointment relates to an invitation from `organizer`.
enum class InvitationMatch : std::uint8_t {
  /// Cancelled, another organizer, or the account is none of its attendees.
  None = 0,
  /// Neither organizer nor attendees: a copy the user made by hand.
  Plain = 1,
  /// The organizer's appointment with the account among its attendees.
  Attendee = 2,
};

/// Sorts a stored appointment: a cancelled one never matches; one without organizer matches plainly when
/// it has no attendees; otherwise its organizer must be `organizer` (ASCII case ignored) and one of its
/// attendees the account or one of its identities.
InvitationMatch invitation_matches_identity(const quillpost_contracts::model::Event& appointment,
                                            const quillpost_contracts::model::Account& account,
                                            std::string_view organizer);

}  // namespace quillpost_core

namespace quillpost_core::views {

/// What the invitation banner of a stored message shows, or none when the message carries no eligible
/// invitation (body not downloaded, an account with neither `calendar_ical_native` nor `scheduling`, no
/// request addressed to the account). `already_in_calendar`: a stored copy in the account's
/// calendars holds it (see `invitation_matches_identity`); `already_accepted`: one of those is accepted;
/// `conflicts`: at most 5 busy appointments of the visible calendars overlapping it, earliest first, with
/// their number in `conflict_count` (none when availability cannot be checked). `can_respond`: the
/// account schedules and no copy holds it or one copy is the organizer's. Errors: "NotFound" "Item not found"
/// (no such message, or its account is gone), "Protocol" "Invalid invitation UID", "Storage worker stopped",
/// the store's.
boost::asio::awaitable<std::expected<std::optional<MailInvitation>, CoreError>> mail_invitation(
    Core core, quillpost_contracts::identity::LocalId message);

/// Accepts the invitation a stored message carries: an accepted copy answers at once; an account that
/// does not schedule answers {added false, accepted false} for a copy; a copy of the organizer's is answered
/// on; with no usable copy the invitation is imported into the account's default writable personal calendar
/// first; the reply goes through the calendar service under the account's outbound lock, then a
/// synchronisation is asked for. An import whose reply failed answers {added true, accepted false}, as does
/// an import on an account that does not schedule. Errors: those of `mail_invitation`; "Protocol" "This
/// message has no eligible calendar invitation.", "The calendar organizer does not match this invitation.",
/// "The calendar has no verified organizer and attendee for this invitation."; "Network" "Connect this
/// account before using this server feature." (retryable); "Unsupported" "Not supported: Calendar responses",
/// "Not supported: This appointment has not synchronized yet.", "Not supported: No writable personal calendar
/// for this account."; the outbound lock's; the provider's, converted.
boost::asio::awaitable<std::expected<InvitationAcceptance, CoreError>> accept_mail_invitation(
    Core core, quillpost_contracts::identity::LocalId message);

}  // namespace quillpost_core::views
