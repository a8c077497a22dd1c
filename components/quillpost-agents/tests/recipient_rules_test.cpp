#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_agents/recipient_rules.hpp"

namespace quillpost_agents {
namespace {

TEST(AddressHasForbiddenCharacter, Table) {
  struct Case {
    std::string address;
    bool forbidden;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"anne.marie-o@mail.example.org", false},
      {"jos\xC3\xA9@example.org", false},  // a letter beyond ASCII
      {"anne @example.org", true},
      {"anne\t@example.org", true},
      {"anne@example.org\n", true},
      {std::string("anne\0@example.org", 17), true},
      {"anne\x7F@example.org", true},
      {"anne\xC2\x85@example.org", true},       // U+0085
      {"anne\xC2\xA0@example.org", true},       // U+00A0
      {"anne\xE3\x80\x80@example.org", true},   // U+3000
      {"anne\xE2\x80\x8A@example.org", true},   // U+200A
      {"anne\xE2\x80\x8B@example.org", false},  // U+200B is not white space
      {"anne\xE2\x80\xA8@example.org", true},   // U+2028
      {"*@example.org", true},
      {"anne@example.org,bob@example.org", true},
      {"anne@example.org;", true},
      {"<anne@example.org>", true},
      {"anne\xC3@example.org", true},      // a broken sequence
      {"anne\xC0\xA0@example.org", true},  // an overlong blank
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_has_forbidden_character(c.address), c.forbidden) << c.address;
  }
}

}  // namespace
}  // namespace quillpost_agents
