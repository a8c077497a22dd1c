#pragma once
// Meeting links on the maker's meeting service: a room made on this device from random bytes (no request
// reaches the service), and the link an assistant request asks for.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_core/object/core.hpp"

namespace quillpost_core::meet {

inline constexpr std::string_view kRandomSourceFailed = "The system could not generate a secure meeting link";
inline constexpr std::string_view kSeveralLinks = "Include only the meeting link you want in the appointment";
inline constexpr std::string_view kCheckLink = "Check the meeting link";
inline constexpr std::string_view kOtherLinkPresent = "This appointment already contains a meeting link";
/// Put before the link's address in an appointment's description.
inline constexpr std::string_view kJoinText = "Join Corvane Meet: ";

/// The host of the meeting service, a setting of the build (QP_MEET_HOST).
std::string_view meet_host();

/// Fills all of the span from a secure random source; false when the source fails.
using RandomFill = std::function<bool(std::span<std::uint8_t>)>;

/// The operating system's random source (getrandom), retried after an interruption and continued after
/// a short read.
bool system_random(std::span<std::uint8_t> out);

/// A new room: "https://" + host + "/" + 32 lower-case hexadecimal digits of 16 random bytes. Errors:
/// "Protocol" kRandomSourceFailed.
std::expected<quillpost_contracts::model::MeetLink, CoreError> new_meet_link(
    const RandomFill& fill = system_random);

/// The link an assistant request asks for: the one acceptable https link written in it (a room when it
/// points at a room of the meeting service), a new room when it asks for a meeting link in words, else
/// none. Errors: "Protocol" kSeveralLinks, kCheckLink, and those of `new_meet_link`.
std::expected<std::optional<quillpost_contracts::model::MeetLink>, CoreError> wants_meeting_link(
    std::string_view request, const RandomFill& fill = system_random);

/// Gives a stored appointment a new room and saves it without invitation messages; an appointment that
/// has a room already answers that room unchanged. Errors: "Protocol" kOtherLinkPresent (a link of
/// another service), those of `new_meet_link`, of loading and of saving the appointment.
boost::asio::awaitable<std::expected<quillpost_contracts::model::MeetLink, CoreError>> add_meet_link(
    Core core, quillpost_contracts::identity::LocalId id, RandomFill fill = system_random);

}  // namespace quillpost_core::meet
