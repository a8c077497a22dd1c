// Drive commands: the link of an account to its file drive, the drive picker's browsing, saving messages
// to the drive as a job, attaching a copy of a drive file to a draft, share links and opening an item.

#include <string>
#include <utility>
#include <vector>

#include "bodies.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/drive/drive_browse.hpp"
#include "quillpost_core/drive/drive_link.hpp"
#include "quillpost_core/drive/drive_save.hpp"

namespace quillpost_ipc::commands {

namespace drive = quillpost_core::drive;

boost::asio::awaitable<void> drive_status(Call call, Core core, LocalId account) {
  auto status = co_await drive::link_status(core, account);
  call.answer(status);
}

boost::asio::awaitable<void> drive_start_link(Call call, Core core, LocalId account) {
  auto status = co_await drive::start_drive_sign_in(core, account);
  call.answer(status);
}

boost::asio::awaitable<void> drive_unlink(Call call, Core core, LocalId account) {
  auto status = co_await drive::unlink_drive(core, account);
  call.answer(status);
}

boost::asio::awaitable<void> drive_set_url(Call call, Core core, LocalId account, std::string url) {
  auto status = co_await drive::set_drive_url(core, account, std::move(url));
  call.answer(status);
}

boost::asio::awaitable<void> drive_recent_folders(Call call, Core core, LocalId account) {
  auto folders = co_await drive::list_recent_folders(core, account);
  call.answer(folders);
}

boost::asio::awaitable<void> drive_spaces(Call call, Core core, LocalId account) {
  auto spaces = co_await drive::list_spaces(core, account);
  call.answer(spaces);
}

boost::asio::awaitable<void> drive_children(Call call, Core core, LocalId account, std::string folder,
                                            std::optional<std::string> page_token) {
  auto page = co_await drive::list_children(core, account, std::move(folder), std::move(page_token));
  if (!page) {
    call.reject(page.error());
    co_return;
  }
  namespace json = quillpost_contracts::json;
  // A two-element array: the page's nodes, then the next page's token or null.
  std::string out = "[" + json::to_json_text(page->first) + ",";
  out += page->second ? json::to_json_text(*page->second) : std::string("null");
  call.resolve_json(out + "]");
}

boost::asio::awaitable<void> drive_search(Call call, Core core, LocalId account, std::string query) {
  auto nodes = co_await drive::search_nodes(core, account, std::move(query));
  call.answer(nodes);
}

boost::asio::awaitable<void> drive_save_messages(Call call, Core core, LocalId account,
                                                 std::vector<LocalId> ids, std::string folder) {
  auto job = co_await drive::save_messages(core, account, std::move(ids), std::move(folder));
  call.answer(job);
}

boost::asio::awaitable<void> drive_attach_copy(Call call, Core core, LocalId account, drive::DriveNode node,
                                               LocalId draft) {
  auto attached = co_await drive::attach_drive_copy(core, account, std::move(node), draft);
  call.answer(attached);
}

boost::asio::awaitable<void> drive_create_link(Call call, Core core, LocalId account, std::string node,
                                               std::uint8_t days) {
  auto link = co_await drive::create_share_link(core, account, std::move(node), days);
  call.answer(link);
}

boost::asio::awaitable<void> drive_open_item(Call call, Core core, LocalId account, std::string node) {
  auto opened = co_await drive::open_drive_item(core, account, std::move(node));
  call.answer(opened);
}

}  // namespace quillpost_ipc::commands
