// Passwords shared between devices through a shared keychain (a stand-in here): the shared entry of an
// account, publishing and taking over passwords, the credential detail, and the credential retry that
// reconnects accounts whose password arrived.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core_fixture.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/accounts/removed_accounts.hpp"
#include "quillpost_core/object/accounts/shared_credentials.hpp"
#include "quillpost_core/object/configuration_workers.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/settings_store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "shared_keychain_stand_in.hpp"

namespace {

using namespace quillpost_core;
using namespace std::chrono_literals;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::AccountStatus;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;
using quillpost_core::testing::imap_settings;
using quillpost_core::testing::SharedKeychainStandIn;
namespace qs = quillpost_store;
namespace qc = quillpost_store::configuration;
namespace shared = quillpost_core::accounts::shared;

// Joins the parts without escaping, so names and passwords passed in must hold no quote or
// backslash. Field order and spacing matter as well, because tests compare the bytes found in the
// keychains with this text exactly.
std::string record(const std::string& user, const std::string& password) {
  return R"({"version":1,"username":")" + user + R"(","password":")" + password + R"("})";
}

// The entry name must stay equal when only local presentation changes, or a renamed account would
// lose sight of its shared password. It must differ when the account points at another server,
// address or kind, so that a password is not offered to a different sign-in.
TEST(SharedIdentity, TheEntryNameFollowsTheServerIdentityOnly) {
  const std::string id = "0b3f6d2e-1c4a-4e8b-9f7d-2a6c5e4b3d21";
  const AccountSettings base = imap_settings("ann@example.test");
  const auto base_key = shared::shared_password_key(id, base).value();
  EXPECT_TRUE(base_key.starts_with("quillpost/account-" + id + "/")) << base_key;
  EXPECT_TRUE(base_key.ends_with("/password-v1")) << base_key;
  // 18 characters of prefix, 36 of account id, one slash, 64 that depend on the settings and 12
  // for "/password-v1" make 131.
  EXPECT_EQ(base_key.size(), std::string("quillpost/account-").size() + 36 + 1 + 64 + 12);

  // One edit to the settings, with same_entry telling whether the key must survive it.
  struct Change {
    const char* name;
    std::function<void(AccountSettings&)> apply;
    bool same_entry;
  };
  const std::vector<Change> changes = {
      {"display name", [](AccountSettings& s) { s.display_name = "Other"; }, true},
      {"colour", [](AccountSettings& s) { s.colour = "#445566"; }, true},
      {"sync window",
       [](AccountSettings& s) { s.sync_window = quillpost_contracts::model::SyncWindow::last_days(7); },
       true},
      {"e-mail address", [](AccountSettings& s) { s.email = "ann@example.org"; }, false},
      {"kind", [](AccountSettings& s) { s.kind = AccountKind::Pop3; }, false},
      {"endpoint value", [](AccountSettings& s) { s.endpoints["imap_url"] = "imaps://other.test:993"; },
       false},
      {"endpoint key", [](AccountSettings& s) { s.endpoints["imap_port"] = "993"; }, false},
      // The allowance is an endpoint like the others: it travels with the account's record.
      {"unencrypted allowance", [](AccountSettings& s) { s.endpoints["allow_unencrypted"] = "true"; }, false},
  };
  // Each edit starts from a fresh copy of the base settings, so a key that differs can be blamed
  // on that one edit.
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    AccountSettings changed = base;
    change.apply(changed);
    EXPECT_EQ(shared::shared_password_key(id, changed).value() == base_key, change.same_entry);
  }
  // An account without endpoints still contributes an empty object rather than dropping the third
  // element. Both texts are compared character by character, so the order of kind, address and
  // endpoints and the absence of spaces are part of the rule: a change to either gives a different
  // text for the same account.
  AccountSettings bare = base;
  bare.endpoints.clear();
  EXPECT_EQ(shared::shared_identity_text(bare), R"(["Imap","ann@example.test",{}])");
  EXPECT_EQ(shared::shared_identity_text(base),
            R"(["Imap","ann@example.test",{"imap_url":"imaps://imap.example.test:993",)"
            R"("smtp_url":"smtps://smtp.example.test:465"}])");
}

// Covers both sides of the size limit and the contents a record must have. The two refusals carry
// different messages, so the cases also show which check answers first.
TEST(SharedIdentity, SignInsReadFromTheSharedKeychainAreChecked) {
  const std::string head = R"({"version":1,"username":"ann","password":")";
  const std::string tail = R"("})";
  // The limit applies to the whole record, not to the password. The head takes 42 bytes and the
  // tail 2, which leaves 65492 letters of password to reach 65536.
  const std::string exact =
      head + std::string(shared::kMaxSharedSignInBytes - head.size() - tail.size(), 'p') + tail;
  // Pins the limit as a number; the cases below use 65537 literally and would no longer sit on the
  // boundary if the constant moved.
  ASSERT_EQ(exact.size(), 65536U);
  const CoreError too_large = protocol_error("Shared sign-in is too large; sign in again");
  const CoreError unreadable = protocol_error("Shared sign-in could not be read; sign in again");
  // An empty refusal means that the bytes must be accepted.
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<CoreError> refusal;
  };
  // The 65537 x characters are no record at all, yet the size error is expected: length is judged
  // before the content is parsed. The third case adds a single p to the longest accepted record,
  // so size is the one thing wrong with it. The array form passes because it gives version, user
  // name and password by position instead of by name.
  const std::vector<Case> cases = {
      {"exactly the limit", exact, std::nullopt},
      {"one byte over, not even a record", std::string(65537, 'x'), too_large},
      {"one byte over the limit", head + "p" + exact.substr(head.size()), too_large},
      {"empty password", record("ann", ""), unreadable},
      {"empty user name", record("", "pa55"), unreadable},
      {"another version", R"({"version":2,"username":"ann","password":"pa55"})", unreadable},
      {"not a record", "ann:pa55", unreadable},
      {"array form", R"([1,"ann","pa55"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = shared::check_shared_sign_in(c.bytes);
    EXPECT_EQ(checked.has_value(), !c.refusal);
    // EXPECT_EQ does not stop the test, so the second condition keeps error() from being called on
    // a result that was wrongly accepted.
    if (c.refusal && !checked) {
      EXPECT_EQ(checked.error(), *c.refusal);
    }
  }
}

