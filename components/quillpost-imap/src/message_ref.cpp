/*
 * Turns a folder name, UIDVALIDITY and UID into the text that names a message, a JSON array such
 * as ["INBOX",7,42], and reads it back. Encoding checks nothing, while decoding refuses empty
 * names, control characters and zero numbers, so callers must encode only valid parts. The
 * comparison of recorded and found UIDs uses the same encoder, so its results match references
 * made earlier from the same values.
 */
#include "quillpost_imap/mail/message_ref.hpp"

#include "quillpost_contracts/json/strict_tree.hpp"
#include "quillpost_contracts/json/writer.hpp"
#include "utf8_internal.hpp"

namespace quillpost_imap {

quillpost_contracts::provider::ProviderError invalid_response_error(std::string_view text) {
  return quillpost_contracts::provider::ProviderError::protocol(std::string(text));
}

}  // namespace quillpost_imap

namespace quillpost_imap::mail {

std::string encode_message_ref(std::string_view folder, std::uint32_t uidvalidity, std::uint32_t uid) {
  std::string out = "[";
  quillpost_contracts::json::write_string(out, folder);
  out += "," + std::to_string(uidvalidity) + "," + std::to_string(uid) + "]";
  return out;
}

std::expected<ImapMessageRef, quillpost_contracts::provider::ProviderError> decode_message_ref(
    std::string_view text) {
  const auto fail = [] {
    return std::unexpected(
        quillpost_contracts::provider::ProviderError::protocol("Invalid IMAP message reference"));
  };
  auto json = quillpost_contracts::json::parse_strict_tree(text, 2);
  if (!json || json->kind != quillpost_contracts::json::StrictTree::Kind::Array || json->items.size() != 3)
    return fail();
  const auto& items = json->items;
  if (items[0].kind != quillpost_contracts::json::StrictTree::Kind::String) return fail();
  // The limit keeps both numbers within 32 bits, so the casts below lose nothing.
  auto validity = items[1].as_uint(0xFFFFFFFFull);
  auto uid = items[2].as_uint(0xFFFFFFFFull);
  if (!validity || !uid || *validity == 0 || *uid == 0) return fail();
  if (items[0].text.empty() || detail::has_control(items[0].text)) return fail();
  return ImapMessageRef{items[0].text, static_cast<std::uint32_t>(*validity),
                        static_cast<std::uint32_t>(*uid)};
}

std::optional<std::vector<std::string>> missing_message_refs(
    const std::optional<std::set<std::uint32_t>>& recorded, const std::set<std::uint32_t>& found,
    std::string_view folder, std::uint32_t uidvalidity) {
  // No record means that nothing can be called missing, which differs from an empty list. With
  // 3,5,9 recorded and 3,9,12 found, only 5 is reported.
  if (!recorded) return std::nullopt;
  std::vector<std::string> out;
  for (std::uint32_t uid : *recorded) {
    if (!found.contains(uid)) out.push_back(encode_message_ref(folder, uidvalidity, uid));
  }
  return out;
}

}  // namespace quillpost_imap::mail
