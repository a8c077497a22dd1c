// The entries of the event changes and invitations, in the table's order.

#include "command_entries.hpp"

#include <optional>
#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/support/scheduling.hpp"
#include "quillpost_core/calendars/calendar/calendar_records.hpp"

namespace quillpost_ipc::commands {

// Maps event changes, replies, free time queries, meeting links and recurrence building to their
// bodies. Three wrappers appear: with_core for the five commands on stored events and attendees,
// without_core for a new meeting link, and answered_inline for turning options into a recurrence.
std::span<const CommandEntry> table_events() {
  using namespace entry_types;
  namespace model = quillpost_contracts::model;
  namespace support = quillpost_contracts::support;
  using EventDraft = quillpost_core::calendar::EventDraft;
  using quillpost_core::calendar::EventDetail;
  // events.delete pairs Id, Fp, OptStr and bool with "id", "expected_revision", "recurrence_id"
  // and "notify". Only the recurrence_id is optional. In events.freebusy the order of the names
  // alone separates the two When values.
  static constexpr CommandEntry entries[] = {
      with_core<&events_upsert, EventDetail, EventDraft, bool>("events.upsert", "event", "send_invites"),
      with_core<&events_delete, Nothing, Id, Fp, OptStr, bool>("events.delete", "id", "expected_revision",
                                                               "recurrence_id", "notify"),
      with_core<&events_respond, Nothing, Id, model::PartStat, OptStr>("events.respond", "id", "partstat",
                                                                       "comment"),
      with_core<&events_freebusy, std::vector<support::FreeBusy>, std::vector<model::Address>, When, When>(
          "events.freebusy", "attendees", "from", "to"),
      with_core<&events_add_meet, model::MeetLink, Id>("events.add_meet", "id"),
      without_core<&events_new_meet_link, model::MeetLink>("events.new_meet_link"),
      answered_inline<&events_recurrence_from_options, model::Recurrence, RecurrenceOptions>(
          "events.recurrence_from_options", "options"),
  };
  // The array is static, so the span does not dangle.
  return entries;
}

}  // namespace quillpost_ipc::commands
