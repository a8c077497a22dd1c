/*
 * Pairs a meeting's title with its time span and lists both fields for the reflection layer, with
 * value equality over the two.
 */
#pragma once
// What an online-meeting link is made for.

#include <string>
#include <type_traits>

#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/support/scheduling.hpp"

namespace quillpost_contracts::support {

/// The argument of `create_meeting_link`.
struct MeetingDetails {
  std::string title;
  DateRange when;

  friend bool operator==(const MeetingDetails&, const MeetingDetails&) = default;
  // Argument-dependent lookup finds this friend through the `type_identity` tag, so callers need
  // no `MeetingDetails` object.
  friend constexpr auto describe(std::type_identity<MeetingDetails>) {
    using R = MeetingDetails;
    return reflect::record<R>({"MeetingDetails", reflect::kSupportModule}, reflect::field("title", &R::title),
                              reflect::field("when", &R::when));
  }
};

}  // namespace quillpost_contracts::support
