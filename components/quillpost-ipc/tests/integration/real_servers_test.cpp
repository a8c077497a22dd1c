// The account commands against the real Dovecot and Postfix of the `mailservers` fixture, driven with
// JSON as the page sends it.

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include "quillpost_test_support/mail_servers.hpp"

#include "bridge_fixture.hpp"

namespace quillpost_ipc::testing {
namespace {

class RealServersTest : public BridgeFixture {
 protected:
  // Runs once before the first test of the suite, which is why env_ is static: every test reads
  // the same server settings, while SetUp() installs a core for each test.
  static void SetUpTestSuite() {
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
  }

  void SetUp() override {
    // The text is empty when the servers can be used; otherwise the fatal failure ends SetUp()
    // here, and GoogleTest does not run the test body.
    const std::string unusable = quillpost_test_support::mail_servers_unusable(env_);
    ASSERT_TRUE(unusable.empty()) << unusable;
    use_real_providers();
    install_core();
  }

  // Gives a bare JSON object for callers to splice in after "settings":. The address goes in
  // unescaped, so it must hold no quote or backslash. A port setting missing from env_ makes at()
  // throw; a port of 1993 would give "localhost:1993".
  std::string settings(std::string_view email) {
    return R"({"kind":"Imap","email":")" + std::string(email) +
           R"(","display_name":"Alice","colour":"#0078d4","sync_window":{"Days":30},"endpoints":{"imap_host":"localhost:)" +
           env_.at("IMAPS_PORT") + R"(","smtp_host":"localhost:)" + env_.at("SUBMISSION_PORT") +
           R"(","allow_unencrypted":"true"}})";
  }

  static inline std::map<std::string, std::string> env_;
};

TEST_F(RealServersTest, AddSavesAVerifiedAccountAndRefusesABadPassword) {
  Answer refused =
      call("accounts.add",
           R"({"settings":)" + settings("alice@example.test") +
               R"(,"credentials":{"Password":{"username":"alice@example.test","password":"wrong"}}})");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.tree()["code"], "Auth") << refused.json;
  // One account is listed before any has been added here, so a count of 1 means the refused one
  // was not stored; the keychain must not have kept its password either.
  EXPECT_EQ(call("accounts.list").tree().size(), 1u);
  EXPECT_TRUE(keychain->entries().empty());

  Answer added =
      call("accounts.add",
           R"({"settings":)" + settings("alice@example.test") +
               R"(,"credentials":{"Password":{"username":"alice@example.test","password":"alice-secret"}}})");
  ASSERT_TRUE(added.ok) << added.json;
  auto account = added.tree();
  EXPECT_EQ(account["email"], "alice@example.test");
  EXPECT_EQ(account["kind"], "Imap");
  auto listed = call("accounts.list").tree();
  // The starting account plus the new one make 2, with the new one listed first.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], account["id"]);
  EXPECT_EQ(keychain->entries().size(), 1u);
}

TEST_F(RealServersTest, GuidedSetupStoresTheAccountOnceAndNewCredentialsLater) {
  Answer saved = call(
      "accounts.setup",
      R"({"settings":)" + settings("bob@example.test") +
          R"(,"credentials":{"Password":{"username":"bob@example.test","password":"bob-secret"}},"attemptId":"real-setup-0001"})");
  ASSERT_TRUE(saved.ok) << saved.json;
  const std::string id = saved.tree()["id"];
  // The attempt has already finished, so there is nothing left to cancel and the answer is false.
  EXPECT_EQ(call("accounts.cancel_setup", R"({"attemptId":"real-setup-0001"})").json, "false");

  // No settings are sent this time: accountId names the stored account. The id must stay the same
  // and the count remain 2, the starting account and Bob's, so no second copy was made.
  Answer again = call(
      "accounts.setup",
      R"({"credentials":{"Password":{"username":"bob@example.test","password":"bob-secret"}},"attemptId":"real-setup-0002","accountId":")" +
          id + R"("})");
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(again.tree()["id"], id);
  EXPECT_EQ(call("accounts.list").tree().size(), 2u);
}

}  // namespace
}  // namespace quillpost_ipc::testing