class SharedCredentials : public quillpost_core::testing::CoreFixture {
 protected:
  void SetUp() override { open_with(true); }

  void open_with(bool available, std::shared_ptr<quillpost_platform::Clock> clock = nullptr) {
    // The previous core has to go before another one opens on the same directory.
    core_.reset();
    standin =
        std::make_shared<SharedKeychainStandIn>(std::make_shared<SharedKeychainStandIn::Shared>(), available);
    CoreOptions options;
    options.scheduler = scheduler;
    options.clock = std::move(clock);
    auto opened = runtime.block_on(Core::open(&runtime, dir.path(), standin, providers, std::move(options)));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    core_ = std::move(*opened);
    // The tests start with the exchange on; those about the switched-off state turn it off
    // themselves.
    ASSERT_TRUE(qc::set_configuration_exchange(core().store(), true, shared_folder.path().string()));
  }

  const CoreServices& services() { return core().services(); }
  std::string local_key(LocalId id) { return accounts::account_credential_key(core().store(), id); }
  // Rebuilds the key from the account's uuid and the standard test settings for its address. It
  // therefore fits accounts made by arrived or with_password, not ones whose kind or endpoints
  // were changed. The account must still be listed as a configuration account, so a test that
  // marks one as deleted has to fetch the key beforehand.
  std::string shared_key(LocalId id) {
    auto identity = qc::list_configuration_accounts(core().store(), id.value()).value();
    EXPECT_TRUE(identity.has_value());
    return shared::shared_password_key(identity->uuid, imap_settings(email_of(id))).value();
  }
  std::string email_of(LocalId id) {
    auto reader = qs::reader_connection(core().store());
    auto text = qs::testing::raw_sql(reader->db())
                    .query_value<std::string>("SELECT email FROM accounts WHERE id=?1", id.value());
    return text.value();
  }
  // Reads 1 while a locally saved password still has to reach the shared keychain and 0 once
  // nothing is left to publish.
  std::int64_t pending(LocalId id) {
    return query_int("SELECT credential_sync_pending FROM configuration_accounts WHERE account_id=" +
                     std::to_string(id.value()));
  }
  // An account that arrived from another device: settings without a local password.
  LocalId arrived(const std::string& email, bool signed_out = true) {
    auto added = qs::add_account(core().store(), imap_settings(email), std::nullopt);
    EXPECT_TRUE(added.has_value());
    // Tests that need just an existing account pass false and keep the status that adding gave it.
    if (signed_out) {
      EXPECT_TRUE(qs::set_account_status(core().store(), added->id, AccountStatus::auth_required()));
    }
    return added->id;
  }
  // Goes through the real saving path, which stores the password locally and leaves it pending for
  // publication. The user name is "ann" whatever the address is, so expected records must use that
  // name too.
  LocalId with_password(const std::string& email, const std::string& password) {
    auto added = run(
        accounts::save_new_account(services(), imap_settings(email), Credentials::password("ann", password)));
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().message);
    return added->id;
  }
  std::optional<std::string> detail() { return qc::read_credential_detail(core().store()).value(); }
  // The scheduler also records plain sync requests, so these are filtered out. The list grows
  // until the test clears the scheduler, which means a count covers everything since the last
  // clear.
  std::vector<scheduler::RecordingSyncScheduler::Request> reconnects() {
    std::vector<scheduler::RecordingSyncScheduler::Request> out;
    for (const auto& request : scheduler->requests()) {
      if (request.reconnect) out.push_back(request);
    }
    return out;
  }
  // Runs a single retry pass to its end, without the worker's waiting time between passes.
  void cycle() { run(configuration::credential_retry_cycle(core())); }

  quillpost_core::testing::TempDir shared_folder;
  // The same object the core was opened with, so entries added or failures set here take effect on
  // the core's next keychain access.
  std::shared_ptr<SharedKeychainStandIn> standin;
};

