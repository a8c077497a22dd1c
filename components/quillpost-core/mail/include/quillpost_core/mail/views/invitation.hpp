#pragma once
// What the message view shows of a calendar invitation carried by a message.

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/model/views.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_core/mail/views/message_query.hpp"

namespace quillpost_core::views {

/// An appointment of the user's calendars that overlaps an invitation.
using InvitationConflict = quillpost_contracts::model::InvitationConflict;

struct MailInvitation {
  std::string title;
  quillpost_contracts::DateTime start;
  quillpost_contracts::DateTime end;
  quillpost_contracts::model::Address organizer;
  bool already_in_calendar = false;
  bool already_accepted = false;
  bool can_respond = false;
  /// None means local availability could not be checked.
  std::optional<std::vector<InvitationConflict>> conflicts;
  std::size_t conflict_count = 0;

  friend bool operator==(const MailInvitation&, const MailInvitation&) = default;
  friend constexpr auto describe(std::type_identity<MailInvitation>) {
    namespace r = quillpost_contracts::reflect;
    using I = MailInvitation;
    return r::record<I>(
        {"MailInvitation", kViewsModule}, r::field("title", &I::title), r::field("start", &I::start),
        r::field("end", &I::end), r::field("organizer", &I::organizer),
        r::field("already_in_calendar", &I::already_in_calendar),
        r::field("already_accepted", &I::already_accepted), r::field("can_respond", &I::can_respond),
        r::documented_field("conflicts", &I::conflicts,
                            "None means local availability could not be checked."),
        r::field("conflict_count", &I::conflict_count));
  }
};

struct InvitationAcceptance {
  /// True when this action imported an event that was not in the calendar.
  bool added = false;
  /// True only after the provider accepted the RSVP or the event was already accepted.
  bool accepted = false;

  friend bool operator==(const InvitationAcceptance&, const InvitationAcceptance&) = default;
  friend constexpr auto describe(std::type_identity<InvitationAcceptance>) {
    namespace r = quillpost_contracts::reflect;
    using A = InvitationAcceptance;
    return r::record<A>(
        {"InvitationAcceptance", kViewsModule},
        r::documented_field("added", &A::added,
                            "True when this action imported an event that was not in the calendar."),
        r::documented_field(
            "accepted", &A::accepted,
            "True only after the provider accepted the RSVP or the event was already accepted."));
  }
};

}  // namespace quillpost_core::views
