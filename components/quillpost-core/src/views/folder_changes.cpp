#include "quillpost_core/views/folder_changes.hpp"

#include "core_task_internal.hpp"
#include "quillpost_core/sync_requests.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/folder_rows.hpp"

namespace quillpost_core::folders {

namespace model = quillpost_contracts::model;
using quillpost_contracts::identity::LocalId;
using quillpost_store::Store;

namespace {

CoreError bad_name() {
  return protocol_error("Enter a folder name of 1 to 255 bytes without slashes or control characters");
}

/// Decodes the code points of `text`; false for bytes that are not UTF-8.
bool code_points(std::string_view text, std::vector<char32_t>& out) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    out.push_back(cp);
    i += len;
  }
  return true;
}

// FIXME(#core-outbound-lock): the server side of folder changes runs under the account's outbound lock
// (synchronise and wait), which the core does not offer yet.
CoreError server_changes_unavailable() {
  return core_error("Unsupported", "Not supported: Folder changes on the server", false);
}

}  // namespace

std::expected<void, CoreError> validate_folder_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return std::unexpected(bad_name());
  std::vector<char32_t> cps;
  if (!code_points(name, cps)) return std::unexpected(bad_name());
  if (quillpost_platform::unicode::is_white_space(cps.front()) || quillpost_platform::unicode::is_white_space(cps.back())) {
    return std::unexpected(bad_name());
  }
  for (char32_t cp : cps) {
    if (cp == U'/' || cp == U'\\' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return std::unexpected(bad_name());
  }
  return {};
}

boost::asio::awaitable<std::expected<model::Folder, CoreError>> create_folder(const Core& core, LocalId account,
                                                                             std::optional<LocalId> parent,
                                                                             std::string name) {
  if (auto valid = validate_folder_name(name); !valid) co_return std::unexpected(valid.error());
  const bool local = account == core.local_folders();
  auto job = [account, parent, &name, local](const Store& store) -> std::expected<model::Folder, CoreError> {
    if (parent) {
      auto folder = quillpost_core::detail::converted(quillpost_store::get_folder(store, parent->value()));
      if (!folder) return std::unexpected(folder.error());
      if (folder->account_id != account || folder->is_virtual || !folder->can_create_child ||
          folder->role == model::FolderRole::Outbox) {
        return std::unexpected(protocol_error("Choose an ordinary folder in this account"));
      }
    }
    if (!local) return model::Folder{};
    std::optional<std::int64_t> parent_row;
    if (parent) parent_row = parent->value();
    return quillpost_core::detail::converted(quillpost_store::create_folder(store, account.value(), parent_row, name));
  };
  auto created = co_await detail::run_core_task(core, job);
  if (!created || local) co_return created;
  auto session = core.scheduler().account_session(account);
  if (!session || !*session) {
    co_return std::unexpected(
        core_error("Network", "Connect this account before creating a folder. Your entered name is retained.", true));
  }
  co_return std::unexpected(server_changes_unavailable());
}

boost::asio::awaitable<std::expected<void, CoreError>> rename_folder(const Core& core, LocalId folder_id,
                                                                    std::string name) {
  if (auto valid = validate_folder_name(name); !valid) co_return std::unexpected(valid.error());
  const LocalId local = core.local_folders();
  auto job = [folder_id, &name, local](const Store& store) -> std::expected<std::optional<LocalId>, CoreError> {
    auto folder = quillpost_core::detail::converted(quillpost_store::get_folder(store, folder_id.value()));
    if (!folder) return std::unexpected(folder.error());
    if (!folder->can_rename || folder->shared_role || folder->role || folder->is_virtual) {
      return std::unexpected(protocol_error("Built-in folders cannot be renamed"));
    }
    if (folder->account_id != local) return folder->account_id;
    auto renamed = quillpost_core::detail::converted(quillpost_store::rename_folder(store, folder_id.value(), name));
    if (!renamed) return std::unexpected(renamed.error());
    return std::nullopt;
  };
  auto done = co_await detail::run_core_task(core, job);
  if (!done) co_return std::unexpected(done.error());
  if (!*done) co_return std::expected<void, CoreError>{};
  auto session = core.scheduler().account_session(**done);
  if (!session || !*session) co_return std::unexpected(protocol_error("Connect this account before renaming a folder"));
  co_return std::unexpected(server_changes_unavailable());
}

boost::asio::awaitable<std::expected<void, CoreError>> set_shared_folder_sync(const Core& core, LocalId folder_id,
                                                                             bool enabled) {
  auto job = [folder_id, enabled](const Store& store) -> std::expected<LocalId, CoreError> {
    auto folder = quillpost_core::detail::converted(quillpost_store::get_folder(store, folder_id.value()));
    if (!folder) return std::unexpected(folder.error());
    if (!folder->is_shared || !folder->owner) return std::unexpected(core_error("Auth", "Permission denied", false));
    auto set = quillpost_core::detail::converted(quillpost_store::set_shared_folder_sync(store, folder_id.value(), enabled));
    if (!set) return std::unexpected(set.error());
    return folder->account_id;
  };
  auto account = co_await detail::run_core_task(core, job);
  if (!account) co_return std::unexpected(account.error());
  // The choice is stored; a sync that cannot be asked for now comes with the next pass.
  if (enabled) (void)co_await request_sync(core, *account);
  co_return std::expected<void, CoreError>{};
}

}  // namespace quillpost_core::folders
