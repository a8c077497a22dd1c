#include "quillpost_contracts/model/contact.hpp"

namespace quillpost_contracts::model {

std::string_view to_store_text(AddressBookKind kind) {
  return kind == AddressBookKind::Directory ? "directory" : "personal";
}

AddressBookKind address_book_kind_from_store_text(std::string_view text) {
  return text == "directory" ? AddressBookKind::Directory : AddressBookKind::Personal;
}

// A label read from a card carries the property's whole TYPE list ("INTERNET,WORK"), so a list of
// words is taken too; otherwise a contact synced from a server could not be saved unchanged.
bool is_editable_label(std::string_view label) {
  bool word_open = false;
  for (char c : label) {
    if (c == ',') {
      if (!word_open) return false;
      word_open = false;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
    word_open = true;
  }
  return label.empty() || word_open;
}

bool labelled_list_is_editable(std::span<const Labelled> entries) {
  if (entries.size() > kMaxLabelledEntries) return false;
  for (const auto& entry : entries) {
    if (entry.value.size() > kMaxLabelledValueBytes) return false;
    if (entry.value.find('\0') != std::string::npos) return false;
    if (!is_editable_label(entry.label)) return false;
  }
  return true;
}

}  // namespace quillpost_contracts::model
