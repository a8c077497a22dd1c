// The entries of the calendar commands and of the event queries, in the table's order.

#include "command_entries.hpp"

#include <optional>
#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_contracts/model/event.hpp"
#include "quillpost_contracts/support/scheduling.hpp"
#include "quillpost_core/calendars/calendar/calendar_records.hpp"

namespace quillpost_ipc::commands {

// Offers the calendar list, palette and display settings together with the event queries as one
// constant table. The palette is bound through without_core and the other five entries through
// with_core, so its body is the one that is declared to work without the core.
std::span<const CommandEntry> table_calendars() {
  using namespace entry_types;
  using quillpost_core::calendar::CalendarView;
  using quillpost_core::calendar::EventDetail;
  using quillpost_core::calendar::EventInstance;
  // In events.range the two When arguments have the same type, so only their position tells "from"
  // and "to" apart. The calendar_ids list is optional.
  static constexpr CommandEntry entries[] = {
      // calendars and events
      with_core<&calendars_list, std::vector<CalendarView>>("calendars.list"),
      without_core<&calendars_palette, Plain<Strs>>("calendars.palette"),
      with_core<&calendars_set_colour, Nothing, Id, Str>("calendars.set_colour", "id", "colour"),
      with_core<&calendars_set_visible, Nothing, Id, bool>("calendars.set_visible", "id", "visible"),
      with_core<&events_range, std::vector<EventInstance>, When, When, OptIds>("events.range", "from", "to",
                                                                               "calendar_ids"),
      with_core<&events_get, EventDetail, Id>("events.get", "id"),
  };
  // The span stays valid after the return because the array is static.
  return entries;
}

}  // namespace quillpost_ipc::commands
