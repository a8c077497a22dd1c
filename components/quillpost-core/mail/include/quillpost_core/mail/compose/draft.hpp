#pragma once
// The editable message as the composer, the agent tools and the compose operations exchange it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/model/draft.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_core::compose {

/// A draft: its options, its stored message and revision (both absent before the first save), account,
/// sender identity, recipients, subject, bodies, conversation headers and attachment references.
using Draft = quillpost_contracts::model::Draft;
/// A part of a stored message that a draft carries, by the stored content it was taken from.
using DraftAttachment = quillpost_contracts::model::DraftAttachment;
/// New, Reply, ReplyAll, Forward.
using ComposeKind = quillpost_contracts::model::ComposeKind;

/// The JSON text of a draft: all fourteen keys in declaration order, absent values as null.
std::string serialize_draft(const Draft& draft);

/// Reads a draft from JSON text (an object, or an array of the fourteen values). Errors: the reader's
/// message, for example "unknown field `kind`, expected one of `options`, `id`, ...", "missing field
/// `account_id`".
std::expected<Draft, std::string> deserialize_draft(std::string_view json);

/// The reader for the agent tools: the same rules, any failure reported as "Protocol" "Invalid agent
/// request fields" by the caller (the reader's message is not shown to agents).
std::expected<Draft, std::string> read_draft_agent_json(std::string_view json);

/// Reads the attachments list of a draft. Errors: the reader's message.
std::expected<std::vector<DraftAttachment>, std::string> read_draft_attachments_json(std::string_view json);

/// Reads a compose kind: "New", "Reply", "ReplyAll" or "Forward", or an object with one of them as its
/// only key and null as its value. Errors: "unknown variant `{}`, expected one of `New`, `Reply`,
/// `ReplyAll`, `Forward`", "invalid type: {}, expected unit", "invalid value: {}, expected map with a
/// single key", "invalid type: {}, expected string or map".
std::expected<ComposeKind, std::string> compose_kind_from_json(std::string_view json);

}  // namespace quillpost_core::compose

namespace quillpost_core::compose::send {

/// The options of a send: the requested time of a scheduled send, absent to send without delay.
struct SendOptions {
  std::optional<quillpost_contracts::DateTime> send_at;

  friend bool operator==(const SendOptions&, const SendOptions&) = default;
};

/// Reads the options of a send: an object whose only key is "send_at" (missing, null or an RFC 3339
/// text with any offset, kept in UTC), or an array of at most one such value. Errors: "invalid type:
/// {}, expected struct SendOptions", "unknown field `{}`, expected `send_at`", "invalid type: {},
/// expected an RFC 3339 formatted date and time string", the date parser's message.
std::expected<SendOptions, std::string> read_send_options(std::string_view json);

}  // namespace quillpost_core::compose::send
