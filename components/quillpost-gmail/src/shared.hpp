#pragma once
// Small helpers shared by the provider's sources: reading members of Google's JSON answers, ASCII case
// rules of addresses, digests as text, and the provider's common error texts.

#include <string>
#include <string_view>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_gmail/transport.hpp"

namespace quillpost_gmail::detail {

// The member's text, or null when `value` is no object or the member is missing or not a text.
inline const std::string* text_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// As text_member, and null for an empty text too.
inline const std::string* nonempty_text(const Json& value, std::string_view key) {
  const auto* text = text_member(value, key);
  return text && !text->empty() ? text : nullptr;
}

// The "id" text of a listed item, empty when it has none.
inline std::string id_of(const Json& item) {
  const auto* id = text_member(item, "id");
  return id ? *id : std::string();
}

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string text) {
  for (char& c : text) c = ascii_lower(c);
  return text;
}

inline bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal digits.
inline std::string hex_digest(std::string_view bytes) {
  return quillpost_contracts::identity::fingerprint_to_hex(
      quillpost_contracts::identity::fingerprint_of(bytes));
}

inline ProviderError incomplete_response() { return protocol_error("Incomplete Google response"); }
// A wait for the provider's change lock that was cancelled.
inline ProviderError cancelled() { return protocol_error("Operation cancelled"); }

}  // namespace quillpost_gmail::detail
