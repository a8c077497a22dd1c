#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_store/store_error.hpp"

/// The two members of a message's sidecar document that drafts and the full-text index rely on.
namespace quillpost_store {

/// The `draft` member: present exactly on managed drafts. Version 1 is the only form in use;
/// the revision counts saves from 1. Unknown members are refused on reading.
struct DraftState {
  std::uint8_t version = 0;
  std::uint32_t revision = 0;

  friend bool operator==(const DraftState&, const DraftState&) = default;
  friend constexpr auto describe(std::type_identity<DraftState>) {
    namespace reflect = quillpost_contracts::reflect;
    return reflect::strict_record<DraftState>({"DraftState", "quillpost_store"},
                                              reflect::field("version", &DraftState::version),
                                              reflect::field("revision", &DraftState::revision));
  }

  /// Reads a stored `draft` value: an object of exactly `version` (0 to 255) and `revision`
  /// (0 to 4294967295), or an array of the two. Errors: `Json`.
  static std::expected<DraftState, StoreError> deserialize(std::string_view text);
  /// The compact text {"version":..,"revision":..}.
  [[nodiscard]] std::string serialize() const;
};

/// The `index` member: the five texts the message's full-text entry was built from, in the
/// column order of the index. The index keeps no copy, so removing an entry needs these texts.
/// Unknown members are read over.
struct SearchDocument {
  std::string subject;
  std::string from_text;
  std::string to_text;
  std::string body;
  std::string attachment_names;

  friend bool operator==(const SearchDocument&, const SearchDocument&) = default;
  friend constexpr auto describe(std::type_identity<SearchDocument>) {
    namespace reflect = quillpost_contracts::reflect;
    using S = SearchDocument;
    return reflect::record<S>({"SearchDocument", "quillpost_store"}, reflect::field("subject", &S::subject),
                              reflect::field("from_text", &S::from_text),
                              reflect::field("to_text", &S::to_text), reflect::field("body", &S::body),
                              reflect::field("attachment_names", &S::attachment_names));
  }

  /// Reads a stored `index` value: an object with the five texts required (others ignored) or
  /// an array of the five. Errors: `Json`.
  static std::expected<SearchDocument, StoreError> deserialize(std::string_view text);
  /// The compact text with the five members in order.
  [[nodiscard]] std::string serialize() const;
};

/// The search document of a message: its subject; each `from` and each `to` address as its
/// display name (empty without one), a blank and its address, joined by single blanks (cc,
/// bcc and reply-to are left out); the body as given; the file names of the attachments that
/// have one, joined by single blanks. Nothing is shortened or case-folded.
SearchDocument build_search_document(const quillpost_contracts::model::Message& message, std::string body);

}  // namespace quillpost_store
