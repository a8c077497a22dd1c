#include "quillpost_agents/tokens.hpp"

#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quillpost_agents {
namespace {

TEST(Tokens, RandomTokensAreLowerHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto token = random_hex_token();
    ASSERT_TRUE(token.has_value());
    ASSERT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(Tokens, Sha256KnownAnswers) {
  // FIPS 180-2 examples.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Tokens, ConstantTimeEqualityTable) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},         {"abc", "abc", true},
      {"abc", "abd", false},  {"xbc", "abc", false},
      {"abc", "abcd", false}, {"abcd", "abc", false},
      {"", "a", false},       {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Tokens, TokenForm) {
  EXPECT_TRUE(has_token_form(std::string(64, 'a')));
  EXPECT_TRUE(has_token_form(std::string(32, 'F') + std::string(32, '0')));
  EXPECT_FALSE(has_token_form(std::string(63, 'a')));
  EXPECT_FALSE(has_token_form(std::string(65, 'a')));
  EXPECT_FALSE(has_token_form(std::string(63, 'a') + "g"));
  EXPECT_FALSE(has_token_form(std::string(63, 'a') + " "));
}

TEST(Tokens, AgentTimeUsesNumericOffsetAndFewestFractionDigits) {
  using namespace std::chrono;
  const sys_seconds base{seconds{1738311342}};  // 2025-01-31T08:15:42Z
  EXPECT_EQ(agent_time_text(base), "2025-01-31T08:15:42+00:00");
  EXPECT_EQ(agent_time_text(base + milliseconds(120)), "2025-01-31T08:15:42.120+00:00");
  EXPECT_EQ(agent_time_text(base + microseconds(120001)), "2025-01-31T08:15:42.120001+00:00");
  EXPECT_EQ(agent_time_text(base + nanoseconds(5)), "2025-01-31T08:15:42.000000005+00:00");
}

TEST(Tokens, EntryNameHoldsProfileGrantAndHash) {
  EXPECT_EQ(connection_token_entry_name("p", "g", "h"), "quillpost/profile-p/agent-g/token-h");
}

}  // namespace
}  // namespace quillpost_agents
