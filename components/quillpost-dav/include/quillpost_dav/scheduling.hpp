#pragma once
// Keeping a scheduling server out of appointments that this client writes. A CalDAV server with scheduling
// mails the attendees of every organizer's write and the organizer of every attendee's change unless the
// ORGANIZER and ATTENDEE properties say that the client does the scheduling itself (SCHEDULE-AGENT=CLIENT,
// RFC 6638 section 7.1). This client sends no invitations over CalDAV, so every event it writes carries
// the marker, and every removal says that no reply is wanted ("Schedule-Reply: F", section 8.1). The marker
// is the server's concern only: texts read back from the server are given to the rest of the program
// without it.

#include <string>
#include <string_view>

namespace quillpost_dav {

/// The header and value of a removal that must not make the server send a reply.
inline constexpr std::string_view kScheduleReplyHeader = "Schedule-Reply";
inline constexpr std::string_view kNoScheduleReply = "F";

/// `text` with SCHEDULE-AGENT=CLIENT on every ORGANIZER and ATTENDEE property: added where the property has
/// no SCHEDULE-AGENT, put in place of any other value but NONE (which keeps the server out as well). Other
/// lines are kept byte for byte; a changed line is written folded at 75 octets. Text without such
/// properties comes back unchanged.
std::string mark_client_scheduling(std::string_view text);

/// `text` without the SCHEDULE-AGENT=CLIENT parameters of its ORGANIZER and ATTENDEE properties; every
/// other line, and every other parameter, kept as it is.
std::string unmark_client_scheduling(std::string_view text);

}  // namespace quillpost_dav
