// Reading an account's credentials: which stored states connect, which ask the user to sign in again, and
// what each leaves behind; the credential lock registry; the local copy of a Google sign-in.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core_fixture.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/accounts/shared_credentials.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/sign_in/google_oauth/local_grant.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/settings_store.hpp"

namespace {

using namespace quillpost_core;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;
using quillpost_core::testing::imap_settings;
namespace qs = quillpost_store;

// Reads account credentials back through the core after their stored state has been altered, and
// checks the error as well as whether the keychain was asked at all. The fixture opens a core
// before each test and can add an account with a good password, which a test then spoils through
// SQL or the keychain. The keychain's operation counter, sampled just before a read, shows how far
// that read got. Further tests cover the lock registry and the Google grant functions, which work
// on the same keychain.
class CredentialAccess : public quillpost_core::testing::CoreFixture {
 public:
  using CoreFixture::exec_sql;
  using CoreFixture::keychain;
  // Public, like the two names above, because the arranging lambdas reach them through a
  // CredentialAccess reference. A test class derived from the fixture may not use protected
  // members that way.
  std::string entry(LocalId id) { return accounts::account_credential_key(core().store(), id); }

 protected:
  void SetUp() override { open_or_fail(); }

  LocalId add_with_password() {
    auto added = run(accounts::save_new_account(core().services(), imap_settings("ann@example.test"),
                                                Credentials::password("ann", "pa55")));
    // ASSERT cannot be used in a function that returns a value, so a failed save is recorded here
    // and id 0 is returned.
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().message);
    return added ? added->id : LocalId::from_row(0);
  }
  std::int64_t detail_rows() {
    return query_int("SELECT count(*) FROM settings WHERE key='internal.configuration.credential_detail'");
  }
};

// Each row adds its own account and, apart from the keychain failure, spoils only what belongs to
// that id, so earlier rows do not disturb later ones.
TEST_F(CredentialAccess, StoredStatesThatCannotConnect) {
  struct Case {
    const char* name;
    // Arranges the account's stored state after a good password was stored.
    std::function<void(CredentialAccess&, LocalId)> arrange;
    CoreError expected;
    // Whether the load is expected to get as far as the keychain, or to be refused on the database
    // state alone.
    bool reads_keychain;
  };
  const CoreError sign_in = core_error("Auth", "Sign in required", false);
  const std::vector<Case> cases = {
      {"no reference",
       [](CredentialAccess& t, LocalId id) {
         t.exec_sql("UPDATE accounts SET credential_ref=NULL WHERE id=" + std::to_string(id.value()));
       },
       sign_in, false},
      {"reference into another data directory",
       [](CredentialAccess& t, LocalId id) {
         // The id in the reference is right and only the profile part differs, so a matching id is
         // not enough. The refusal has to come before any keychain call.
         t.exec_sql("UPDATE accounts SET credential_ref='quillpost/profile-" + std::string(64, 'a') + "/" +
                    std::to_string(id.value()) + "/credentials-v1' WHERE id=" + std::to_string(id.value()));
       },
       sign_in, false},
      {"entry missing",
       [](CredentialAccess& t, LocalId id) {
         // The reference stays in the accounts table, so the keychain is asked and has nothing. A
         // failed ASSERT in these lambdas leaves only the lambda, not the test.
         ASSERT_TRUE(t.keychain->remove_secret(t.entry(id)).has_value());
       },
       sign_in, true},
      {"record of another version",
       [](CredentialAccess& t, LocalId id) {
         // User name and password are filled in, which leaves the version as the only reason to
         // refuse.
         ASSERT_TRUE(
             t.keychain->store_secret(t.entry(id), R"({"version":2,"username":"ann","password":"x"})"));
       },
       sign_in, true},
      {"record with an empty password",
       [](CredentialAccess& t, LocalId id) {
         ASSERT_TRUE(
             t.keychain->store_secret(t.entry(id), R"({"version":1,"username":"ann","password":""})"));
       },
       sign_in, true},
      {"text that is not a record",
       [](CredentialAccess& t, LocalId id) {
         // Text that cannot be decoded gives a Protocol error with its own message, unlike the two
         // decodable records above, which give the plain sign-in request.
         ASSERT_TRUE(t.keychain->store_secret(t.entry(id), "ann:pa55"));
       },
       protocol_error("Stored credentials could not be decoded; sign in again"), true},
      {"keychain unreachable", [](CredentialAccess& t, LocalId) { t.keychain->fail_next(1); },
       protocol_error(texts::kReadSecretFailed), true},
      {"account being removed",
       [](CredentialAccess& t, LocalId id) {
         // The reference and the keychain entry are still good; the settings row alone makes the
         // account count as not found. For id 3 the key is internal.account_removal.3.
         t.exec_sql("INSERT INTO settings(key,value_json) VALUES('internal.account_removal." +
                    std::to_string(id.value()) + "','true')");
       },
       core_error("NotFound", "Item not found", false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalId id = add_with_password();
    c.arrange(*this, id);
    // Sampled after arranging, because several arrangements use the keychain themselves and would
    // be counted as reads.
    const auto before = keychain->operation_count();
    auto loaded = run(accounts::load_account_credentials(core().services(), id));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), c.expected);
    // Only an increase is checked, not how many calls were made. The unreachable keychain row
    // relies on a failed call being counted too.
    EXPECT_EQ(keychain->operation_count() > before, c.reads_keychain);
    // Nothing about shared credentials is written where no shared keychain exists.
    EXPECT_EQ(detail_rows(), 0);
  }
}

