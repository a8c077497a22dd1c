#pragma once
// The parsed form of one Internet message (RFC 5322 with MIME).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/support/compose_options.hpp"
#include "quillpost_contracts/support/message_meta.hpp"
#include "quillpost_contracts/support/remote_message.hpp"

namespace quillpost_mime {

/// The server's metadata of a message (arrival time, flags, keywords).
using MessageMeta = quillpost_contracts::support::MessageMeta;
/// The provider-level message record.
using RemoteMessage = quillpost_contracts::support::RemoteMessage;

/// One top-level header field as the parser kept it: its name as written and its value with
/// white space at both ends removed (folding kept).
struct HeaderField {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

struct ParsedMessage {
  RemoteMessage message;
  /// The text body; empty when the message has none.
  std::string text;
  /// References identifiers in order, without angle brackets.
  std::vector<std::string> references;
  /// Compose options read back from the program's own headers.
  quillpost_contracts::support::ComposeOptions options;
  std::optional<std::string> html;
  std::optional<std::string> in_reply_to;
  /// SHA-256 of the raw bytes exactly as given.
  quillpost_contracts::identity::Fingerprint fingerprint;
  /// The top-level header fields in message order; `header_text` searches them.
  std::vector<HeaderField> headers;
};

/// Parses the raw bytes of one message. `folder` becomes the record's folder and (copied) its
/// remote reference. Errors: Protocol "Not a valid MIME message" when the bytes are not a message.
std::expected<ParsedMessage, quillpost_contracts::provider::ProviderError> parse_message(
    std::string_view raw, quillpost_contracts::identity::RemoteRef folder, const MessageMeta& meta);

/// The text of the last top-level header field with this name (ASCII case ignored); the Subject
/// decoded, other fields as kept. Empty when there is none.
std::string header_text(const ParsedMessage& message, std::string_view name);

/// A plain-text rendering of HTML (invalid UTF-8 replaced): the text with block elements on lines of
/// their own, as a message's text stands in for a missing text part. Only the first 2 MiB are rendered.
std::string html_text(std::string_view html);

/// The text of HTML that its reader sees, rendered as `html_text` renders it.
struct VisibleText {
  std::string text;
  /// Some text was left out because it does not show: inside an element that is not displayed or is
  /// clipped to nothing, invisible, transparent, in a font too small to read, or in a colour that does
  /// not stand out from its background (the page counts as white). Only the element's own attributes
  /// and inline style are read, not style sheets.
  bool hidden_text_left_out = false;
};
/// The text of `html` without the text its reader cannot see (invalid UTF-8 replaced); only the first
/// 2 MiB are rendered.
VisibleText visible_html_text(std::string_view html);

/// The mailboxes of an address header value, group members in place of their group, mailboxes
/// without an address skipped. A value that is no address list gives an empty list.
std::vector<quillpost_contracts::model::Address> collect_addresses(std::string_view header_value);

}  // namespace quillpost_mime
