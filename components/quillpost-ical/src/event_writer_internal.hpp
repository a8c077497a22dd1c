#pragma once
// The event writer as the in-place edit uses it: addresses read from the stored resource are written back
// as they were stored.

#include <expected>
#include <functional>
#include <set>
#include <string>

#include "quillpost_ical/event_writer.hpp"

namespace quillpost_ical::detail {

/// E-mail addresses (the text after "mailto:") of a stored event's organizer and attendees. A server may
/// store an address a user could not type here ("%" escapes, "?" or "#"); such an address, when it is
/// one of these, is written back byte for byte instead of being refused.
using StoredAddresses = std::set<std::string, std::less<>>;

/// `write::build_event_calendar`, with the addresses of `stored` exempt from the plain-address check
/// (the length and control-character checks still apply). Errors: those of `build_event_calendar`.
std::expected<std::string, protocol::ProviderError> build_event_calendar(const write::EventInput& input,
                                                                         protocol::DateTime now,
                                                                         const StoredAddresses& stored);

}  // namespace quillpost_ical::detail
