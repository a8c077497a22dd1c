#pragma once
// What an editor window holds and has not saved yet, kept on this computer a moment after each change
// so that a crash or a power cut loses no more than those moments of typing. Each window keeps one copy
// under its own key; the copy goes once the window has saved (or sent, or thrown the message away), and
// the copies a previous run of the program left behind are offered back at the next start.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::compose::unsaved {

/// The most a kept copy may hold (the editor's content is at most 16 MiB; its text form grows with escapes).
inline constexpr std::size_t kMaxCopyBytes = 67'108'864;

/// The folder of the kept copies inside the program's data directory.
std::filesystem::path copies_folder(const std::filesystem::path& data_dir);

/// Writes `content` as the copy of `key` for the run `run` durably: a private temporary file, flushed,
/// renamed over the window's earlier copy, and the folder flushed. A copy of the same key from another
/// run goes (a restored message is kept again under the run that restored it). Keys are 1 to 64 letters,
/// digits, '-' or '_'; runs likewise. Errors: "Protocol" "Invalid unsaved message key"; "Protocol" "The
/// unsaved message is too large to keep on this computer"; "Protocol" "Could not keep the unsaved
/// message on this computer".
std::expected<void, CoreError> keep_copy(const std::filesystem::path& data_dir, std::string_view run,
                                         std::string_view key, std::string_view content);

/// The contents of the copies that runs other than `run` left, oldest first; a copy that cannot be read
/// is passed over. No folder yet answers none.
std::expected<std::vector<std::string>, CoreError> copies_left(const std::filesystem::path& data_dir,
                                                               std::string_view run);

/// Removes the copy of `key` whatever run wrote it; none is fine. Errors: "Protocol" "Invalid unsaved
/// message key"; "Protocol" "Could not remove the unsaved message from this computer".
std::expected<void, CoreError> forget_copy(const std::filesystem::path& data_dir, std::string_view key);

/// This run of the program: a random name chosen once per process.
const std::string& this_run();

/// `keep_copy` for this run in the core's data directory, on the blocking pool.
boost::asio::awaitable<std::expected<void, CoreError>> keep_unsaved(Core core, std::string key,
                                                                    std::string content);
/// `copies_left` by earlier runs in the core's data directory, on the blocking pool.
boost::asio::awaitable<std::expected<std::vector<std::string>, CoreError>> unsaved_left(Core core);
/// `forget_copy` in the core's data directory, on the blocking pool.
boost::asio::awaitable<std::expected<void, CoreError>> forget_unsaved(Core core, std::string key);

}  // namespace quillpost_core::compose::unsaved
