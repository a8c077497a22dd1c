/*
 * Compares two mail addresses by splitting each at its last '@': the part before it must match
 * byte for byte, while the domain after it matches with ASCII letter case ignored.
 */
#include "quillpost_contracts/support/address_equality.hpp"

#include <algorithm>

namespace quillpost_contracts::support {

bool addresses_equal(std::string_view a, std::string_view b) {
  const auto at_a = a.rfind('@');
  const auto at_b = b.rfind('@');
  // If either side lacks an '@' there is no domain to fold, so the whole texts must be identical.
  if (at_a == std::string_view::npos || at_b == std::string_view::npos) return a == b;
  if (a.substr(0, at_a) != b.substr(0, at_b)) return false;
  const std::string_view domain_a = a.substr(at_a + 1);
  const std::string_view domain_b = b.substr(at_b + 1);
  const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(domain_a, domain_b, [&](char x, char y) { return fold(x) == fold(y); });
}

}  // namespace quillpost_contracts::support
