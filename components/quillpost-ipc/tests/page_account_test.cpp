// The behaviour the page receives with each account, taken from its kind's record.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge_fixture.hpp"
#include "page_account.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace model = quillpost_contracts::model;
namespace provider = quillpost_contracts::provider;
using commands::page_behaviour;

// The page's tests give their accounts the behaviour of this file; it must be what the program answers,
// or those tests pass for accounts the program never sends.
TEST(PageAccount, ThePageFixturesHoldEveryKindsBehaviourAsAnswered) {
  const std::filesystem::path fixture =
      std::filesystem::path(QP_SOURCE_DIR) / "web/src/test/account_behaviours.json";
  std::ifstream in(fixture);
  ASSERT_TRUE(in) << fixture;
  const auto expected = nlohmann::json::parse(in);
  ASSERT_EQ(expected.size(), 8u) << "one entry per kind";
  for (std::uint8_t code = 0; code < 8; ++code) {
    const auto kind = static_cast<model::AccountKind>(code);
    const auto name = nlohmann::json::parse(quillpost_contracts::json::to_json_text(kind)).get<std::string>();
    SCOPED_TRACE(name);
    ASSERT_TRUE(expected.contains(name));
    const auto answered = nlohmann::json::parse(
        quillpost_contracts::json::to_json_text(page_behaviour(provider::behaviour_of(kind))));
    EXPECT_EQ(answered, expected[name]);
  }
}

TEST(PageAccount, PermanentDeletionIsOfferedForMailKeptHereOrDeletedByTheServer) {
  struct Case {
    bool kept_locally;
    bool server_deletes;
    bool offered;
  };
  for (const auto& c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}}) {
    provider::AccountKindBehaviour kind;
    kind.mail_kept_locally = c.kept_locally;
    kind.deletes_messages_on_server = c.server_deletes;
    EXPECT_EQ(page_behaviour(kind).deletes_permanently, c.offered) << c.kept_locally << c.server_deletes;
  }
}

class PageAccountCommandsTest : public BridgeFixture {
 protected:
  void SetUp() override { install_core(); }
};

TEST_F(PageAccountCommandsTest, ListedAndAddedAccountsCarryTheirKindsBehaviour) {
  const auto local = call("accounts.list").tree();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0]["behaviour"]["built_in"], true);
  EXPECT_EQ(local[0]["behaviour"]["syncs_with_server"], false);
  EXPECT_EQ(local[0]["behaviour"]["mail_kept_locally"], true);
  EXPECT_EQ(local[0]["behaviour"]["writes_mail"], false);

  Answer added = call(
      "accounts.add",
      R"({"settings":{"kind":"Imap","email":"ann@example.org","display_name":"Ann","colour":"#0078d4","sync_window":{"Days":30},)"
      R"("endpoints":{"imap_url":"imaps://imap.example.org:993","smtp_url":"smtps://smtp.example.org:465"}},)"
      R"("credentials":{"Password":{"username":"ann","password":"secret"}}})");
  ASSERT_TRUE(added.ok) << added.json;
  const auto imap = nlohmann::json::parse(quillpost_contracts::json::to_json_text(
      page_behaviour(provider::behaviour_of(model::AccountKind::Imap))));
  EXPECT_EQ(added.tree()["behaviour"], imap);
  const auto listed = call("accounts.list").tree();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["behaviour"], imap) << "the server account first, Local Folders last";
  EXPECT_EQ(listed[1]["behaviour"], local[0]["behaviour"]);
}

}  // namespace
}  // namespace quillpost_ipc::testing
