#pragma once
// Helpers shared by the compose sources.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quillpost_contracts/model/message.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_core::compose::detail {

/// A file chosen by the user: its whole content and the metadata of the opened file.
struct SelectedFile {
  std::string content;
  struct stat metadata {};
};

/// The whole content of a regular file chosen by the user, read without following a final symbolic
/// link and never more than `ceiling` + 1 bytes, with the metadata of the file that was read.
/// Errors: "Protocol" "Selected file is unavailable", "Select a regular file, not a link or directory",
/// "Selected file could not be opened", "Selected file metadata is unavailable", "Select a regular
/// file", "Selected file could not be read"; "TooLarge" "Message exceeds the limit of {ceiling} bytes".
std::expected<SelectedFile, CoreError> open_selected_file(const std::filesystem::path& path,
                                                          std::uint64_t ceiling);

/// The content of `open_selected_file`, for callers that need no metadata.
std::expected<std::string, CoreError> read_selected_file(const std::filesystem::path& path,
                                                         std::uint64_t ceiling);

/// "TooLarge" "Message exceeds the limit of {limit} bytes", not retryable.
CoreError too_large(std::uint64_t limit);

/// "BodyNotCached" "Download this message before using its body or attachments", retryable.
CoreError body_not_cached();

/// A stored message with its cached body: the record (its `blob_ref` names the body). Errors:
/// "NotFound"; "BodyNotCached"; the converted store errors.
std::expected<quillpost_contracts::model::Message, CoreError> load_message_with_body(
    const quillpost_store::Store& store, std::int64_t message_id);

/// The raw body of a loaded message (blob read with its integrity check). Errors: the converted store
/// errors.
std::expected<std::string, CoreError> read_message_body(const quillpost_store::Store& store,
                                                        const quillpost_contracts::model::Message& message);

/// Parses a stored body with its folder and the row's state. Errors: the converted store error of the
/// folder read; "Protocol" "Invalid data or provider response: Not a valid MIME message".
std::expected<quillpost_mime::ParsedMessage, CoreError> parse_stored_message(
    const quillpost_store::Store& store, std::string_view raw,
    const quillpost_contracts::model::Message& message);

/// The text without Unicode white space at either end (invalid UTF-8 is left as it is).
std::string_view trim_white_space(std::string_view text);

/// True when `text` is valid UTF-8 without characters U+0000 to U+001F and U+007F to U+009F.
bool is_plain_text(std::string_view text);

}  // namespace quillpost_core::compose::detail
