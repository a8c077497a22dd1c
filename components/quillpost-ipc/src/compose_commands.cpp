// "compose." commands: opening, saving, attaching to, discarding and sending drafts.

#include <filesystem>
#include <utility>
#include "quillpost_platform/result.hpp"

#include "bodies.hpp"
#include "quillpost_core/compose/discard.hpp"
#include "quillpost_core/compose/draft.hpp"
#include "quillpost_core/compose/draft_writer.hpp"
#include "quillpost_core/compose/inline_pictures.hpp"
#include "quillpost_core/compose/new_draft.hpp"
#include "quillpost_core/compose/send.hpp"
#include "quillpost_core/compose/senders.hpp"

namespace quillpost_ipc::commands {

namespace compose = quillpost_core::compose;
namespace model = quillpost_contracts::model;
using quillpost_core::CoreError;

namespace {

inline constexpr std::size_t kMaxAttachedFiles = 256;
// A path the user did not choose in the shell is answered like a file that went away.
inline constexpr std::string_view kNotChosen = "Selected file is unavailable";

void answer_draft(Call& call, const std::expected<model::Draft, CoreError>& draft) {
  if (!draft) return call.reject(draft.error());
  call.resolve_json(compose::serialize_draft(*draft));
}

// Adds files or one picture to a saved draft as its next revision (one blocking task), then asks for the
// account's sync when a revision was written.
boost::asio::awaitable<void> add_to_draft(Call& call, Core core, LocalId draft_id,
                                          std::vector<std::filesystem::path> paths,
                                          std::optional<std::filesystem::path> picture) {
  const auto* store = &core.store();
  auto work = [store, draft_id, &paths,
               &picture]() -> std::expected<std::pair<model::Draft, bool>, CoreError> {
    const auto copy = *store;
    auto loaded = QP_TRY(compose::open_saved_draft(copy, draft_id));
    auto written = QP_TRY(compose::write_draft_revision(copy, loaded, paths, picture));
    const bool stored = written.revision != loaded.revision;
    return std::pair{std::move(written), stored};
  };
  auto written = co_await quillpost_core::run_blocking_task(
      core.blocking_pool(), quillpost_core::texts::kStorageWorkerStopped, work);
  if (!written) {
    call.reject(written.error());
    co_return;
  }
  model::Draft draft = std::move(written->first);
  // Every file was attached already: nothing was stored, so nothing waits for the server.
  if (written->second) draft = co_await compose::sync_after_draft_save(core, std::move(draft));
  answer_draft(call, draft);
}

}  // namespace

boost::asio::awaitable<void> compose_new(Call& call, Core core, model::ComposeKind kind,
                                         std::optional<LocalId> source_id,
                                         std::optional<LocalId> account_id) {
  auto draft = co_await compose::new_draft(core, kind, source_id, account_id);
  answer_draft(call, draft);
}

boost::asio::awaitable<void> compose_accounts(Call& call, Core core) {
  auto accounts = co_await compose::compose_accounts(core);
  call.answer(accounts);
}

boost::asio::awaitable<void> compose_thread_history(Call& call, Core core, LocalId source_id) {
  auto rows = co_await compose::thread_history(core, source_id);
  call.answer(rows);
}

boost::asio::awaitable<void> compose_save(Call& call, Core core, model::Draft draft) {
  auto saved = co_await compose::save_draft(core, std::move(draft));
  answer_draft(call, saved);
}

boost::asio::awaitable<void> compose_discard(Call& call, Core core, LocalId draft_id,
                                             std::uint32_t expected_revision) {
  auto discarded = co_await compose::discard_draft(core, draft_id, expected_revision);
  call.answer(discarded);
}

boost::asio::awaitable<void> compose_send(Call& call, Core core, LocalId draft_id,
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

boost::asio::awaitable<void> compose_attach(Call& call, Core core, LocalId draft_id,
                                            std::vector<std::string> paths) {
  if (paths.empty() || paths.size() > kMaxAttachedFiles) {
    call.reject(quillpost_core::protocol_error("Select between 1 and 256 files"));
    co_return;
  }
  std::vector<std::filesystem::path> files(paths.begin(), paths.end());
  if (!call.state().chosen_files.take(files)) {
    call.reject(quillpost_core::protocol_error(kNotChosen));
    co_return;
  }
  co_await add_to_draft(call, std::move(core), draft_id, std::move(files), std::nullopt);
}

boost::asio::awaitable<void> compose_attach_inline(Call& call, Core core, LocalId draft_id,
                                                   std::string path) {
  if (!call.state().chosen_files.take({std::filesystem::path(path)})) {
    call.reject(quillpost_core::protocol_error(kNotChosen));
    co_return;
  }
  co_await add_to_draft(call, std::move(core), draft_id, {}, std::filesystem::path(path));
}

boost::asio::awaitable<void> compose_images(Call& call, Core core, LocalId draft_id) {
  auto previews = co_await compose::inline_pictures::image_previews(core, draft_id);
  call.answer(previews);
}

}  // namespace quillpost_ipc::commands