// Saving alone does not publish. The pending mark is still 1 after the account is saved; the first
// credential read returns the local password, writes it to the shared keychain and then clears the
// mark.
TEST_F(SharedCredentials, ALocalPasswordIsPublishedOnceAndNeverReachesTheConfiguration) {
  // An unusual text, so that the searches through the stored JSON at the end cannot hit some other
  // value by chance.
  const LocalId id = with_password("ann@example.test", "Pa55-w0rd");
  EXPECT_EQ(pending(id), 1);
  auto loaded = run(accounts::load_account_credentials(services(), id));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(*loaded, Credentials::password("ann", "Pa55-w0rd"));
  const auto published = standin->shared_entries();
  ASSERT_EQ(published.size(), 1U);
  EXPECT_EQ(published.begin()->first, shared_key(id));
  EXPECT_EQ(published.begin()->second, record("ann", "Pa55-w0rd"));
  EXPECT_EQ(pending(id), 0);
  EXPECT_EQ(detail(), std::nullopt);
  // The read remembers which password the account connected with.
  const auto digest = quillpost_contracts::identity::fingerprint_of(record("ann", "Pa55-w0rd")).bytes;
  // The digest is taken over the whole record, user name included, so it must be built from the
  // same bytes as the stored entry.
  EXPECT_TRUE(shared::credential_attempt_matches(services(), id, digest).value());
  // The password lives in the keychains only.
  EXPECT_EQ(query_int("SELECT count(*) FROM configuration_records WHERE instr(value_json,'Pa55-w0rd')>0"), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM settings WHERE instr(value_json,'Pa55-w0rd')>0"), 0);
}

// Follows one account through three reads: nothing shared yet, a shared password available, and
// the local copy lost again.
TEST_F(SharedCredentials, AnArrivedAccountTakesItsPasswordOverOrAsksForASignIn) {
  const LocalId waiting = arrived("bob@example.test");
  auto refused = run(accounts::load_account_credentials(services(), waiting));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), core_error("Auth", "Sign in required", false));

  // With an entry in place the same call succeeds. It returns the shared password, copies the
  // record into the local keychain and makes the account row refer to that local key. Nothing
  // remains pending, since the password came from the shared side.
  standin->put_shared(shared_key(waiting), record("bob", "s3cret"));
  auto loaded = run(accounts::load_account_credentials(services(), waiting));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(*loaded, Credentials::password("bob", "s3cret"));
  EXPECT_EQ(standin->local_entries().at(local_key(waiting)), record("bob", "s3cret"));
  EXPECT_EQ(query_int("SELECT count(*) FROM accounts WHERE credential_ref='" + local_key(waiting) + "'"), 1);
  EXPECT_EQ(pending(waiting), 0);

  // Once the local entry is gone the account has to sign in again and its last read is forgotten.
  ASSERT_TRUE(standin->remove_secret(local_key(waiting)));
  // Without this failure the read would find the shared entry from above and take it over again.
  // The answer is still the plain sign-in error, not one about the keychain.
  standin->fail_shared(shared_key(waiting));
  auto missing = run(accounts::load_account_credentials(services(), waiting));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), core_error("Auth", "Sign in required", false));
  EXPECT_TRUE(services().credential_attempts->digests.empty());
}

