// The JSON trees of the texts providers store for themselves, read through the strict reader.

#include <gtest/gtest.h>

#include <string>

#include "quillpost_contracts/json/strict_tree.hpp"

namespace {

using quillpost_contracts::json::parse_strict_tree;
using quillpost_contracts::json::StrictTree;
using namespace std::string_literals;

// Two checks in one: the table compares only whether a text is accepted, and the tree read at the
// end is checked for its contents.
TEST(StrictTree, ReadsTreesAndRefusesWhatIsNotStrictJson) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // A repeated key counts only within one object, so the third row, with its second "a" one level
  // down, is accepted. Seventeen brackets are the top array plus 16 nested ones, the last depth
  // that passes.
  const Case cases[] = {
      {R"( {"a":[1,"x",null,true,{}],"b":false} )", true},
      {R"({"a":1,"a":2})", false},  // a key given twice
      {R"({"a":1,"b":{"a":2}})", true},
      {R"([1,])", false},
      {R"({"a":1,})", false},
      {R"([1] x)", false},
      {R"([01])", false},
      {R"(["\ud800"])", false},  // lone surrogates
      {R"(["\udc00x"])", false},
      {R"(["\ud83d\ude00"])", true},
      {"[\"\xC3\x28\"]", false},  // invalid UTF-8
      {"[\"a\nb\"]", false},      // raw control character
      {"[\"\\u0000\"]", true},
      {"", false},
      {"nul", false},
      {std::string(16, '[') + std::string(16, ']'), true},  // the default depth cap: 16 levels below the top
      {std::string(17, '[') + std::string(17, ']'), true},
      {std::string(18, '[') + std::string(18, ']'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_strict_tree(c.text).has_value(), c.accepted) << c.text;
  auto tree = parse_strict_tree(R"({"k":["\u00e9\\",{"n":null}]})");
  ASSERT_TRUE(tree.has_value());
  const StrictTree* k = tree->member("k");
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->items.size(), 2u);
  EXPECT_EQ(k->items[0].text, "\xC3\xA9\\");
  // A member holding null is a node of kind Null, whereas an absent key gives a null pointer, so
  // callers can tell the two apart.
  EXPECT_EQ(k->items[1].member("n")->kind, StrictTree::Kind::Null);
  EXPECT_EQ(tree->member("missing"), nullptr);
}

TEST(StrictTree, OnlyWholeNumbersWithinTheLimitAreUnsigned) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"[0]", 10, 0},
      {"[10]", 10, 10},
      {"[11]", 10, std::nullopt},
      {"[4294967295]", 0xFFFFFFFF, 4294967295u},
      {"[4294967296]", 0xFFFFFFFF, std::nullopt},
      {"[18446744073709551615]", UINT64_MAX, UINT64_MAX},
      {"[18446744073709551616]", UINT64_MAX, std::nullopt},  // beyond 64 bits: never wrapped round
      {"[-1]", 10, std::nullopt},
      {"[-0]", 10, std::nullopt},
      {"[1.0]", 10, std::nullopt},
      {"[1e1]", 10, std::nullopt},
      {"[\"1\"]", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    auto tree = parse_strict_tree(c.text);
    // Every row must parse, even -1 and 1.0: the refusal belongs to as_uint, not to the reader.
    ASSERT_TRUE(tree.has_value()) << c.text;
    EXPECT_EQ(tree->items.at(0).as_uint(c.max), c.value) << c.text;
  }
}

}  // namespace
