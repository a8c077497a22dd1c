// Repeated object members found before a text is read as a value: which objects are watched, the path
// handed to the watch, nesting limits and text that is not JSON.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_contracts/json/repeated_members.hpp"

namespace quillpost_contracts::json {
namespace {

bool top_level(std::span<const std::string> path, std::string_view) { return path.empty(); }
bool everywhere(std::span<const std::string>, std::string_view) { return true; }
// Only the members of the object under "etags" and the top-level "id".
bool etags_and_id(std::span<const std::string> path, std::string_view name) {
  if (path.empty()) return name == "id";
  return path.size() == 1 && path[0] == "etags";
}
// Objects two levels down (a record inside a map), whatever the names leading there.
bool second_level(std::span<const std::string> path, std::string_view) { return path.size() == 2; }

TEST(RepeatedMembers, OnlyWatchedObjectsAndNamesAreRefused) {
  struct Case {
    const char* name;
    const char* text;
    bool (*watch)(std::span<const std::string>, std::string_view);
    std::string expected;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"distinct members", R"({"a":1,"b":{"a":2},"c":[{"a":3}]})", everywhere, ""},
      {"repeated at the top", R"({"a":1,"b":2,"a":3})", top_level, "repeated member a"},
      {"repeated lower, top watched", R"({"a":{"x":1,"x":2}})", top_level, ""},
      {"repeated lower, all watched", R"({"a":{"x":1,"x":2}})", everywhere, "repeated member x"},
      {"same name in sibling objects", R"({"a":{"x":1},"b":{"x":2}})", everywhere, ""},
      {"same name in array elements", R"([{"x":1},{"x":2}])", everywhere, ""},
      {"repeated in an array element", R"([{"x":1,"x":2}])", everywhere, "repeated member x"},
      {"unwatched top-level name", R"({"other":1,"other":2,"id":"a"})", etags_and_id, ""},
      {"watched top-level name", R"({"id":"a","id":"b"})", etags_and_id, "repeated member id"},
      {"inside the named object", R"({"etags":{"/a":"1","/a":"2"}})", etags_and_id, "repeated member /a"},
      {"inside another object", R"({"other":{"/a":"1","/a":"2"}})", etags_and_id, ""},
      {"name after a nested value", R"({"etags":{"/a":{"q":1},"/a":"2"}})", etags_and_id,
       "repeated member /a"},
      {"second level of a map", R"({"records":{"r":{"v":1,"v":2}}})", second_level, "repeated member v"},
      {"second level, array form", R"({"records":{"r":[1,2,3]},"records":{}})", second_level, ""},
      {"first level, not watched", R"({"records":{"r":1,"r":2}})", second_level, ""},
  };
  for (const auto& c : cases) {
    auto checked = check_repeated_members(c.text, c.watch);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.expected) << c.name;
  }
}

// Every question the watch is asked, as "path/…/name", none of them answered as a fault.
std::vector<std::string> questions(std::string_view text) {
  std::vector<std::string> asked;
  auto checked = check_repeated_members(text, [&](std::span<const std::string> path, std::string_view name) {
    std::string line;
    for (const auto& part : path) line += part + "/";
    asked.push_back(line + std::string(name));
    return false;
  });
  EXPECT_TRUE(checked) << text;
  return asked;
}

TEST(RepeatedMembers, ThePathNamesTheMembersLeadingToTheObject) {
  // The watch is asked only about a name seen before in its object.
  EXPECT_TRUE(questions(R"({"a":{"b":[{"c":{"d":1}}]},"e":2})").empty());
  EXPECT_EQ(questions(R"({"a":{"b":[{"c":{"d":1,"d":2},"c":0}]},"e":2,"e":3})"),
            (std::vector<std::string>{"a/b//c/d", "a/b//c", "e"}));
}

TEST(RepeatedMembers, DepthIsLimitedAndBrokenTextFails) {
  EXPECT_TRUE(check_repeated_members("[[[1]]]", everywhere, 3));
  EXPECT_EQ(check_repeated_members("[[[[1]]]]", everywhere, 3).error(), "nested too deeply");
  EXPECT_EQ(check_repeated_members(R"({"a":{"b":{"c":{}}}})", everywhere, 3).error(), "nested too deeply");
  EXPECT_TRUE(check_repeated_members(std::string(500, '[') + std::string(500, ']'), everywhere));

  for (const char* broken : {"", "{", R"({"a":1,})", "[1] 2", R"({"a" 1})"}) {
    auto checked = check_repeated_members(broken, everywhere);
    ASSERT_FALSE(checked) << broken;
    EXPECT_NE(checked.error().find("parse error"), std::string::npos) << broken << ": " << checked.error();
  }
}

}  // namespace
}  // namespace quillpost_contracts::json
