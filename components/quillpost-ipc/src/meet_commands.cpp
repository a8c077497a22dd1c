// "events.new_meet_link" and "events.add_meet": rooms on the maker's meeting service, made on this device.

#include "bodies.hpp"
#include "quillpost_core/calendars/calendar/meet.hpp"

namespace quillpost_ipc::commands {

boost::asio::awaitable<void> events_new_meet_link(Call call) {
  auto link = quillpost_core::meet::new_meet_link();
  call.answer(link);
  co_return;
}

boost::asio::awaitable<void> events_add_meet(Call call, Core core, LocalId id) {
  auto link = co_await quillpost_core::meet::add_meet_link(core, id);
  call.answer(link);
}

}  // namespace quillpost_ipc::commands
