// "messages.search" as the page calls it.

#include "bridge_fixture.hpp"

namespace quillpost_ipc::testing {
namespace {

class SearchCommandsTest : public BridgeFixture {
 protected:
  void SetUp() override { install_core(); }
};

TEST_F(SearchCommandsTest, AnswersAPageWithItsTotal) {
  // The four payloads are a plain query, one with an escaped quote beside a null scope, a blank
  // query with a scope, and a scope given as a decimal string. Each must decode and give the same
  // empty page.
  for (const std::string payload :
       {R"({"query":"report"})", R"({"query":"two \"words","scope":null})",
        R"({"query":"   ","scope":"424242"})", R"({"query":"x","scope":"424242"})"}) {
    Answer page = call("messages.search", payload);
    ASSERT_TRUE(page.ok) << payload << " " << page.json;
    EXPECT_EQ(page.json, R"({"rows":[],"total":0})") << payload;
  }
}

TEST_F(SearchCommandsTest, ArgumentsAreChecked) {
  for (const std::string payload : {R"({})", R"({"query":5})", R"({"query":"x","scope":"0"})"}) {
    Answer refused = call("messages.search", payload);
    EXPECT_FALSE(refused.ok) << payload;
    // The refusal is a bare JSON string here, not an object with a code and a message.
    EXPECT_EQ(refused.json.front(), '"') << payload << " " << refused.json;
  }
}

}  // namespace
}  // namespace quillpost_ipc::testing
