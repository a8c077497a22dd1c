#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quillpost_desktop/event_script.hpp"
#include "quillpost_desktop/page_call.hpp"

namespace quillpost_desktop {
namespace {

// Splits the script back into its two arguments, checking that nothing else is in it.
std::pair<nlohmann::json, nlohmann::json> arguments_of(const std::string& script) {
  const std::string head = "window.__quillpostDispatch&&window.__quillpostDispatch(";
  EXPECT_TRUE(script.starts_with(head)) << script;
  EXPECT_TRUE(script.ends_with(");")) << script;
  const std::string inner = script.substr(head.size(), script.size() - head.size() - 2);
  // The arguments are exactly the array [name, payload].
  const auto array = nlohmann::json::parse("[" + inner + "]");
  EXPECT_EQ(array.size(), 2u) << script;
  return {array.at(0), array.at(1)};
}

TEST(EventScript, HostilePayloadsStayOneJsonValue) {
  const char* payloads[] = {
      R"({"subject":"\");alert(1);(\""})",
      R"({"subject":"</script><script>alert(1)</script>"})",
      "{\"s\":\"line\\u2028sep\\u2029par\"}",
      "{\"s\":\"raw \xe2\x80\xa8 separator\"}",
      R"({"s":"back\\slash\" quote"})",
      R"(["a",{"b":[null,true,1.5e300]}])",
      R"("just a string")",
      "null",
  };
  for (const char* payload : payloads) {
    const auto script = dispatch_script("store:changed", payload);
    ASSERT_TRUE(script) << payload;
    // ASCII only: no raw line terminators or other bytes a script reader could treat specially.
    for (const unsigned char c : *script) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << payload;
    const auto [name, value] = arguments_of(*script);
    EXPECT_EQ(name, "store:changed");
    EXPECT_EQ(value, nlohmann::json::parse(payload)) << payload;
  }
}

TEST(EventScript, RefusesAnythingButOneJsonValue) {
  for (const char* payload :
       {"{} ); alert(1); (", "alert(1)", "", "{\"a\":1} {\"b\":2}", "{'a':1}", "undefined"}) {
    EXPECT_FALSE(dispatch_script("x", payload)) << payload;
  }
}

TEST(EventScript, EventNamesAreQuoted) {
  const auto script = dispatch_script("\");alert(1);(\"\xff", "{}");
  ASSERT_TRUE(script);
  const auto [name, value] = arguments_of(*script);
  EXPECT_TRUE(name.is_string());
  EXPECT_EQ(value, nlohmann::json::object());
}

TEST(PageCall, ReadsCallsAndRefusesMalformedOnes) {
  const auto call = parse_page_call(R"({"cmd":"messages.page","args":{"folder":"3","limit":50}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "messages.page");
  EXPECT_EQ(nlohmann::json::parse(call->args_json), nlohmann::json::parse(R"({"folder":"3","limit":50})"));

  const auto bare = parse_page_call(R"({"cmd":"accounts.list"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args_json, "{}");

  for (const char* bad : {"", "[]", R"({"args":{}})", R"({"cmd":""})", R"({"cmd":1})",
                          R"({"cmd":"x","args":[1]})", R"({"cmd":"x","args":"{}"})"}) {
    EXPECT_FALSE(parse_page_call(bad)) << bad;
  }
}

TEST(PageCall, RepliesKeepTheWireShape) {
  EXPECT_EQ(ok_reply(R"({"a":[1,2]})"), R"({"ok":true,"result":{"a":[1,2]}})");
  EXPECT_EQ(ok_reply(""), R"({"ok":true,"result":null})");
  EXPECT_EQ(error_reply(R"({"code":"NotFound","message":"Item not found","retryable":false})"),
            R"({"ok":false,"error":{"code":"NotFound","message":"Item not found","retryable":false}})");
  EXPECT_EQ(error_reply(R"("ID must contain decimal digits")"),
            R"({"ok":false,"error":"ID must contain decimal digits"})");
  EXPECT_EQ(error_text_reply("Command x not found"), R"({"ok":false,"error":"Command x not found"})");
  // A result that is not JSON never reaches the page as if it were.
  EXPECT_EQ(ok_reply("{oops"), R"({"ok":false,"error":"Malformed command result"})");
  EXPECT_EQ(error_reply("plain text"), R"({"ok":false,"error":"plain text"})");
}

// The program's own answers are passed on whole, however many values they hold: the cap on what a page
// sends is no cap on what it is answered.
TEST(PageCall, LargeResultsReachThePageWhole) {
  std::string many = "[";
  for (int i = 0; i < 1'200'000; ++i) many += "0,";
  many += "0]";
  EXPECT_EQ(ok_reply(many), R"({"ok":true,"result":)" + many + "}");
  EXPECT_EQ(ok_reply(" [1] "), R"({"ok":true,"result": [1] })");
  for (const char* bad : {"[1,]", "[1] [2]", "\"\xff\""}) {
    EXPECT_EQ(ok_reply(bad), R"({"ok":false,"error":"Malformed command result"})") << bad;
  }
}

}  // namespace
}  // namespace quillpost_desktop
