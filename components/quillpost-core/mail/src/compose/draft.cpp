/*
 * Converts drafts, attachment lists, compose kinds and send options between JSON text and their
 * types. Drafts and attachment lists go through one template that decodes straight from the text,
 * while the compose kind is parsed into a tree first. Send options are taken apart by hand from
 * such a tree, so that the object and array forms, unknown names and wrong types each get their
 * own error text. Failures come back as plain strings.
 */
#include "quillpost_core/mail/compose/draft.hpp"
#include "quillpost_platform/result.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/json/error.hpp"
#include "quillpost_contracts/json/tree.hpp"

namespace quillpost_core::compose {

namespace json = quillpost_contracts::json;

namespace {

// Describes the value that was met, for the "invalid type" messages. The JSON library keeps
// non-negative and negative integers as different types when it parses text, so 5 is reported as
// unsigned and -5 as signed. Objects fall to the default branch.
std::string found_of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return json::found_null();
    case nlohmann::json::value_t::boolean:
      return json::found_bool(value.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return json::found_unsigned(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return json::found_signed(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return json::found_float(value.get<double>());
    case nlohmann::json::value_t::string:
      return json::found_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return json::found_sequence();
    default:
      return json::found_map();
  }
}

// Reduces a decoding error to its text, so callers need not know the codec's error type.
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto read = json::read_json<T>(text);
  if (!read) return std::unexpected(read.error().text);
  return std::move(*read);
}

}  // namespace

std::string serialize_draft(const Draft& draft) { return json::to_json_text(draft); }

std::expected<Draft, std::string> deserialize_draft(std::string_view text) { return read_text<Draft>(text); }

std::expected<Draft, std::string> read_draft_agent_json(std::string_view text) {
  return read_text<Draft>(text);
}

std::expected<std::vector<DraftAttachment>, std::string> read_draft_attachments_json(std::string_view text) {
  return read_text<std::vector<DraftAttachment>>(text);
}

// The argument decoding reads the kind from the parsed value through the same shared reader.
std::expected<ComposeKind, std::string> compose_kind_from_json(std::string_view text) {
  auto tree = json::parse_tree(text);
  if (!tree) return std::unexpected(tree.error().text);
  auto kind = json::from_tree<ComposeKind>(*tree);
  if (!kind) return std::unexpected(kind.error().text);
  return *kind;
}

}  // namespace quillpost_core::compose

namespace quillpost_core::compose::send {

namespace json = quillpost_contracts::json;

namespace {

// An explicit null means no send time and is not an error, while a string must parse as a date and
// time.
std::expected<std::optional<quillpost_contracts::DateTime>, std::string> read_send_at(
    const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    return std::unexpected(json::invalid_type(compose::found_of(value), json::kExpectDateTime));
  }
  auto parsed = json::parse_date_time(value.get_ref<const std::string&>());
  if (!parsed) return std::unexpected(std::string(parsed.error()));
  return *parsed;
}

}  // namespace

// Accepts an object or a positional array. An empty object and an empty array both give default
// options, and a bare null is refused as a wrong type.
std::expected<SendOptions, std::string> read_send_options(std::string_view text) {
  auto tree = json::parse_tree(text);
  if (!tree) return std::unexpected(tree.error().text);
  SendOptions options;
  if (tree->is_object()) {
    static constexpr std::array<std::string_view, 1> kFields = {"send_at"};
    for (auto it = tree->begin(); it != tree->end(); ++it) {
      // The first unknown name ends the read, so a misspelled option is reported instead of being
      // ignored.
      if (it.key() != "send_at") return std::unexpected(json::unknown_field(it.key(), kFields));
      auto at = QP_TRY(read_send_at(it.value()));
      options.send_at = at;
    }
    return options;
  }
  if (tree->is_array()) {
    // The array form holds the send time as its single element: [null] leaves it unset, and two
    // elements are an error.
    if (tree->size() > 1)
      return std::unexpected(json::invalid_length(tree->size(), "fewer elements in array"));
    if (tree->size() == 1) {
      auto at = QP_TRY(read_send_at((*tree)[0]));
      options.send_at = at;
    }
    return options;
  }
  return std::unexpected(json::invalid_type(compose::found_of(*tree), "struct SendOptions"));
}

}  // namespace quillpost_core::compose::send