// A failing shared keychain must not stop an account that has its own password. The read succeeds
// from the local entry, the trouble is reported through the credential detail, and the mark stays
// at 1 so the password is still due for publication.
TEST_F(SharedCredentials, AnUnreadableSharedKeychainKeepsTheLocalSignIn) {
  const LocalId id = with_password("ann@example.test", "pa55");
  standin->fail_shared(shared_key(id));
  auto loaded = run(accounts::load_account_credentials(services(), id));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(*loaded, Credentials::password("ann", "pa55"));
  EXPECT_EQ(detail(), std::string(configuration::kKeychainUnavailableDetail));
  EXPECT_EQ(pending(id), 1);
}

// A reconnection is tied to a password the account has not connected with yet. Here "first" gives
// one request, the credential read then remembers it, two more cycles give none, and "second"
// gives one again. Without that memory every cycle would reconnect the account.
TEST_F(SharedCredentials, TheRetryReconnectsOncePerNewPassword) {
  const LocalId id = arrived("bob@example.test");
  cycle();
  // With no shared entry there is nothing to connect with, so the cycle leaves a waiting text
  // instead of a request.
  EXPECT_TRUE(reconnects().empty());
  EXPECT_EQ(detail(), std::string(configuration::kSignInWaitingDetail));

  standin->put_shared(shared_key(id), record("bob", "first"));
  cycle();
  EXPECT_EQ(standin->local_entries().at(local_key(id)), record("bob", "first"));
  ASSERT_EQ(reconnects().size(), 1U);
  EXPECT_EQ(reconnects()[0].account, id.value());
  EXPECT_EQ(detail(), std::nullopt);
  // The reconnection reads the password; later cycles offer it nothing new.
  ASSERT_TRUE(run(accounts::load_account_credentials(services(), id)).has_value());
  // Drops the request for "first", so the counts below show what later cycles add.
  scheduler->clear();
  cycle();
  cycle();
  EXPECT_TRUE(reconnects().empty());

  standin->put_shared(shared_key(id), record("bob", "second"));
  cycle();
  // The changed entry also replaces the local copy, which until now held "first".
  EXPECT_EQ(reconnects().size(), 1U);
  EXPECT_EQ(standin->local_entries().at(local_key(id)), record("bob", "second"));
}

// The scheduler's state decides about the reconnection, not about the password. An idle account
// still gets its new local entry but keeps its connection; under "auth_required" the next new
// password leads to a request.
TEST_F(SharedCredentials, OnlyAnAccountTheSchedulerDoesNotHoldAsConnectedIsReconnected) {
  const LocalId id = arrived("bob@example.test");
  scheduler->publish_state(id, "idle");
  standin->put_shared(shared_key(id), record("bob", "first"));
  cycle();
  EXPECT_EQ(standin->local_entries().at(local_key(id)), record("bob", "first"));
  EXPECT_TRUE(reconnects().empty());

  scheduler->publish_state(id, "auth_required");
  standin->put_shared(shared_key(id), record("bob", "second"));
  cycle();
  ASSERT_EQ(reconnects().size(), 1U);
  EXPECT_EQ(reconnects()[0].account, id.value());
}

