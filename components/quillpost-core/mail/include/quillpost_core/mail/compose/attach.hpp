#pragma once
// Adding files and pictures to a draft that is already saved: one blocking task opens the draft and writes
// its next revision with the new parts, then the account's synchronisation is asked for.
//
// The paths are read as given. Callers pass only files the user chose (the command bridge accepts only
// paths the shell's file chooser or a drop granted); a caller acting for someone else, such as an agent,
// must never forward a path it was handed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/draft.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::compose {

inline constexpr std::size_t kMaxAttachedFiles = 256;

/// Attaches 1 to 256 files to the saved draft. Synchronisation is asked for also when every file was on
/// the draft already (the stored draft then comes back unchanged). Errors: "Protocol" "Select between 1
/// and 256 files" (before anything is read); those of `open_saved_draft` and of the draft writer; "Storage
/// worker stopped".
boost::asio::awaitable<std::expected<quillpost_contracts::model::Draft, CoreError>> attach_files(
    Core core, quillpost_contracts::identity::LocalId draft_id, std::vector<std::filesystem::path> paths);

/// `attach_files` for a caller that read the draft at `expected_revision` and must not attach to a newer
/// one. Errors: those of `attach_files`; "Conflict" "The selected draft revision changed" (nothing written).
boost::asio::awaitable<std::expected<quillpost_contracts::model::Draft, CoreError>> attach_files_at_revision(
    Core core, quillpost_contracts::identity::LocalId draft_id, std::vector<std::filesystem::path> paths,
    std::uint32_t expected_revision);

namespace inline_pictures {

/// Adds one picture file as an inline picture (checked by decoding). Errors: those of `open_saved_draft`
/// and of the draft writer's picture step; "Storage worker stopped".
boost::asio::awaitable<std::expected<quillpost_contracts::model::Draft, CoreError>> attach_inline(
    Core core, quillpost_contracts::identity::LocalId draft_id, std::filesystem::path path);

}  // namespace inline_pictures

}  // namespace quillpost_core::compose
