// "oof.get" and "oof.set": an account's automatic replies, read and written on its server.

#include "bodies.hpp"
#include "quillpost_core/mail/exchange_services.hpp"

namespace quillpost_ipc::commands {

boost::asio::awaitable<void> oof_get(Call call, Core core, LocalId account_id) {
  auto settings = co_await quillpost_core::exchange_services::get_automatic_replies(core, account_id);
  call.answer(settings);
}

boost::asio::awaitable<void> oof_set(Call call, Core core, LocalId account_id,
                                     quillpost_contracts::support::OofSettings settings) {
  auto written = co_await quillpost_core::exchange_services::set_automatic_replies(core, account_id,
                                                                                   std::move(settings));
  call.answer(written);
}

}  // namespace quillpost_ipc::commands
