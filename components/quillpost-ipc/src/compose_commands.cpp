// "compose." commands: opening, saving, attaching to, discarding and sending drafts.

#include <filesystem>
#include <utility>

#include "bodies.hpp"
#include "bridge_state.hpp"
#include "quillpost_core/mail/compose/attach.hpp"
#include "quillpost_core/mail/compose/discard.hpp"
#include "quillpost_core/mail/compose/draft.hpp"
#include "quillpost_core/mail/compose/draft_writer.hpp"
#include "quillpost_core/mail/compose/inline_pictures.hpp"
#include "quillpost_core/mail/compose/new_draft.hpp"
#include "quillpost_core/mail/compose/send.hpp"
#include "quillpost_core/mail/compose/senders.hpp"

namespace quillpost_ipc::commands {

namespace compose = quillpost_core::compose;
namespace model = quillpost_contracts::model;
using quillpost_core::CoreError;

namespace {

void answer_draft(Call& call, const std::expected<model::Draft, CoreError>& draft) {
  if (!draft) return call.reject(draft.error());
  call.resolve_json(compose::serialize_draft(*draft));
}

}  // namespace

boost::asio::awaitable<void> compose_new(Call call, Core core, model::ComposeKind kind,
                                         std::optional<LocalId> source_id,
                                         std::optional<LocalId> account_id) {
  auto draft = co_await compose::new_draft(core, kind, source_id, account_id);
  answer_draft(call, draft);
}

boost::asio::awaitable<void> compose_accounts(Call call, Core core) {
  auto accounts = co_await compose::compose_accounts(core);
  call.answer(std::move(accounts));
}

boost::asio::awaitable<void> compose_thread_history(Call call, Core core, LocalId source_id) {
  auto rows = co_await compose::thread_history(core, source_id);
  call.answer(rows);
}

boost::asio::awaitable<void> compose_save(Call call, Core core, model::Draft draft) {
  auto saved = co_await compose::save_draft(core, std::move(draft));
  answer_draft(call, saved);
}

boost::asio::awaitable<void> compose_discard(Call call, Core core, LocalId draft_id,
                                             std::uint32_t expected_revision) {
  auto discarded = co_await compose::discard_draft(core, draft_id, expected_revision);
  call.answer(discarded);
}

boost::asio::awaitable<void> compose_send(Call call, Core core, LocalId draft_id,
                                          JsonArg<SendOptionsShape> options) {
  auto read = compose::send::read_send_options(options.text);
  if (!read) {
    call.fail_json_arg(1, read.error());
    co_return;
  }
  auto queued = co_await compose::send::send_draft(core, draft_id, std::move(*read));
  if (!queued) {
    call.reject(queued.error());
    co_return;
  }
  call.resolve_json("null");
}

boost::asio::awaitable<void> compose_attach(Call call, Core core, LocalId draft_id,
                                            std::vector<std::string> paths) {
  if (paths.empty() || paths.size() > compose::kMaxAttachedFiles) {
    call.reject(quillpost_core::protocol_error("Select between 1 and 256 files"));
    co_return;
  }
  std::vector<std::filesystem::path> files(paths.begin(), paths.end());
  if (!call.state().chosen_files.take(files)) {
    call.reject(quillpost_core::protocol_error(kFileNotChosen));
    co_return;
  }
  auto attached = co_await compose::attach_files(core, draft_id, std::move(files));
  answer_draft(call, attached);
}

boost::asio::awaitable<void> compose_attach_inline(Call call, Core core, LocalId draft_id, std::string path) {
  if (!call.state().chosen_files.take({std::filesystem::path(path)})) {
    call.reject(quillpost_core::protocol_error(kFileNotChosen));
    co_return;
  }
  auto attached =
      co_await compose::inline_pictures::attach_inline(core, draft_id, std::filesystem::path(path));
  answer_draft(call, attached);
}

boost::asio::awaitable<void> compose_images(Call call, Core core, LocalId draft_id) {
  auto previews = co_await compose::inline_pictures::image_previews(core, draft_id);
  call.answer(previews);
}

}  // namespace quillpost_ipc::commands
