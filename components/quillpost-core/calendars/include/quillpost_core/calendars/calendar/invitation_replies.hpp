#pragma once
// Answering a meeting invitation stored as an event, through the account's live session.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_core/object/core.hpp"

namespace quillpost_core::calendar {

/// Sends the user's answer (Accepted, Declined or Tentative, with an optional comment) to the organiser
/// through the account's session under its outbound lock, then, with the lock released, asks for a sync
/// of the account; nothing is stored. A failed sync request is the answer, although the reply was sent.
/// Errors: "Protocol" "Choose a valid invitation response.", "Only an invited attendee can
/// respond to this meeting."; "NotFound"; "Unsupported" "Responses for this calendar are unavailable.",
/// "Calendar responses"; "Network" "Connect this account before using this server feature."; "Busy"; the
/// provider's converted errors.
boost::asio::awaitable<std::expected<void, CoreError>> respond_to_invitation(
    Core core, quillpost_contracts::identity::LocalId id, quillpost_contracts::model::PartStat answer,
    std::optional<std::string> comment);

}  // namespace quillpost_core::calendar
