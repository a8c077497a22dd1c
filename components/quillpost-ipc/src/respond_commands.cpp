// "events.respond": the user's answer to a meeting invitation stored as an event.

#include <optional>
#include <string>
#include <utility>

#include "bodies.hpp"
#include "quillpost_core/calendar/invitation_replies.hpp"

namespace quillpost_ipc::commands {

boost::asio::awaitable<void> events_respond(Call& call, Core core, LocalId id,
                                            quillpost_contracts::model::PartStat partstat,
                                            std::optional<std::string> comment) {
  auto answered =
      co_await quillpost_core::calendar::respond_to_invitation(core, id, partstat, std::move(comment));
  call.answer(answered);
}

}  // namespace quillpost_ipc::commands
