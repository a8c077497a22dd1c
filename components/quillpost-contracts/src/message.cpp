#include "quillpost_contracts/model/message.hpp"

namespace quillpost_contracts::model {

std::string_view to_store_text(OsIndexState state) {
  switch (state) {
    case OsIndexState::Indexed:
      return "indexed";
    case OsIndexState::Stale:
      return "stale";
    case OsIndexState::None:
      break;
  }
  return "none";
}

std::optional<OsIndexState> os_index_state_from_store_text(std::string_view text) {
  if (text == "none") return OsIndexState::None;
  if (text == "indexed") return OsIndexState::Indexed;
  if (text == "stale") return OsIndexState::Stale;
  return std::nullopt;
}

const AttachmentMeta* find_attachment(std::span<const AttachmentMeta> attachments, std::string_view part_id) {
  for (const auto& attachment : attachments) {
    if (attachment.part_id == part_id) return &attachment;
  }
  return nullptr;
}

std::string stored_remote_id(const std::optional<std::string>& column) {
  return column ? *column : std::string();
}

SplitKeywords split_imap_keywords(std::span<const std::string> server_keywords) {
  SplitKeywords split;
  for (const auto& keyword : server_keywords) {
    if (auto flag = flag_of_imap_keyword(keyword)) {
      flag_ref(split.flags, *flag) = true;
    } else {
      split.keywords.insert(keyword);
    }
  }
  return split;
}

}  // namespace quillpost_contracts::model
