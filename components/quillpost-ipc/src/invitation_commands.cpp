// "messages.invitation" and "messages.accept_invitation": the invitation banner of a message.

#include "bodies.hpp"
#include "quillpost_core/calendars/calendar/mail_invitations.hpp"

namespace quillpost_ipc::commands {

boost::asio::awaitable<void> messages_invitation(Call call, Core core, LocalId id) {
  auto invitation = co_await quillpost_core::views::mail_invitation(core, id);
  call.answer(invitation);
}

boost::asio::awaitable<void> messages_accept_invitation(Call call, Core core, LocalId id) {
  auto accepted = co_await quillpost_core::views::accept_mail_invitation(core, id);
  call.answer(accepted);
}

}  // namespace quillpost_ipc::commands
