// "events.respond" and "events.freebusy": the commands that ask an account's server directly, the user's
// answer to a meeting invitation stored as an event and the busy times of people.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bodies.hpp"
#include "quillpost_core/calendars/calendar/availability.hpp"
#include "quillpost_core/calendars/calendar/invitation_replies.hpp"

namespace quillpost_ipc::commands {

boost::asio::awaitable<void> events_respond(Call call, Core core, LocalId id,
                                            quillpost_contracts::model::PartStat partstat,
                                            std::optional<std::string> comment) {
  auto answered =
      co_await quillpost_core::calendar::respond_to_invitation(core, id, partstat, std::move(comment));
  call.answer(answered);
}

boost::asio::awaitable<void> events_freebusy(Call call, Core core,
                                             std::vector<quillpost_contracts::model::Address> attendees,
                                             quillpost_contracts::DateTime from,
                                             quillpost_contracts::DateTime to) {
  std::vector<std::string> emails;
  emails.reserve(attendees.size());
  for (auto& attendee : attendees) emails.push_back(std::move(attendee.email));
  auto busy = co_await quillpost_core::calendar::free_busy(core, std::move(emails), from, to);
  call.answer(busy);
}

}  // namespace quillpost_ipc::commands
