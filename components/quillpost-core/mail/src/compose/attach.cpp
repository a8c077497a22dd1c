/*
 * Adds files or one inline picture to a saved draft by writing a new draft revision. The public
 * functions differ only in what they check and pass on; a shared helper loads the draft and writes
 * it on the blocking pool, then hands the result to the sync step.
 */
#include "quillpost_core/mail/compose/attach.hpp"
#include "quillpost_platform/result.hpp"

#include <optional>

#include "quillpost_core/mail/compose/draft_writer.hpp"
#include "quillpost_core/mail/compose/new_draft.hpp"
#include "quillpost_core/object/storage_tasks.hpp"

namespace quillpost_core::compose {

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Draft;

// `paths` and `picture` are taken by value, so they live in the coroutine frame and the worker can
// use them by reference.
boost::asio::awaitable<std::expected<Draft, CoreError>> write_with(
    Core core, LocalId draft_id, std::vector<std::filesystem::path> paths,
    std::optional<std::filesystem::path> picture, std::optional<std::uint32_t> expected_revision) {
  const quillpost_store::Store* store = &core.store();
  auto work = [store, draft_id, &paths, &picture, expected_revision]() -> std::expected<Draft, CoreError> {
    const quillpost_store::Store copy = *store;
    auto loaded = QP_TRY(open_saved_draft(copy, draft_id));
    // Without an expected revision the newly loaded draft is taken as it is. With one, the test
    // comes before the write, so a conflict changes nothing.
    if (expected_revision && loaded.revision != expected_revision)
      return std::unexpected(core_error("Conflict", "The selected draft revision changed", false));
    return write_draft_revision(copy, loaded, paths, picture);
  };
  QP_CO_LET(auto written, run_blocking_task(core.blocking_pool(), texts::kStorageWorkerStopped, work));
  Draft draft = co_await sync_after_draft_save(core, std::move(written));
  co_return draft;
}

// The message spells out the upper bound, so it has to change together with kMaxAttachedFiles.
std::expected<void, CoreError> check_count(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty() || paths.size() > kMaxAttachedFiles)
    return std::unexpected(protocol_error("Select between 1 and 256 files"));
  return {};
}

}  // namespace

boost::asio::awaitable<std::expected<Draft, CoreError>> attach_files(
    Core core, LocalId draft_id, std::vector<std::filesystem::path> paths) {
  QP_CO_CHECK(check_count(paths));
  auto done = co_await write_with(core, draft_id, std::move(paths), std::nullopt, std::nullopt);
  co_return done;
}

// For a caller that has seen a certain revision: if the draft has moved on, it gets "Conflict".
boost::asio::awaitable<std::expected<Draft, CoreError>> attach_files_at_revision(
    Core core, LocalId draft_id, std::vector<std::filesystem::path> paths, std::uint32_t expected_revision) {
  QP_CO_CHECK(check_count(paths));
  auto done = co_await write_with(core, draft_id, std::move(paths), std::nullopt, expected_revision);
  co_return done;
}

namespace inline_pictures {

boost::asio::awaitable<std::expected<Draft, CoreError>> attach_inline(Core core, LocalId draft_id,
                                                                      std::filesystem::path path) {
  // The empty list is intended here, so check_count, which would refuse it, is not called.
  auto done = co_await write_with(core, draft_id, {}, std::move(path), std::nullopt);
  co_return done;
}

}  // namespace inline_pictures

}  // namespace quillpost_core::compose
