/*
 * Plain value records that carry calendars, appointments, due notices and contact edits between
 * the core and the page. They hold no logic beyond memberwise equality and a `describe` overload,
 * which ties text keys to members for the reflection layer. Listings and look-ups hand out
 * `CalendarView`, `EventDetail` and `EventInstance`; a revision or recurrence identity read there
 * goes back with a later change or deletion. `ContactDraft` travels the other way, as input.
 */
#pragma once
// The calendar, reminder and contact records the page exchanges with the calendar and contact commands.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/calendar.hpp"
#include "quillpost_contracts/model/contact.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_core::calendar {

// Shared by the descriptions of this namespace's records; the reminder and contact records spell
// out their own module names instead.
inline constexpr std::string_view kCalendarModule = "quillpost_core::calendar";

/// One calendar as the calendar list shows it.
struct CalendarView {
  quillpost_contracts::model::Calendar calendar;
  // A hidden calendar is left out only of ranges asked without a calendar list; naming it in the
  // list still returns its occurrences.
  bool is_visible = true;
  /// The user's colour or one of the program's palette ("#E1190E").
  std::string display_colour;

  friend bool operator==(const CalendarView&, const CalendarView&) = default;
  // The tag argument lets the description be found by argument-dependent lookup from the type
  // alone, so no record has to be constructed to describe it.
  friend constexpr auto describe(std::type_identity<CalendarView>) {
    namespace r = quillpost_contracts::reflect;
    using V = CalendarView;
    // A new member joins the defaulted equality by itself but is described only once it is added
    // here. The key is separate text, so renaming the member does not rename the key.
    return r::record<V>({"CalendarView", kCalendarModule}, r::field("calendar", &V::calendar),
                        r::field("is_visible", &V::is_visible),
                        r::field("display_colour", &V::display_colour));
  }
};

/// One stored appointment with the revision a change must name.
struct EventDetail {
  quillpost_contracts::model::Event event;
  // Goes back as `expected_revision` when saving or deleting; if the appointment has changed
  // meanwhile, the request ends in a "Conflict" error. The braces give a default-built record a
  // definite value to compare.
  quillpost_contracts::identity::Fingerprint revision{};

  friend bool operator==(const EventDetail&, const EventDetail&) = default;
  friend constexpr auto describe(std::type_identity<EventDetail>) {
    namespace r = quillpost_contracts::reflect;
    using D = EventDetail;
    return r::record<D>({"EventDetail", kCalendarModule}, r::field("event", &D::event),
                        r::field("revision", &D::revision));
  }
};

/// One occurrence of an appointment within a requested range.
struct EventInstance {
  // Held by value, so five occurrences of one series carry five whole events, which adds to the
  // size of a range's answer.
  quillpost_contracts::model::Event event;
  // Overlapping the range is enough to be listed: an occurrence from 09:00 to 11:00 belongs to a
  // range from 10:00 to 12:00.
  quillpost_contracts::DateTime start;
  quillpost_contracts::DateTime end;
  /// Original iCalendar recurrence identity, not the possibly moved start.
  std::optional<std::string> recurrence_id;

  friend bool operator==(const EventInstance&, const EventInstance&) = default;
  friend constexpr auto describe(std::type_identity<EventInstance>) {
    namespace r = quillpost_contracts::reflect;
    using I = EventInstance;
    // `recurrence_id` is what `delete_event` takes to cancel this single occurrence; passing none
    // there deletes the whole appointment. Its description text repeats the member's comment, so
    // change both together.
    return r::record<I>(
        {"EventInstance", kCalendarModule}, r::field("event", &I::event), r::field("start", &I::start),
        r::field("end", &I::end),
        r::documented_field("recurrence_id", &I::recurrence_id,
                            "Original iCalendar recurrence identity, not the possibly moved start."));
  }
};

}  // namespace quillpost_core::calendar