// The failing account comes first, so a cycle that stopped at the first error would leave the
// second without its password. The success of one account does not hide the trouble of the other:
// the detail still names the keychain.
TEST_F(SharedCredentials, OneAccountsKeychainFailureLeavesTheOthersAndShowsTheKeychainText) {
  const LocalId locked = arrived("ann@example.test");
  const LocalId open = arrived("bob@example.test");
  standin->fail_shared(shared_key(locked));
  standin->put_shared(shared_key(open), record("bob", "pa55"));
  cycle();
  EXPECT_FALSE(standin->local_entries().contains(local_key(locked)));
  EXPECT_EQ(standin->local_entries().at(local_key(open)), record("bob", "pa55"));
  ASSERT_EQ(reconnects().size(), 1U);
  EXPECT_EQ(reconnects()[0].account, open.value());
  EXPECT_EQ(detail(), std::string(configuration::kKeychainUnavailableDetail));
}

// The setting can change while a cycle waits for the keychain, so the state seen at its start is
// not enough. The shared entry exists and can be read, yet it must be neither stored locally nor
// used to reconnect.
TEST_F(SharedCredentials, SwitchingTheExchangeOffMidCycleWritesNoSharedPassword) {
  const LocalId id = arrived("bob@example.test");
  standin->put_shared(shared_key(id), record("bob", "pa55"));
  const qs::Store store = core().store();
  // The hook switches the exchange off from inside the running cycle, just ahead of the shared
  // read. It holds its own copy of the store handle because it outlives this statement.
  standin->before_shared_read = [store](const std::string&) {
    ASSERT_TRUE(qc::set_configuration_exchange(store, false, std::nullopt).has_value());
  };
  cycle();
  EXPECT_FALSE(standin->local_entries().contains(local_key(id)));
  EXPECT_TRUE(reconnects().empty());
}

// When the shared keychain is unavailable the cycle must do nothing, even with one account waiting
// for a password and another waiting to publish one.
TEST_F(SharedCredentials, WithoutASharedKeychainACycleTouchesNothing) {
  open_with(false);
  arrived("bob@example.test");
  with_password("ann@example.test", "pa55");
  // Taken after the accounts are set up, because saving a password uses the local keychain itself.
  const auto local_before = standin->local_operations();
  cycle();
  EXPECT_EQ(standin->local_operations(), local_before);
  EXPECT_EQ(standin->shared_operations(), 0U);
  // Counting rows tells a missing setting from one that holds null, so even clearing the detail
  // would be noticed here.
  EXPECT_EQ(query_int("SELECT count(*) FROM settings WHERE key='internal.configuration.credential_detail'"),
            0);
  EXPECT_TRUE(reconnects().empty());
}

// The first half has a signed-out Gmail account alone, and the cycle must not touch the shared
// keychain for it. The second half adds an account of another kind, which is looked up, finds
// nothing and therefore produces the waiting text.
TEST_F(SharedCredentials, GmailAccountsAreNotLookedAtButOtherSignedOutAccountsWait) {
  auto gmail = imap_settings("gmail@example.test");
  gmail.kind = AccountKind::Gmail;
  gmail.endpoints.clear();
  auto added = qs::add_account(core().store(), gmail, std::nullopt);
  ASSERT_TRUE(added.has_value()) << added.error().debug_string();
  ASSERT_TRUE(qs::set_account_status(core().store(), added->id, AccountStatus::auth_required()));
  cycle();
  EXPECT_EQ(standin->shared_operations(), 0U);
  EXPECT_TRUE(reconnects().empty());
  // Nobody took part and nobody waits: no text.
  EXPECT_EQ(query_int("SELECT count(*) FROM settings WHERE key='internal.configuration.credential_detail'"),
            0);

  // A Microsoft Graph account that arrived signed out is offered a shared sign-in like any other.
  auto graph = imap_settings("graph@example.test");
  graph.kind = AccountKind::MicrosoftGraph;
  graph.endpoints.clear();
  added = qs::add_account(core().store(), graph, std::nullopt);
  ASSERT_TRUE(added.has_value()) << added.error().debug_string();
  ASSERT_TRUE(qs::set_account_status(core().store(), added->id, AccountStatus::auth_required()));
  cycle();
  // The lookup takes place but brings no password, hence no reconnection.
  EXPECT_GT(standin->shared_operations(), 0U);
  EXPECT_TRUE(reconnects().empty());
  // Spelled out in full instead of through the constant, so a change of wording shows up here.
  EXPECT_EQ(
      detail(),
      "Account settings have arrived, but a saved sign-in is not yet available from iCloud Keychain. Keep "
      "your devices unlocked and enable Passwords & Keychain in iCloud settings. Quillpost checks again "
      "automatically.");
}

