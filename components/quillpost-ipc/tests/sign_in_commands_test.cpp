// The Google sign-in commands as the page calls them.

#include "bridge_fixture.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/sign_in/google_accounts.hpp"

namespace quillpost_ipc::testing {
namespace {

class SignInCommandsTest : public BridgeFixture {
 protected:
  void SetUp() override { install_core(); }
};

TEST_F(SignInCommandsTest, GoogleSignInReadsItsArgumentsThenReportsAMissingRegistration) {
  // The answers are compared as exact text, so the order of the keys counts too. Getting this
  // answer back shows that the arguments were decoded first.
  const std::string not_configured =
      R"({"code":"Unsupported","message":"Not supported: Google sign-in is not configured in this build","retryable":false})";
  EXPECT_EQ(
      call("accounts.google_sign_in", R"({"displayName":"Ann","colour":"#0078d4","syncWindow":{"Days":30}})")
          .json,
      not_configured);
  // An empty displayName and a null id are accepted, and syncWindow may be the bare string "All"
  // as well as an object with a number of days.
  EXPECT_EQ(
      call(
          "accounts.google_sign_in",
          R"({"id":null,"displayName":"","colour":"#0078d4","syncWindow":"All","loginHint":"a@example.com"})")
          .json,
      not_configured);
  // Without displayName the answer names that field, which the registration refusal never
  // mentions, so decoding fails before the registration is looked at.
  Answer missing = call("accounts.google_sign_in", R"({"colour":"#0078d4","syncWindow":"All"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("displayName"), std::string::npos) << missing.json;
  // An id together with a profileSelection gets a refusal of its own, although no registration
  // exists here, so this check also runs before the registration check.
  Answer both = call(
      "accounts.google_sign_in",
      R"({"id":"1","displayName":"Ann","colour":"#0078d4","syncWindow":"All","profileSelection":{"profile_ids":[]}})");
  EXPECT_EQ(both.tree()["message"], "Profile selection is only available when adding an account");
}

TEST_F(SignInCommandsTest, AvailabilityWithoutAGoogleRegistration) {
  EXPECT_EQ(call("accounts.google_availability").json,
            R"({"available":false,"detail":"Google sign-in is not configured in this build."})");
  EXPECT_EQ(call("accounts.microsoft_availability").json,
            R"({"available":false,"detail":"Microsoft sign-in is currently available on desktop"})");
  Answer microsoft = call("accounts.microsoft_sign_in", R"({"id":null,"loginHint":"ann@contoso.example"})");
  EXPECT_FALSE(microsoft.ok);
  EXPECT_EQ(microsoft.tree()["message"], "Not supported: Microsoft desktop sign-in required");
}

TEST_F(SignInCommandsTest, OneGoogleSignInAtATime) {
  // This takes the lock the command itself uses, through the same core services, and so plays the
  // part of a sign-in still waiting for the browser.
  auto held = quillpost_core::google_accounts::gmail_services(core().services())
                  ->sign_in_lock(core().services())
                  ->try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(call("accounts.google_sign_in", R"({"displayName":"Ann","colour":"#0078d4","syncWindow":"All"})")
                .tree()["message"],
            "Google sign-in is already open. Complete it in your browser.");
  // The lock is released by hand because held stays in scope until the test ends. The same call
  // then gets as far as the missing registration, so it was the lock alone that stopped it before.
  held->unlock();
  EXPECT_EQ(call("accounts.google_sign_in", R"({"displayName":"Ann","colour":"#0078d4","syncWindow":"All"})")
                .tree()["code"],
            "Unsupported");
}

TEST_F(SignInCommandsTest, DeletionAuthorizationNeedsAGmailAccount) {
  // An id that is well formed but has no account decodes and ends in NotFound, while a payload
  // without an id is just refused.
  Answer missing = call("accounts.google_authorize_deletion", R"({"id":"999"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.tree()["code"], "NotFound");
  Answer none = call("accounts.google_authorize_deletion", "{}");
  EXPECT_FALSE(none.ok);
}

}  // namespace
}  // namespace quillpost_ipc::testing
