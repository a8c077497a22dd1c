// The built command bodies, driven as the page drives them, against a Core over a temporary store.

#include "bridge_fixture.hpp"

namespace quillpost_ipc::testing {
namespace {

using quillpost_core::scheduler::RecordingSyncScheduler;

class CommandsTest : public BridgeFixture {
 protected:
  void SetUp() override { install_core(); }

  std::string imap_settings(std::string_view email = "ann@example.org") {
    return R"({"kind":"Imap","email":")" + std::string(email) +
           R"(","display_name":"Ann","colour":"#0078d4","sync_window":{"Days":30},"endpoints":{"imap_url":"imaps://imap.example.org:993","smtp_url":"smtps://smtp.example.org:465"}})";
  }
  std::string password() { return R"({"Password":{"username":"ann","password":"secret"}})"; }
};

TEST_F(CommandsTest, AccountListShowsLocalFoldersLast) {
  Answer listed = call("accounts.list");
  ASSERT_TRUE(listed.ok) << listed.json;
  auto accounts = listed.tree();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["kind"], "Local");
  EXPECT_EQ(accounts[0]["id"], core().local_folders().to_string());
}

TEST_F(CommandsTest, SettingsRoundTripAndRefusals) {
  Answer defaults = call("settings.get");
  ASSERT_TRUE(defaults.ok) << defaults.json;
  EXPECT_EQ(defaults.tree().size(), 26u);
  EXPECT_EQ(defaults.tree()["appearance.theme"], "system");

  emitter->clear();
  Answer set = call("settings.set", R"({"patch":{"appearance.theme":"dark"}})");
  EXPECT_TRUE(set.ok);
  EXPECT_EQ(set.json, "null");
  EXPECT_EQ(call("settings.get").tree()["appearance.theme"], "dark");
  // The store's notice reaches the interface.
  auto seen = emitter->wait_for(1);
  EXPECT_EQ(seen.front().payload, R"({"scope":"settings","account_id":null,"folder_id":null,"ids":[]})");

  struct Refusal {
    std::string patch;
    std::string message;
  };
  for (const auto& r : std::vector<Refusal>{{R"({"appearance.theme":"blue"})", "Invalid preference value"},
                                            {R"({"theme":"dark"})", "Unknown or unavailable preference"},
                                            {R"(["dark"])", "Settings must be an object"},
                                            {R"({"mail.view_unread":null})", "Invalid preference value"}}) {
    EXPECT_EQ(call("settings.set", R"({"patch":)" + r.patch + "}").json,
              R"({"code":"Protocol","message":")" + r.message + R"(","retryable":false})")
        << r.patch;
  }
  EXPECT_EQ(call("settings.get").tree()["appearance.theme"], "dark");
}

TEST_F(CommandsTest, SyncNowRequestsAllOrOneAccount) {
  scheduler->clear();
  EXPECT_EQ(call("sync.now").json, "null");
  EXPECT_EQ(call("sync.now", R"({"accountId":null})").json, "null");
  EXPECT_EQ(call("sync.now", R"({"accountId":"999"})").json,
            R"({"code":"NotFound","message":"Item not found","retryable":false})");
  EXPECT_EQ(call("sync.now", R"({"accountId":"0"})").json,
            text_answer("invalid args `accountId` for command `\"sync.now\"`: ID must be a positive SQLite row ID"));
  // Only Local Folders exists, and it is never handed to the scheduler.
  EXPECT_TRUE(scheduler->requests().empty());
}

TEST_F(CommandsTest, SyncStatusIsEmptyWithoutStatuses) { EXPECT_EQ(call("sync.status").json, "[]"); }

TEST_F(CommandsTest, AddedAccountIsListedAndSynchronised) {
  scheduler->clear();
  Answer added = call("accounts.add", R"({"settings":)" + imap_settings() + R"(,"credentials":)" + password() + "}");
  ASSERT_TRUE(added.ok) << added.json;
  auto account = added.tree();
  EXPECT_EQ(account["email"], "ann@example.org");
  EXPECT_EQ(account["kind"], "Imap");
  ASSERT_EQ(scheduler->requests().size(), 1u);
  EXPECT_EQ(std::to_string(scheduler->requests()[0].account), account["id"].get<std::string>());
  EXPECT_EQ(call("accounts.list").tree().size(), 2u);
  EXPECT_EQ(keychain->entries().size(), 1u);
}

TEST_F(CommandsTest, AddRefusesSignInKindsWithoutConnecting) {
  for (std::string kind : {"Gmail", "MicrosoftGraph", "Local"}) {
    std::string settings = imap_settings();
    settings.replace(settings.find("Imap"), 4, kind);
    EXPECT_EQ(call("accounts.add", R"({"settings":)" + settings + R"(,"credentials":"None"})").json,
              R"({"code":"Unsupported","message":"Not supported: Account setup supports JMAP, Exchange EWS, IMAP/SMTP, and standalone CalDAV","retryable":false})")
        << kind;
  }
  EXPECT_EQ(providers->created, 0);
}