// Checks the clean-up of shared sign-ins in three rounds: a current run with one failing entry, a
// run with a stale generation, and a run with the exchange off. The later rounds must add nothing
// to the removals of the first.
TEST_F(SharedCredentials, SignInsOfAccountsDeletedElsewhereAreRemoved) {
  const LocalId gone = arrived("gone@example.test", false);
  const LocalId kept = arrived("kept@example.test", false);
  const LocalId also_gone = arrived("also@example.test", false);
  // Fetched now because the deletion records below take the accounts off the configuration list,
  // and shared_key needs them on it.
  const std::string gone_key = shared_key(gone);
  const std::string also_key = shared_key(also_gone);
  auto uuid = [this](LocalId id) {
    return qc::list_configuration_accounts(core().store(), id.value()).value()->uuid;
  };
  const std::string device = qc::load_configuration_meta(core().store()).value().device;
  // The list is complete before the first record is inserted, so both uuid lookups still find
  // their accounts. The third uuid belongs to no account here.
  for (const auto& removed :
       {uuid(gone), uuid(also_gone), std::string("7d5e0c4a-2b1f-4c3d-8e9a-6f5b4a3c2d10")}) {
    exec_sql("INSERT INTO configuration_records(key,counter,device,value_json) VALUES('deleted/" + removed +
             "',900,'" + device + "','true')");
  }
  // An account deleted elsewhere is no longer a shared identity here.
  EXPECT_FALSE(qc::list_configuration_accounts(core().store(), gone.value()).value().has_value());
  EXPECT_TRUE(qc::list_configuration_accounts(core().store(), kept.value()).value().has_value());
  // Read after the deletion records are in place, so the first run below works with the current
  // value.
  const auto generation = qc::load_configuration_meta(core().store()).value().generation;

  // Makes one of the two removals fail; the other must be asked for all the same.
  standin->fail_shared(gone_key);
  ASSERT_TRUE(
      shared::remove_deleted_shared_sign_ins(core().store(), *standin, generation, false, false, false));
  // Both deleted accounts are asked for, although one of them fails; the record without an account is
  // skipped.
  std::vector<std::string> expected = {gone_key, also_key};
  auto removals = standin->shared_removals();
  // The order of the removals is not part of the rule, so both lists are sorted before they are
  // compared.
  std::sort(removals.begin(), removals.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removals, expected);
  EXPECT_EQ(detail(), std::string(configuration::kKeychainUnavailableDetail));

  // A stale generation ends the step before it writes anything.
  ASSERT_TRUE(configuration::clear_credential_detail(core().store()));
  ASSERT_TRUE(
      shared::remove_deleted_shared_sign_ins(core().store(), *standin, generation - 1, false, false, true));
  // The detail was cleared just before, so a text here would mean that the stale run had written
  // one.
  EXPECT_EQ(detail(), std::nullopt);
  EXPECT_EQ(standin->shared_removals().size(), 2U);

  // With the exchange off nothing at all is asked or written.
  ASSERT_TRUE(qc::set_configuration_exchange(core().store(), false, std::nullopt));
  // Removes the row entirely, so that any write by the next run, even of null, would make the
  // count differ from 0.
  exec_sql("DELETE FROM settings WHERE key='internal.configuration.credential_detail'");
  ASSERT_TRUE(
      shared::remove_deleted_shared_sign_ins(core().store(), *standin, generation + 1, true, true, true));
  EXPECT_EQ(standin->shared_removals().size(), 2U);
  EXPECT_EQ(query_int("SELECT count(*) FROM settings WHERE key='internal.configuration.credential_detail'"),
            0);
}

