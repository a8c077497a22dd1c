/*
 * Runs address pairs through addresses_equal in both argument orders, so a comparison that treats
 * its two sides differently fails too.
 */
#include "quillpost_contracts/support/address_equality.hpp"

#include <gtest/gtest.h>

namespace quillpost_contracts::support {
namespace {

TEST(AddressesEqual, LocalPartExactDomainAsciiFolded) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"ann@Example.ORG", "ann@example.org", true},
      {"Ann@example.org", "ann@example.org", false},
      {"a@B.example@host.org", "a@b.example@HOST.org", false},
      {"a@b.example@HOST.org", "a@b.example@host.org", true},
      {"postmaster", "postmaster", true},
      {"postmaster", "postmaster@example.org", false},
      {"x@\xC3\x89xample.org", "x@\xC3\xA9xample.org", false},
      {"x@example.org", "x@example.org.", false},
      {"x@example.org", "x@example.or", false},
      {"@example.org", "@EXAMPLE.org", true},
      {"x@", "x@", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addresses_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(addresses_equal(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace quillpost_contracts::support
