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

// A kind only this test binary knows, registered by its one line.
provider::AccountKindBehaviour gazette_account_kind() {
  provider::AccountKindBehaviour kind;
  kind.kind = static_cast<model::AccountKind>(140);
  kind.store_text = "gazette";
  kind.name = "Gazette";
  kind.writes_mail = false;
  kind.marks_not_spam = true;
  return kind;
}

const provider::AccountKindRegistration kGazetteKind{&gazette_account_kind};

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

// The interface writes a registered kind by its record's name and reads the name back, in answers and in
// command arguments alike; an unknown name is still an argument error.
TEST_F(PageAccountCommandsTest, AnAccountOfARegisteredKindTravelsByItsName) {
  exec_sql(
      "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES "
      "(40,'gazette','News','news@example.org','#123456','{}',0)");
  const auto listed = call("accounts.list").tree();
  ASSERT_EQ(listed.size(), 2u);
  const auto& gazette = listed[0];
  EXPECT_EQ(gazette["id"], "40");
  EXPECT_EQ(gazette["kind"], "Gazette");
  EXPECT_EQ(
      gazette["behaviour"],
      nlohmann::json::parse(quillpost_contracts::json::to_json_text(page_behaviour(gazette_account_kind()))));
  const auto read = quillpost_contracts::json::read_json<model::Account>(gazette.dump());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->kind, static_cast<model::AccountKind>(140));
  EXPECT_EQ(read->display_name, "News");

  // The kind argument reads: the command then answers for itself.
  const Answer named = call("accounts.oauth_start", R"({"kind":"Gazette","email":"news@example.org"})");
  EXPECT_FALSE(named.ok);
  EXPECT_EQ(named.json.substr(0, 22), R"({"code":"Unsupported",)") << named.json;
  const Answer unknown = call("accounts.oauth_start", R"({"kind":"gazette","email":"news@example.org"})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.json.find("unknown variant `gazette`"), std::string::npos) << unknown.json;
  EXPECT_NE(unknown.json.find("`Gazette`"), std::string::npos) << unknown.json;
}

}  // namespace
}  // namespace quillpost_ipc::testing