// Drives the endless worker with a manual clock. The number of sleepers is the signal that a pass
// is over: one is the clean-up, the second is the worker resting between two cycles.
TEST_F(SharedCredentials, TheRetryWorkerLooksAgainEachPeriod) {
  auto clock = std::make_shared<quillpost_platform::ManualClock>();
  open_with(true, clock);
  // The removal clean-up sleeps on the same clock.
  clock->wait_for_sleepers(1);
  const LocalId id = arrived("bob@example.test");
  quillpost_platform::CancellationToken stop;
  runtime.spawn(configuration::credential_retry_loop(core(), 10s, stop));
  // Reaching two sleepers means the first cycle has ended, so the worker looks once at the start
  // instead of waiting a full period first.
  clock->wait_for_sleepers(2);
  EXPECT_EQ(detail(), std::string(configuration::kSignInWaitingDetail));

  standin->put_shared(shared_key(id), record("bob", "pa55"));
  // Nine of the ten seconds pass, so the new password must still be unnoticed; the tenth second
  // below wakes the worker.
  clock->advance(9s);
  EXPECT_TRUE(reconnects().empty());
  clock->advance(1s);
  clock->wait_for_sleepers(2);
  ASSERT_EQ(reconnects().size(), 1U);
  EXPECT_EQ(reconnects()[0].account, id.value());
  EXPECT_EQ(detail(), std::nullopt);

  // The worker uses the core, so the test waits until just the clean-up is left sleeping before
  // the fixture is torn down.
  stop.cancel();
  while (clock->sleeper_count() > 1) std::this_thread::yield();
}

// The read in front puts one digest into the memory, as the size check confirms; otherwise an
// empty memory after the purge would prove nothing. The purge must take the local keychain entry
// along too.
TEST_F(SharedCredentials, TheFinalPurgeForgetsTheAccountsLastRead) {
  const LocalId id = with_password("ann@example.test", "pa55");
  ASSERT_TRUE(run(accounts::load_account_credentials(services(), id)).has_value());
  ASSERT_EQ(services().credential_attempts->digests.size(), 1U);
  auto purged = run(accounts::purge_removed_account(services(), id));
  ASSERT_TRUE(purged.has_value()) << purged.error().message;
  EXPECT_TRUE(services().credential_attempts->digests.empty());
  EXPECT_FALSE(standin->local_entries().contains(local_key(id)));
}

// Checks the stored form as well as the value read back. The quotes in the text show that it is
// escaped as JSON, and clearing writes null into the row instead of deleting it.
TEST_F(SharedCredentials, TheCredentialDetailIsAJsonStringOrNull) {
  ASSERT_TRUE(configuration::set_credential_detail(core().store(), std::string("say \"unlock\"")));
  // Reads the raw column past the detail functions, so a mistake shared by writing and reading
  // cannot cancel itself out.
  auto stored = [&]() {
    auto reader = qs::reader_connection(core().store());
    return qs::testing::raw_sql(reader->db())
        .query_value<std::string>("SELECT value_json FROM settings WHERE key=?1", qc::credential_detail_key)
        .value();
  };
  EXPECT_EQ(stored(), R"("say \"unlock\"")");
  EXPECT_EQ(detail(), std::string("say \"unlock\""));
  ASSERT_TRUE(configuration::clear_credential_detail(core().store()));
  EXPECT_EQ(stored(), "null");
  EXPECT_EQ(detail(), std::nullopt);
  exec_sql("UPDATE settings SET value_json='12' WHERE key='internal.configuration.credential_detail'");
  // The number 12 is valid JSON but neither a string nor null, and it must give an error rather
  // than count as no detail.
  EXPECT_FALSE(configuration::read_credential_detail(core().store()).has_value());
}

}  // namespace
