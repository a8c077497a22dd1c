// What the page offers for each account kind: its table, taken from the kinds' records, and the account
// answers, which carry the stored account only.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_fixture.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_ipc/page_kinds.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace model = quillpost_contracts::model;
namespace provider = quillpost_contracts::provider;
using quillpost_ipc::page_behaviour;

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

nlohmann::json page_json(const provider::AccountKindBehaviour& kind) {
  return nlohmann::json::parse(quillpost_contracts::json::to_json_text(page_behaviour(kind)));
}

// The page reads what each kind allows from its own table; it must be what the kinds' records say, or the
// page offers what the program refuses.
TEST(PageAccount, ThePagesKindTableHoldsEveryKindsRecord) {
  const std::filesystem::path table =
      std::filesystem::path(QP_SOURCE_DIR) / "web/src/accounts/kind_behaviours.json";
  std::ifstream in(table);
  ASSERT_TRUE(in) << table;
  const auto expected = nlohmann::json::parse(in);
  ASSERT_EQ(expected.size(), 8u) << "one entry per kind";
  for (std::uint8_t code = 0; code < 8; ++code) {
    const auto kind = static_cast<model::AccountKind>(code);
    const auto name = nlohmann::json::parse(quillpost_contracts::json::to_json_text(kind)).get<std::string>();
    SCOPED_TRACE(name);
    ASSERT_TRUE(expected.contains(name));
    EXPECT_EQ(page_json(provider::behaviour_of(kind)), expected[name]);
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

// An account answer is the stored account, member for member, with nothing of the page's added.
TEST_F(PageAccountCommandsTest, ListedAndAddedAccountsAreTheStoredAccount) {
  const auto members = [](const nlohmann::json& account) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : account.items()) keys.push_back(key);
    return keys;
  };
  // The members in the order the answer's reader sorts them.
  const std::vector<std::string> expected = {"capabilities", "colour", "credential_ref", "display_name",
                                             "email",        "id",     "identities",     "kind",
                                             "oauth",        "order",  "status",         "sync_window"};
  const auto local = call("accounts.list").tree();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(members(local[0]), expected);
  EXPECT_EQ(local[0]["kind"], "Local");

  Answer added = call(
      "accounts.add",
      R"({"settings":{"kind":"Imap","email":"ann@example.org","display_name":"Ann","colour":"#0078d4","sync_window":{"Days":30},)"
      R"("endpoints":{"imap_url":"imaps://imap.example.org:993","smtp_url":"smtps://smtp.example.org:465"}},)"
      R"("credentials":{"Password":{"username":"ann","password":"secret"}}})");
  ASSERT_TRUE(added.ok) << added.json;
  EXPECT_EQ(members(added.tree()), expected);
  const auto listed = call("accounts.list").tree();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["kind"], "Imap") << "the server account first, Local Folders last";
  for (const auto& account : listed) EXPECT_EQ(members(account), expected);
  const auto compose = call("compose.accounts").tree();
  for (const auto& account : compose) EXPECT_EQ(members(account), expected);
}

// The interface writes a registered kind by its record's name and reads the name back, in account records
// and in command arguments alike; an unknown name is still an argument error. (The store itself holds
// accounts of its eight kinds only.)
TEST_F(PageAccountCommandsTest, AnAccountOfARegisteredKindTravelsByItsName) {
  model::Account account;
  account.id = quillpost_contracts::identity::LocalId::from_row(40);
  account.kind = static_cast<model::AccountKind>(140);
  account.display_name = "News";
  const auto gazette = nlohmann::json::parse(quillpost_contracts::json::to_json_text(account));
  EXPECT_EQ(gazette["id"], "40");
  EXPECT_EQ(gazette["kind"], "Gazette");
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
