// The key-exchange groups a TLS handshake may offer: those of a wanted list that the TLS library knows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_net/tls/key_exchange.hpp"

namespace {

TEST(KeyExchangeGroups, KeepsTheKnownGroupsInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<std::string_view> wanted;
    std::optional<std::string> usable;
  };
  const Case cases[] = {
      {"all known", {"X25519", "P-256", "P-384"}, "X25519:P-256:P-384"},
      {"the order kept", {"P-384", "X25519"}, "P-384:X25519"},
      {"an unknown group left out", {"NoSuchGroup", "X25519", "P-256"}, "X25519:P-256"},
      {"a list in one name is not taken apart", {"X25519:P-256", "P-384"}, "P-384"},
      {"none known", {"NoSuchGroup"}, std::nullopt},
      {"nothing wanted", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quillpost_net::tls::usable_key_exchange_groups(c.wanted), c.usable);
  }
}

}  // namespace