TEST_F(CredentialAccess, AGoodRecordConnectsAndAccountsWithoutPasswordsReadNone) {
  const LocalId id = add_with_password();
  auto loaded = run(accounts::load_account_credentials(core().services(), id));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(*loaded, Credentials::password("ann", "pa55"));
  // Without a shared keychain nothing is recorded about the read.
  EXPECT_TRUE(core().services().credential_attempts->digests.empty());

  auto graph = imap_settings("graph@example.test");
  graph.kind = AccountKind::MicrosoftGraph;
  graph.endpoints.clear();
  // Added straight through the store instead of save_new_account, so no password is saved for it.
  auto graph_account = qs::add_account(core().store(), graph, std::nullopt);
  ASSERT_TRUE(graph_account.has_value()) << graph_account.error().debug_string();
  for (const LocalId none : {core().local_folders(), graph_account->id}) {
    const auto before = keychain->operation_count();
    auto read = run(accounts::load_account_credentials(core().services(), none));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // Success with empty credentials, whereas the password account without a reference in the test
    // above is told to sign in.
    EXPECT_TRUE(read->is_none());
    EXPECT_EQ(keychain->operation_count(), before);
  }
  EXPECT_EQ(detail_rows(), 0);
}

TEST_F(CredentialAccess, TheRegistryKeepsOnlyLocksInUse) {
  auto& registry = *core().services().credential_locks;
  auto first = accounts::credential_lock(core().services(), LocalId::from_row(7));
  auto again = accounts::credential_lock(core().services(), LocalId::from_row(7));
  // While a handle is held, asking again for the same id must give the same lock, or two users of
  // one account would not exclude each other.
  EXPECT_EQ(first, again);
  first.reset();
  // Both handles have to go before the lock for 7 counts as unused.
  again.reset();
  auto other = accounts::credential_lock(core().services(), LocalId::from_row(8));
  std::lock_guard lock(registry.mutex);
  // Only 8 is left, because its handle is still held. ASSERT stops the test before begin() is
  // dereferenced on an empty map.
  ASSERT_EQ(registry.locks.size(), 1U);
  EXPECT_EQ(registry.locks.begin()->first, 8U);
}

TEST_F(CredentialAccess, LocalGoogleGrantSteps) {
  const CoreError storage =
      core_error("CredentialStorage", "Could not access the local Google sign-in in the OS keychain.", false);
  ASSERT_TRUE(google_oauth::store_local_google_grant(*keychain, "grant", "one").has_value());
  // Storing under an existing name replaces the grant without an error.
  ASSERT_TRUE(google_oauth::store_local_google_grant(*keychain, "grant", "two").has_value());
  EXPECT_EQ(keychain->entries().at("grant"), "two");
  keychain->fail_next(1);
  auto refused = google_oauth::store_local_google_grant(*keychain, "grant", "three");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), storage);

  // Three rounds: an injected failure that leaves the grant in place, a real removal, and a
  // removal with nothing left, which must also succeed.
  for (const bool fails : {true, false, false}) {
    if (fails) keychain->fail_next(1);
    auto removed = google_oauth::remove_local_google_grant(*keychain, "grant");
    EXPECT_EQ(removed.has_value(), !fails);
    if (fails) {
      EXPECT_EQ(removed.error(), storage);
    }
  }
  // The last round removed a grant that no longer existed.
  EXPECT_FALSE(keychain->entries().contains("grant"));
}

}  // namespace
