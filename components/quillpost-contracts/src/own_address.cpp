#include "quillpost_contracts/model/own_address.hpp"

namespace quillpost_contracts::model {

bool same_mailbox(std::string_view a, std::string_view b) {
  auto at_a = a.rfind('@');
  auto at_b = b.rfind('@');
  if (at_a == std::string_view::npos || at_b == std::string_view::npos) return a == b;
  if (a.substr(0, at_a) != b.substr(0, at_b)) return false;
  auto domain_a = a.substr(at_a + 1);
  auto domain_b = b.substr(at_b + 1);
  if (domain_a.size() != domain_b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < domain_a.size(); ++i) {
    if (lower(domain_a[i]) != lower(domain_b[i])) return false;
  }
  return true;
}

bool all_own_addresses(std::span<const Address> addresses, std::span<const Identity> identities) {
  for (const auto& address : addresses) {
    bool found = false;
    for (const auto& identity : identities) {
      if (same_mailbox(address.email, identity.email)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace quillpost_contracts::model
