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
#include "quillpost_core/core.hpp"
#include "quillpost_core/core_error.hpp"
#include "quillpost_core/views/invitation.hpp"
#include "quillpost_ical/invitation.hpp"

namespace quillpost_core {

/// The invitation chosen among a message's calendar parts.
struct InvitationCandidate {
  quillpost_ical::CalendarEvent event;
  /// The whole calendar text of the part it was read from.
  std::string calendar_text;
};

/// Whether `address` is the account's address or one of its identities' (ASCII case ignored).
bool address_is_own(const quillpost_contracts::model::Account& account, std::string_view address);

/// The invitation a message's raw MIME text carries for the account, or none: the text/calendar parts
/// whose METHOD is REQUEST, whose first event without RECURRENCE-ID is not cancelled, whose events all
/// share its UID, whose organizer is not the account and one of whose attendees is; of several such parts
/// for the same UID the one with the highest SEQUENCE (the later one of equal numbers); parts for two
/// different UIDs give none. Never fails: anything unusable yields none.
std::optional<InvitationCandidate> read_invitation_calendar(
    std::string_view raw, const quillpost_contracts::model::Account& account);

}  // namespace quillpost_core

namespace quillpost_core::views {

/// What the invitation banner of a stored message shows, or none when the message carries no eligible
/// invitation (body not downloaded, an account that can neither answer through a calendar service nor send
/// mail, no request addressed to the account). Nothing is stored here about appointments yet, so
/// `already_in_calendar` and `already_accepted` are false and `conflicts` is none (availability not
/// checked). `can_respond`: the account has the scheduling capability or sends mail (the answer then goes
/// to the organizer by mail). Errors: "NotFound" "Item not found" (no such message, or its account is
/// gone), "Storage worker stopped", the store's.
boost::asio::awaitable<std::expected<std::optional<MailInvitation>, CoreError>> mail_invitation(
    const Core& core, quillpost_contracts::identity::LocalId message);

/// Accepts the invitation a stored message carries by sending the organizer an iTIP REPLY (METHOD:REPLY,
/// PARTSTAT=ACCEPTED) from the account's own attendee address over the account's live session, keeping a
/// copy in Sent, then asks for a synchronisation. Answers {added false, accepted true}.
/// Errors: those of `mail_invitation`; "Protocol" "This message has no eligible calendar invitation.";
/// "Network" "Connect this account before using this server feature." (retryable); "Unsupported"
/// "Not supported: Calendar responses" (an account that cannot send mail); the MIME writer's and the
/// submission's, converted as provider errors are.
boost::asio::awaitable<std::expected<InvitationAcceptance, CoreError>> accept_mail_invitation(
    const Core& core, quillpost_contracts::identity::LocalId message);

}  // namespace quillpost_core::views
