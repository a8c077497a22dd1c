// Reading JSON from outside the program into the library's trees with the nesting capped.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_contracts/json/limited_parse.hpp"

namespace {

namespace qj = quillpost_contracts::json;
using nlohmann::json;

// `nested_arrays(2)` gives `[[]]`: the depth is the number of arrays open at once.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `nested_objects(2)` gives `{"a":{"a":1}}`. The innermost number adds no level, so the depth
// equals the number of objects.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text.append(depth, '}');
  return text;
}

TEST(LimitedParse, RefusesNestingPastTheLimitAndTextThatIsNotJson) {
  struct Case {
    std::string label;
    std::string text;
    std::optional<qj::ParseRefusal> refusal;
  };
  // The rows at the limit and one past it fix the boundary as inclusive. The million open brackets
  // would also be invalid JSON, but the answer is `TooDeep`, so the depth is checked on the way
  // down and not after the end of the text. In the UTF-8 row, `\xC3` announces a second byte that
  // `\x28` cannot be.
  const std::vector<Case> cases = {
      {"a value", R"( {"a":[1,"x",null,true,{}],"b":2.5} )", std::nullopt},
      {"a scalar", "17", std::nullopt},
      {"arrays at the limit", nested_arrays(qj::kMaxNesting), std::nullopt},
      {"arrays one past the limit", nested_arrays(qj::kMaxNesting + 1), qj::ParseRefusal::TooDeep},
      {"objects at the limit", nested_objects(qj::kMaxNesting), std::nullopt},
      {"objects one past the limit", nested_objects(qj::kMaxNesting + 1), qj::ParseRefusal::TooDeep},
      // The bodies that overflowed the stack once copied or written: 100,000 levels in 200 kB, and a
      // million never closed.
      {"100,000 levels", nested_arrays(100'000), qj::ParseRefusal::TooDeep},
      {"a million levels left open", std::string(1'000'000, '['), qj::ParseRefusal::TooDeep},
      {"deep inside a member",
       R"({"jsonrpc":"2.0","id":1,"params":{"arguments":)" + nested_objects(100'000) + "}}",
       qj::ParseRefusal::TooDeep},
      {"broken", "{x]", qj::ParseRefusal::NotJson},
      {"trailing text", "[1] x", qj::ParseRefusal::NotJson},
      {"two values", "{} {}", qj::ParseRefusal::NotJson},
      {"empty", "", qj::ParseRefusal::NotJson},
      {"invalid UTF-8", "[\"\xC3\x28\"]", qj::ParseRefusal::NotJson},
  };
  for (const Case& c : cases) {
    const auto read = qj::parse_limited(c.text);
    if (!c.refusal) {
      ASSERT_TRUE(read.has_value()) << c.label;
      // The library's own parser has no nesting limit here, so it serves as the reference for
      // accepted texts alone.
      EXPECT_EQ(*read, json::parse(c.text)) << c.label;
    } else {
      ASSERT_FALSE(read.has_value()) << c.label;
      EXPECT_EQ(read.error(), *c.refusal) << c.label;
    }
    // This variant folds every refusal into the library's discarded value, so a caller can see
    // that reading failed but not why.
    EXPECT_EQ(qj::parse_limited_or_discarded(c.text).is_discarded(), c.refusal.has_value()) << c.label;
  }
}

TEST(LimitedParse, TakesASmallerLimit) {
  EXPECT_TRUE(qj::parse_limited(nested_arrays(2), 2).has_value());
  EXPECT_EQ(qj::parse_limited(nested_arrays(3), 2).error(), qj::ParseRefusal::TooDeep);
  // Objects and arrays count towards one shared depth: object, array, object makes three levels,
  // one more than allowed.
  EXPECT_EQ(qj::parse_limited(R"({"a":[{"b":1}]})", 2).error(), qj::ParseRefusal::TooDeep);
  EXPECT_TRUE(qj::parse_limited("[1,[2],[3],{}]", 2).has_value()) << "siblings do not add up";
}

TEST(LimitedParse, RefusesMoreValuesThanAllowedWhileTheyAreRead) {
  // Every array, object and scalar counts, at any depth, the outermost included; names do not.
  EXPECT_TRUE(qj::parse_limited(R"({"a":[1,2],"b":{"c":null}})", qj::kMaxNesting, 6).has_value());
  // The text holds six values: the outer object, the array, its two numbers, the inner object and
  // the null. A limit of six is enough and five is not.
  EXPECT_EQ(qj::parse_limited(R"({"a":[1,2],"b":{"c":null}})", qj::kMaxNesting, 5).error(),
            qj::ParseRefusal::TooManyValues);
  const json::parser_callback_t keep = [](int, json::parse_event_t, json&) { return true; };
  // The limit also applies when a callback is given, even one that keeps everything: the outer
  // array and its three empty arrays make four values.
  EXPECT_EQ(qj::parse_limited("[[],[],[]]", keep, qj::kMaxNesting, 3).error(),
            qj::ParseRefusal::TooManyValues);
  EXPECT_TRUE(qj::parse_limited_or_discarded("[1,2,3]", qj::kMaxNesting, 3).is_discarded());
  // A server's answer of zeros: sixteen bytes and more a value in a tree, a million at most by default.
  std::string zeros = "[0";
  // The loop brings the zeros to exactly `kMaxValues`; the array around them is the one value too
  // many.
  for (std::size_t i = 1; i < qj::kMaxValues; ++i) zeros += ",0";
  EXPECT_EQ(qj::parse_limited(zeros + "]").error(), qj::ParseRefusal::TooManyValues);
}

TEST(LimitedParse, TheCallbackSeesTheKeysAndMayDropValues) {
  std::vector<std::string> keys;
  // Returning false drops what was just read. For a key event that removes the whole member, so
  // `c` is missing from the result, yet it is still recorded because the push comes first.
  const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key) keys.push_back(std::to_string(depth) + parsed.get<std::string>());
    const bool named_c = event == json::parse_event_t::key && parsed == "c";
    return !named_c && !(event == json::parse_event_t::value && parsed == "drop");
  };
  const auto read = qj::parse_limited(R"({"a":{"b":1},"c":2})", watch);
  ASSERT_TRUE(read.has_value());
  // The inner parentheses keep the commas between the braces from being taken as macro argument
  // separators.
  EXPECT_EQ(*read, (json{{"a", {{"b", 1}}}}));
  EXPECT_EQ(keys, (std::vector<std::string>{"1a", "2b", "1c"}));
  // Dropping the outermost value is not a refusal: the read succeeds and yields null.
  EXPECT_EQ(qj::parse_limited(R"("drop")", watch).value(), json(nullptr));
  EXPECT_EQ(qj::parse_limited(nested_arrays(100'000), watch).error(), qj::ParseRefusal::TooDeep);
  EXPECT_EQ(qj::parse_limited("[1,", watch).error(), qj::ParseRefusal::NotJson);
}

}  // namespace
