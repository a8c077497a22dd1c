#pragma once
// A server-side mail search.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// The argument of `search`; the answer is the matching message references.
struct SearchQuery {
  /// The search text; blank matches everything.
  std::string text;
  /// Server identities of the folders to search; empty searches every mail folder.
  std::vector<std::string> folders;
  /// Matches to skip, counted over all folders.
  std::uint32_t offset = 0;
  /// The most results to answer.
  std::uint32_t limit = 0;

  friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
  friend constexpr auto describe(std::type_identity<SearchQuery>) {
    using R = SearchQuery;
    return reflect::record<R>({"SearchQuery", reflect::kSupportModule}, reflect::field("text", &R::text),
                              reflect::field("folders", &R::folders), reflect::field("offset", &R::offset),
                              reflect::field("limit", &R::limit));
  }
};

}  // namespace quillpost_contracts::support