TEST_F(CommandsTest, AddWhoseConnectionFailsStoresNothing) {
  providers->provider->fail_next("connect", quillpost_contracts::provider::ProviderError{
                                                quillpost_contracts::provider::ProviderError::Auth{quillpost_contracts::provider::AuthError::SignInRequired}});
  Answer added = call("accounts.add", R"({"settings":)" + imap_settings() + R"(,"credentials":)" + password() + "}");
  EXPECT_FALSE(added.ok);
  EXPECT_EQ(added.tree()["code"], "Auth");
  EXPECT_EQ(call("accounts.list").tree().size(), 1u);
  EXPECT_TRUE(keychain->entries().empty());
}

TEST_F(CommandsTest, SetupNeedsExactlyOneTarget) {
  const std::string refusal =
      R"({"code":"Protocol","message":"Choose new account settings or an existing account","retryable":false})";
  EXPECT_EQ(call("accounts.setup", R"({"credentials":"None","attemptId":"attempt-01"})").json, refusal);
  EXPECT_EQ(call("accounts.setup", R"({"settings":)" + imap_settings() +
                                       R"(,"credentials":"None","attemptId":"attempt-02","accountId":"1"})")
                .json,
            refusal);
  EXPECT_EQ(call("accounts.setup",
                 R"({"credentials":"None","attemptId":"attempt-03","accountId":"1","profileSelection":{"profile_ids":[]}})")
                .json,
            refusal);
}

TEST_F(CommandsTest, SetupCancelledBeforeItBeganSavesNothing) {
  EXPECT_EQ(call("accounts.cancel_setup", R"({"attemptId":"attempt-cancel-1"})").json, "true");
  EXPECT_EQ(call("accounts.setup", R"({"settings":)" + imap_settings() + R"(,"credentials":)" + password() +
                                       R"(,"attemptId":"attempt-cancel-1"})")
                .json,
            R"({"code":"Cancelled","message":"Account setup cancelled. No account was saved.","retryable":false})");
  EXPECT_EQ(call("accounts.list").tree().size(), 1u);

  Answer saved = call("accounts.setup", R"({"settings":)" + imap_settings() + R"(,"credentials":)" + password() +
                                            R"(,"attemptId":"attempt-ok-01"})");
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(call("accounts.cancel_setup", R"({"attemptId":"attempt-ok-01"})").json, "false");
  EXPECT_EQ(call("accounts.setup", R"({"settings":)" + imap_settings("bob@example.org") + R"(,"credentials":)" +
                                       password() + R"(,"attemptId":"attempt-ok-01"})")
                .json,
            R"({"code":"Protocol","message":"Account setup attempt already used","retryable":false})");
}

TEST_F(CommandsTest, UpdateRefusesMixedPatches) {
  Answer added = call("accounts.add", R"({"settings":)" + imap_settings() + R"(,"credentials":)" + password() + "}");
  ASSERT_TRUE(added.ok) << added.json;
  const std::string id = added.tree()["id"];
  struct Refusal {
    std::string patch;
    std::string message;
  };
  for (const auto& r : std::vector<Refusal>{
           {R"({"display_name":"A","order":2})", "Save account order separately from account settings"},
           {R"({"credentials":"None","colour":"#E1190E"})", "Save account settings separately from sign-in credentials"},
           {R"({})", "Provide non-null account settings to update"},
           {R"({"colour":null})", "Provide non-null account settings to update"},
           {R"([])", "Provide account settings to update"}}) {
    EXPECT_EQ(call("accounts.update", R"({"id":")" + id + R"(","patch":)" + r.patch + "}").json,
              R"({"code":"Protocol","message":")" + r.message + R"(","retryable":false})")
        << r.patch;
  }
  Answer renamed = call("accounts.update", R"({"id":")" + id + R"(","patch":{"display_name":"Work"}})");
  ASSERT_TRUE(renamed.ok) << renamed.json;
  EXPECT_EQ(renamed.tree()["display_name"], "Work");
}

TEST_F(CommandsTest, RemovalHidesTheAccountButNeverLocalFolders) {
  EXPECT_EQ(call("accounts.remove", R"({"id":")" + core().local_folders().to_string() + R"("})").json,
            R"({"code":"Protocol","message":"Local Folders cannot be removed","retryable":false})");
  Answer added = call("accounts.add", R"({"settings":)" + imap_settings() + R"(,"credentials":)" + password() + "}");
  ASSERT_TRUE(added.ok) << added.json;
  EXPECT_EQ(call("accounts.remove", R"({"id":")" + added.tree()["id"].get<std::string>() + R"("})").json, "null");
  EXPECT_EQ(call("accounts.list").tree().size(), 1u);
}

TEST_F(CommandsTest, FlagChangesCheckTheSelection) {
  EXPECT_EQ(call("messages.set_flags", R"({"ids":[],"patch":{"seen":true}})").json,
            R"({"code":"Protocol","message":"Select between 1 and 256 messages","retryable":false})");
  EXPECT_EQ(call("messages.set_flags", R"({"ids":["12345"],"patch":{"seen":true}})").json,
            R"({"code":"NotFound","message":"Item not found","retryable":false})");
}

}  // namespace
}  // namespace quillpost_ipc::testing
