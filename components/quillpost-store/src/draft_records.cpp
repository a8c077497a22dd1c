/*
 * Converts draft state and search documents to and from their stored JSON, and flattens a message
 * into the plain text fields that are indexed for search.
 */
#include "quillpost_store/parts/draft_records.hpp"

#include <vector>

#include "quillpost_store/parts/stored_json.hpp"

namespace quillpost_store {

namespace {

// A space follows the name even when there is none: an entry with name N and mail E, then one with
// only mail F, gives "N E", two spaces, "F".
std::string address_text(const std::vector<quillpost_contracts::model::Address>& addresses) {
  std::string out;
  bool first = true;
  for (const auto& address : addresses) {
    if (!first) out.push_back(' ');
    first = false;
    if (address.name) out.append(*address.name);
    out.push_back(' ');
    out.append(address.email);
  }
  return out;
}

}  // namespace

std::expected<DraftState, StoreError> DraftState::deserialize(std::string_view text) {
  return read_stored_json<DraftState>(text);
}

std::string DraftState::serialize() const { return write_stored_json(*this); }

std::expected<SearchDocument, StoreError> SearchDocument::deserialize(std::string_view text) {
  return read_stored_json<SearchDocument>(text);
}

std::string SearchDocument::serialize() const { return write_stored_json(*this); }

SearchDocument build_search_document(const quillpost_contracts::model::Message& message, std::string body) {
  SearchDocument document;
  document.subject = message.subject;
  document.from_text = address_text(message.from);
  document.to_text = address_text(message.to);
  document.body = std::move(body);
  bool first = true;
  for (const auto& attachment : message.attachments) {
    // Skipped before the separator is added, so an unnamed attachment leaves no gap: "a.pdf",
    // unnamed, "b.txt" becomes "a.pdf b.txt".
    if (!attachment.filename) continue;
    if (!first) document.attachment_names.push_back(' ');
    first = false;
    document.attachment_names.append(*attachment.filename);
  }
  return document;
}

}  // namespace quillpost_store
