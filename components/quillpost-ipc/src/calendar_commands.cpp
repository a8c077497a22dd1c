// "calendars.*" and the appointment commands of "events.*": the calendar list, colours and visibility,
// ranges, one appointment, saving and deleting, and the jobs that copy or move appointments.

#include <string>
#include <utility>
#include <vector>

#include "bodies.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/jobs/calendar/calendar_transfers.hpp"

namespace quillpost_ipc::commands {

namespace cal = quillpost_core::calendar;

boost::asio::awaitable<void> calendars_list(Call call, Core core) {
  auto listed = co_await cal::list_calendars(core);
  call.answer(listed);
}

boost::asio::awaitable<void> calendars_palette(Call call) {
  std::vector<std::string> palette(cal::CALENDAR_PALETTE.begin(), cal::CALENDAR_PALETTE.end());
  call.resolve_json(quillpost_contracts::json::to_json_text(palette));
  co_return;
}

boost::asio::awaitable<void> calendars_set_colour(Call call, Core core, LocalId id, std::string colour) {
  auto set = co_await cal::set_calendar_colour(core, id, std::move(colour));
  call.answer(set);
}

boost::asio::awaitable<void> calendars_set_visible(Call call, Core core, LocalId id, bool visible) {
  auto set = co_await cal::set_calendar_visible(core, id, visible);
  call.answer(set);
}

boost::asio::awaitable<void> events_range(Call call, Core core, quillpost_contracts::DateTime from,
                                          quillpost_contracts::DateTime to,
                                          std::optional<std::vector<LocalId>> calendar_ids) {
  auto listed = co_await cal::events_in_range(core, from, to, std::move(calendar_ids));
  call.answer(listed);
}

boost::asio::awaitable<void> events_get(Call call, Core core, LocalId id) {
  auto detail = co_await cal::get_event(core, id);
  call.answer(detail);
}

boost::asio::awaitable<void> events_upsert(Call call, Core core, cal::EventDraft event, bool send_invites) {
  auto saved = co_await cal::upsert_event(core, std::move(event), send_invites);
  call.answer(saved);
}

boost::asio::awaitable<void> events_delete(Call call, Core core, LocalId id,
                                           quillpost_contracts::identity::Fingerprint expected_revision,
                                           std::optional<std::string> recurrence_id, bool notify) {
  auto deleted = co_await cal::delete_event(core, id, expected_revision, std::move(recurrence_id), notify);
  call.answer(deleted);
}

// "events.move" and "events.copy" are one body that differs only in the move flag.
boost::asio::awaitable<void> events_transfer(Call call, Core core, std::vector<LocalId> ids, LocalId target,
                                             bool move) {
  auto job =
      co_await quillpost_core::calendar_transfers::start_event_transfer(core, std::move(ids), target, move);
  call.answer(job);
}

boost::asio::awaitable<void> events_move(Call call, Core core, std::vector<LocalId> ids, LocalId target) {
  co_await events_transfer(std::move(call), std::move(core), std::move(ids), target, true);
}

boost::asio::awaitable<void> events_copy(Call call, Core core, std::vector<LocalId> ids, LocalId target) {
  co_await events_transfer(std::move(call), std::move(core), std::move(ids), target, false);
}

}  // namespace quillpost_ipc::commands
