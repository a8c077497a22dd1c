// Settings, flag, synchronisation and recurrence commands.

#include <string>
#include <utility>

#include "bodies.hpp"
#include "bridge_state.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/message_flags.hpp"
#include "quillpost_core/object/store_access.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_ipc/command_records.hpp"
#include "quillpost_ipc/forwarders.hpp"
#include "quillpost_ipc/sync_status.hpp"

namespace quillpost_ipc::commands {

namespace model = quillpost_contracts::model;

boost::asio::awaitable<void> settings_get(Call call, Core core) {
  auto preferences = co_await quillpost_core::ui_preferences(core);
  call.answer(preferences);
}

boost::asio::awaitable<void> settings_set(Call call, Core core, model::JsonValue patch) {
  auto saved = co_await quillpost_core::save_ui_preferences(core, std::move(patch));
  call.answer(saved);
}

boost::asio::awaitable<void> messages_set_flags(Call call, Core core, std::vector<LocalId> ids,
                                                quillpost_contracts::support::FlagsPatch patch) {
  auto changed = co_await quillpost_core::set_message_flags(core, std::move(ids), std::move(patch));
  call.answer(changed);
}

boost::asio::awaitable<void> sync_now(Call call, Core core, std::optional<LocalId> account_id) {
  auto requested = co_await quillpost_core::request_sync(core, account_id);
  call.answer(requested);
}

boost::asio::awaitable<void> sync_status(Call call, Core core) {
  auto source = call.state().statuses();
  std::vector<SyncStatus> statuses;
  if (source) {
    auto snapshot = source->snapshot();
    if (!snapshot) {
      call.reject(snapshot.error());
      co_return;
    }
    statuses = std::move(*snapshot);
  }
  auto shown = co_await events::with_configuration_removals(core, std::move(statuses));
  if (!shown) {
    call.reject(shown.error());
    co_return;
  }
  call.resolve_json(quillpost_contracts::json::to_json_text(*shown));
}

void events_recurrence_from_options(Call call) {
  auto options = call.arg<RecurrenceOptions>(0);
  if (!options) return;
  call.answer(quillpost_core::recurrence_options::rrule_from_options(std::move(*options)));
}

}  // namespace quillpost_ipc::commands
