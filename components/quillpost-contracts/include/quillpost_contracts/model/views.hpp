#pragma once
// Small records of the mail views: the remote images of an opened message and the appointments
// that overlap an invitation.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_contracts::model {

/// The module the message view's records are registered under, beside the view records of the core.
inline constexpr std::string_view kMailViewsModule = "quillpost_core::views";

/// The remote images of an opened message: how many it has and how many are cached.
struct ImageSummary {
  std::uint32_t total = 0;
  std::uint32_t cached = 0;

  friend bool operator==(const ImageSummary&, const ImageSummary&) = default;
  friend constexpr auto describe(std::type_identity<ImageSummary>) {
    using R = ImageSummary;
    return reflect::record<R>({"ImageSummary", kMailViewsModule}, reflect::field("total", &R::total),
                              reflect::field("cached", &R::cached));
  }
};

/// An appointment that overlaps a calendar invitation shown in mail.
struct InvitationConflict {
  std::string title;
  DateTime start;
  DateTime end;
  /// The name of the appointment's calendar.
  std::string calendar;

  friend bool operator==(const InvitationConflict&, const InvitationConflict&) = default;
  friend constexpr auto describe(std::type_identity<InvitationConflict>) {
    using R = InvitationConflict;
    return reflect::record<R>({"InvitationConflict", kMailViewsModule}, reflect::field("title", &R::title),
                              reflect::field("start", &R::start), reflect::field("end", &R::end),
                              reflect::field("calendar", &R::calendar));
  }
};

}  // namespace quillpost_contracts::model
