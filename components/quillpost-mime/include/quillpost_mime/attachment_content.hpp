#pragma once
// Parts taken out of a message's raw bytes, named by part id (the decimal index of a part in the
// flat, document-ordered part list; the whole message is part 0).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/support/shared_bytes.hpp"

namespace quillpost_mime {

/// An immutable shared byte buffer.
using SharedBytes = quillpost_contracts::support::SharedBytes;

/// How a part asks to be shown: in place (a picture the HTML refers to) or as a file of its own.
/// `ByContentId` leaves it to the content id: inline with one, a file without.
enum class PartDisposition : std::uint8_t { ByContentId, Inline, Attachment };

struct AttachmentContent {
  std::string filename;
  /// "type/subtype".
  std::string mime_type;
  std::string content;
  /// Without angle brackets; present for inline parts, and kept on a file that had one.
  std::optional<std::string> content_id;
  /// The disposition of the part the content was read from, so that a forwarded file stays a file.
  PartDisposition disposition = PartDisposition::ByContentId;
  friend bool operator==(const AttachmentContent&, const AttachmentContent&) = default;
};

/// The attachments named by `part_ids`, in that order, their contents totalling at most
/// min(budget, 104,857,600) bytes. Errors: Protocol "Too many attachments" (more than 256 ids),
/// Protocol "Invalid MIME", NotFound (bad id, or not an attachment), Protocol "Duplicate attachment
/// reference", TooLarge carrying the limit.
std::expected<std::vector<AttachmentContent>, quillpost_contracts::provider::ProviderError> list_attachments(
    std::string_view raw, const std::vector<std::string>& part_ids, std::uint64_t budget);

/// The content of one attachment part. Errors: Protocol "Invalid MIME", NotFound.
std::expected<SharedBytes, quillpost_contracts::provider::ProviderError> extract_part_content(
    std::string_view raw, std::string_view part_id);

/// The distinct calendar texts of a message in part order (at most 8). Errors: Protocol "Invalid
/// MIME", TooLarge carrying 4194304, Protocol "Calendar attachment is not UTF-8", Protocol "Too
/// many calendar attachments".
std::expected<std::vector<std::string>, quillpost_contracts::provider::ProviderError>
list_calendar_attachments(std::string_view raw);

/// Reads a part id: an optional "+", then decimal digits fitting in 64 bits.
std::optional<std::uint64_t> parse_part_id(std::string_view text);

}  // namespace quillpost_mime
