#pragma once
// The continuation tokens that the Graph provider hands the sync engine and gets back unchanged: compact
// JSON texts bound to the account, the Microsoft user and the folder they were made for.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_graph {

/// The continuation of one mail folder: where the next request goes. After a complete delta cycle `url`
/// is the delta link; while an inventory has more pages it is the next page's link.
struct Cursor {
  quillpost_contracts::identity::LocalId account;
  std::string user;
  std::string folder;
  std::string url;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

/// The longest `Cursor` text read back.
inline constexpr std::size_t kLongestCursor = 40000;

/// {"account":"7","user":...,"folder":...,"url":...}, compact, fields in this order.
std::string write_cursor(const Cursor& cursor);

/// Reads a token written by `write_cursor`: at most 40000 bytes, exactly the four members (no other, none
/// twice), `account` a string of decimal digits naming a positive row id; the array of the values in order
/// is read the same way. Binding checks are the caller's. Errors: the invalid-response error.
std::expected<Cursor, quillpost_contracts::provider::ProviderError> read_cursor(std::string_view text);

}  // namespace quillpost_graph