namespace quillpost_core::reminders {

/// An appointment reminder that is due.
struct ReminderNotice {
  std::string key;
  // Both ids share one type, so the compiler will not notice if they are swapped when the record
  // is filled.
  quillpost_contracts::identity::LocalId event_id;
  quillpost_contracts::identity::LocalId calendar_id;
  std::string title;
  quillpost_contracts::DateTime start;
  quillpost_contracts::DateTime trigger;
  // Nothing here derives this from `start` and `trigger`; the code filling the record sets all
  // three.
  std::int32_t minutes_before = 0;
  // No link and an empty link are different values and compare unequal.
  std::optional<std::string> meeting_url;

  friend bool operator==(const ReminderNotice&, const ReminderNotice&) = default;
  friend constexpr auto describe(std::type_identity<ReminderNotice>) {
    namespace r = quillpost_contracts::reflect;
    using N = ReminderNotice;
    return r::record<N>({"ReminderNotice", "quillpost_core::reminders"}, r::field("key", &N::key),
                        r::field("event_id", &N::event_id), r::field("calendar_id", &N::calendar_id),
                        r::field("title", &N::title), r::field("start", &N::start),
                        r::field("trigger", &N::trigger), r::field("minutes_before", &N::minutes_before),
                        r::field("meeting_url", &N::meeting_url));
  }
};

/// A task that is due.
struct TaskReminderNotice {
  std::string key;
  quillpost_contracts::identity::LocalId task_id;
  quillpost_contracts::identity::LocalId list_id;
  std::string title;
  quillpost_contracts::DateTime due;

  friend bool operator==(const TaskReminderNotice&, const TaskReminderNotice&) = default;
  friend constexpr auto describe(std::type_identity<TaskReminderNotice>) {
    namespace r = quillpost_contracts::reflect;
    using N = TaskReminderNotice;
    return r::record<N>({"TaskReminderNotice", "quillpost_core::reminders"}, r::field("key", &N::key),
                        r::field("task_id", &N::task_id), r::field("list_id", &N::list_id),
                        r::field("title", &N::title), r::field("due", &N::due));
  }
};

}  // namespace quillpost_core::reminders

namespace quillpost_core::contacts {

/// A contact to create (no `id`, with a creation token) or to change (with its revision).
struct ContactDraft {
  std::optional<quillpost_contracts::identity::LocalId> id;
  quillpost_contracts::identity::LocalId addressbook_id;
  // The record accepts any mix of `id`, revision and token; telling a creation from a change is
  // left to the code that receives it.
  std::optional<quillpost_contracts::identity::Fingerprint> expected_revision;
  std::optional<std::string> creation_token;
  // The text fields are not optional, so a draft cannot mark one as unchanged; an empty string is
  // its only way to show a missing text.
  std::string display_name;
  std::string given;
  std::string family;
  std::string org;
  std::string title;
  std::string notes;
  std::vector<quillpost_contracts::model::Labelled> emails;
  std::vector<quillpost_contracts::model::Labelled> phones;
  std::vector<quillpost_contracts::model::Labelled> addresses;

  friend bool operator==(const ContactDraft&, const ContactDraft&) = default;
  friend constexpr auto describe(std::type_identity<ContactDraft>) {
    namespace r = quillpost_contracts::reflect;
    using C = ContactDraft;
    // Described with `r::record`, not the `r::strict_record` that `EventDraft` uses to have
    // unknown keys refused.
    return r::record<C>(
        {"ContactDraft", "quillpost_core::contacts"}, r::field("id", &C::id),
        r::field("addressbook_id", &C::addressbook_id), r::field("expected_revision", &C::expected_revision),
        r::field("creation_token", &C::creation_token), r::field("display_name", &C::display_name),
        r::field("given", &C::given), r::field("family", &C::family), r::field("org", &C::org),
        r::field("title", &C::title), r::field("notes", &C::notes), r::field("emails", &C::emails),
        r::field("phones", &C::phones), r::field("addresses", &C::addresses));
  }
};

}  // namespace quillpost_core::contacts
