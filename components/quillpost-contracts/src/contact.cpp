/*
 * Converts address book kinds to and from their stored text, and decides whether a list of
 * labelled contact values is within the size and character limits for editing.
 */
#include "quillpost_contracts/model/contact.hpp"

namespace quillpost_contracts::model {

std::string_view to_store_text(AddressBookKind kind) {
  return kind == AddressBookKind::Directory ? "directory" : "personal";
}

AddressBookKind address_book_kind_from_store_text(std::string_view text) {
  // Unknown text, empty text included, reads as Personal instead of failing.
  return text == "directory" ? AddressBookKind::Directory : AddressBookKind::Personal;
}

// An empty label passes; otherwise only ASCII letters, digits and '-' do.
bool is_editable_label(std::string_view label) {
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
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
