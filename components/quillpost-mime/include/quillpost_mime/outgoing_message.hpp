#pragma once
// The record from which drafts and messages to send are validated and built.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/support/compose_options.hpp"
#include "quillpost_mime/attachment_content.hpp"

namespace quillpost_mime {

struct OutgoingMessage {
  quillpost_contracts::model::Address from;
  std::vector<quillpost_contracts::model::Address> to;
  std::vector<quillpost_contracts::model::Address> cc;
  std::vector<quillpost_contracts::model::Address> bcc;
  std::vector<quillpost_contracts::model::Address> reply_to;
  std::string subject;
  /// Message identifiers without angle brackets.
  std::vector<std::string> references;
  std::string text;
  /// Files and inline parts in order; an entry with a content id is an inline part.
  std::vector<AttachmentContent> attachments;
  quillpost_contracts::support::ComposeOptions options;
  /// The user's own mailbox acting in a delegated mode.
  std::optional<quillpost_contracts::model::Address> sender;
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> html;
};

/// The largest message the program builds or accepts as input: 100 MiB.
inline constexpr std::uint64_t MAX_MIME_BYTES = 104'857'600;

/// Checks the record as a whole; the first failing rule decides. Errors: Protocol with the texts
/// of the sender, count, header-text, identifier and media-type rules; TooLarge carrying
/// 104857600 when bodies and attachments exceed it.
std::expected<void, quillpost_contracts::provider::ProviderError> validate_message_input(
    const OutgoingMessage& message);

/// Adds the byte length of `text` to `total` (saturating); fails when the total passes 65,536 or
/// `text` holds a character from U+0000 to U+001F or U+007F to U+009F.
bool check_header_value(std::uint64_t& total, std::string_view text);

/// A Protocol error with a fixed text.
quillpost_contracts::provider::ProviderError protocol_error(std::string_view text);

/// An ASCII mailbox address by the program's rules (dot-atom or quoted local part; host name
/// or address literal domain; at most 254 bytes).
bool is_valid_mailbox(std::string_view address);

}  // namespace quillpost_mime
