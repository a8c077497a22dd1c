// Message list, message detail, mail action and folder commands over the mail views.

#include <malloc.h>

#include <memory>
#include <string>
#include <utility>

#include "bodies.hpp"
#include "bridge_state.hpp"
#include "quillpost_core/jobs/transfers/message_transfer.hpp"
#include "quillpost_core/mail/views/folder_changes.hpp"
#include "quillpost_core/mail/views/folder_tree.hpp"
#include "quillpost_core/mail/views/mail_actions.hpp"
#include "quillpost_core/mail/views/message_views.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_sync/mail/on_demand_download.hpp"

namespace quillpost_ipc::commands {

namespace views = quillpost_core::views;
namespace mail_actions = quillpost_core::mail_actions;

namespace {

using quillpost_core::CoreError;

/// The whole body of a message cut into parts: the one kept while the message and its pictures are
/// unchanged, else cleaned anew (and kept in place of the last one).
boost::asio::awaitable<std::expected<std::shared_ptr<const PagedBody>, CoreError>> paged_whole_body(
    std::shared_ptr<BridgeState> state, Core core, LocalId id) {
  const std::int64_t row = id.value();
  // Taken before the first wait, so that a leave during the reading or cleaning can be noticed. If
  // the ticket is 4 and the page then leaves this message, the counter becomes 5 and `keep` drops
  // the body instead of storing it.
  const std::uint64_t ticket = state->whole_bodies.ticket();
  // The version is read before the body. Should the message change between the two reads, the new
  // body carries the older version and the next lookup misses and builds again; in the other order
  // an old body could be served under a new version.
  QP_CO_LET(std::string version, views::message_body_version(core, id));
  // A hit needs both the row and the version to match, so new pictures or a changed body lead to a
  // rebuild even for the same message.
  if (auto kept = state->whole_bodies.find(row, version)) co_return kept;
  QP_CO_LET(views::MessageDetail detail, views::message_detail(core, id, views::BodyExtent::Whole));
  auto paged = std::make_shared<PagedBody>();
  paged->message_id = row;
  paged->version = std::move(version);
  paged->html = detail.body_html_sanitised.has_value();
  // Cleaned HTML wins whenever it is present, even if it is empty; the plain text is used only
  // without it. The flag set just before also tells `part` which field of the answer to fill.
  paged->body = paged->html ? std::move(*detail.body_html_sanitised) : std::move(detail.body_text);
  // The ends are offsets into `paged->body`, so they are computed after the text has been moved to
  // its final place, and the text must not change afterwards.
  paged->ends = whole_part_ends(paged->body, kWholePartBytes, paged->html);
  paged->remote_content_blocked = detail.remote_content_blocked;
  paged->image_summary = detail.image_summary;
  // From here on the body is shared as const between the store and its callers, which lets them
  // read parts without holding the store's lock.
  std::shared_ptr<const PagedBody> done = std::move(paged);
  // The store may decline the body, but this caller still gets it: the request that built it is
  // answered either way.
  state->whole_bodies.keep(done, ticket);
  co_return done;
}

}  // namespace

boost::asio::awaitable<void> messages_list(Call call, Core core, views::MessageQuery query) {
  auto page = co_await views::list_messages(core, std::move(query));
  call.answer(page);
}

boost::asio::awaitable<void> messages_page(Call call, Core core, views::MessageQuery query,
                                           std::optional<std::string> cursor) {
  auto page = co_await views::page_messages(core, std::move(query), std::move(cursor));
  call.answer(page);
}

boost::asio::awaitable<void> messages_count(Call call, Core core, views::MessageQuery query) {
  auto count = co_await views::count_messages(core, std::move(query));
  call.answer(count);
}

// Asks for the detail without naming an extent, so the default of `message_detail` applies;
// `messages_get_whole` differs from this only in asking for `BodyExtent::Whole`.
boost::asio::awaitable<void> messages_get(Call call, Core core, LocalId id) {
  auto detail = co_await views::message_detail(core, id);
  call.answer(views::shown_detail(std::move(detail)));
}

// The whole body on request, in parts, beside "messages.get" (which answers at most its shown size): kept
// because one answer of a 50 MB body, cleaned and rendered at once, takes the web process to gigabytes.
boost::asio::awaitable<void> messages_get_whole(Call call, Core core, LocalId id) {
  auto detail = co_await views::message_detail(core, id, views::BodyExtent::Whole);
  call.answer(views::shown_detail(std::move(detail)));
}

// Each part is a separate call through `paged_whole_body`: the first one builds the body and later
// ones find it kept, as long as the version holds and the page has not left. After a leave, a
// further call simply builds it again.
boost::asio::awaitable<void> messages_get_whole_part(Call call, Core core, LocalId id, std::uint32_t part) {
  auto paged = co_await paged_whole_body(call.shared_state(), core, id);
  if (!paged) {
    call.reject(paged.error());
    co_return;
  }
  const std::size_t count = (*paged)->ends.size();
  // Keeps the precondition of `PagedBody::part`, which does not check its index. With three parts,
  // 0 to 2 are served and 3 is refused; a body without any ends has a count of 0 and refuses every
  // index.
  if (part >= count) {
    call.reject(quillpost_core::core_error(
        "NotFound",
        "No part " + std::to_string(part) + " in this message: its whole body has " + std::to_string(count) +
            (count == 1 ? " part" : " parts") + ", numbered from 0",
        false));
    co_return;
  }
  // The local pointer keeps the body alive while the part is copied out, even if a leave drops the
  // store's own reference meanwhile.
  call.answer(std::expected<WholeBodyPart, CoreError>((*paged)->part(part)));
}

boost::asio::awaitable<void> messages_leave_whole(Call call, Core core, LocalId id) {
  // `leave` is called even when nothing is kept, because it also records the leave that stops a
  // body still being built from being stored later. Only when a body was really let go is the heap
  // trimmed.
  if (call.shared_state()->whole_bodies.leave(id.value())) {
    // Cleaning the body built a tree many times its size; what the allocator kept of it goes back too.
    (void)co_await quillpost_core::run_blocking_task(core.blocking_pool(), "MIME worker stopped",
                                                     []() -> std::expected<void, CoreError> {
                                                       // Runs on the blocking pool because walking the heap
                                                       // can take a while and would hold up the thread that
                                                       // serves other commands.
                                                       malloc_trim(0);
                                                       return {};
                                                     });
  }
  // Leaving succeeds in every case: with nothing kept, and also when the trimming task reports an
  // error, since that result is discarded.
  call.answer(std::expected<void, CoreError>());
}

boost::asio::awaitable<void> messages_download(Call call, Core core, LocalId id) {
  // The core is moved because nothing after this needs it. The size limit is fixed here and is not
  // an argument the page can choose.
  auto done = co_await quillpost_sync::mail::download_message(std::move(core), id,
                                                              quillpost_sync::mail::kMaxOnDemandBodyBytes);
  // The command answers only whether the body is there now, not how many bytes came.
  call.answer(done ? std::expected<void, CoreError>() : std::unexpected(std::move(done.error())));
}

boost::asio::awaitable<void> messages_mark_not_junk(Call call, Core core, std::vector<LocalId> ids) {
  auto done = co_await mail_actions::mark_not_junk(core, std::move(ids));
  call.answer(done);
}

boost::asio::awaitable<void> messages_delete(Call call, Core core, std::vector<LocalId> ids, bool permanent) {
  auto done = co_await mail_actions::delete_messages(core, std::move(ids), permanent);
  call.answer(done);
}

boost::asio::awaitable<void> messages_move(Call call, Core core, std::vector<LocalId> ids, LocalId target) {
  auto job = co_await mail_actions::move_messages(core, std::move(ids), target);
  call.answer(job);
}

boost::asio::awaitable<void> messages_copy(Call call, Core core, std::vector<LocalId> ids, LocalId target) {
  auto job = co_await quillpost_core::transfers::start_message_transfer(core, std::move(ids), target, false);
  call.answer(job);
}

boost::asio::awaitable<void> folders_tree(Call call, Core core, std::optional<LocalId> account_id) {
  auto folders = co_await quillpost_core::list_folders(core, account_id);
  // Checked here, unlike in the commands that pass a result straight on, because the tree builder
  // takes the plain list and not a result that may hold an error.
  if (!folders) {
    call.reject(folders.error());
    co_return;
  }
  // The tree is wrapped in the expected type that `answer` is given elsewhere, although building
  // it has no failure path here.
  std::expected<std::vector<views::FolderNode>, quillpost_core::CoreError> tree =
      views::build_folder_tree(*folders, std::nullopt);
  call.answer(tree);
}

boost::asio::awaitable<void> folders_mark_all_read(Call call, Core core, LocalId id) {
  auto count = co_await mail_actions::mark_folder_read(core, id);
  call.answer(count);
}

boost::asio::awaitable<void> folders_empty(Call call, Core core, LocalId id, bool permanent) {
  auto count = co_await mail_actions::empty_folder(core, id, permanent);
  call.answer(count);
}

boost::asio::awaitable<void> folders_create(Call call, Core core, LocalId account_id,
                                            std::optional<LocalId> parent_id, std::string name) {
  auto folder = co_await quillpost_core::folders::create_folder(core, account_id, parent_id, std::move(name));
  call.answer(folder);
}

boost::asio::awaitable<void> folders_rename(Call call, Core core, LocalId id, std::string name) {
  auto renamed = co_await quillpost_core::folders::rename_folder(core, id, std::move(name));
  call.answer(renamed);
}

// `permanent` may be left out and then counts as false, so a caller must ask for permanent
// deletion explicitly. `folders_empty` and `messages_delete` take a plain bool instead.
boost::asio::awaitable<void> folders_delete(Call call, Core core, LocalId id, std::optional<bool> permanent) {
  auto deleted = co_await quillpost_core::folders::delete_folder(core, id, permanent.value_or(false));
  call.answer(deleted);
}

boost::asio::awaitable<void> folders_set_shared_sync(Call call, Core core, LocalId id, bool enabled) {
  auto set = co_await quillpost_core::folders::set_shared_folder_sync(core, id, enabled);
  call.answer(set);
}

}  // namespace quillpost_ipc::commands
