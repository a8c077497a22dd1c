// The built command bodies, driven as the page drives them, against a Core over a temporary store.

#include "bridge_fixture.hpp"

#include <functional>

#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"

namespace quillpost_ipc::testing {
namespace {

using quillpost_core::scheduler::RecordingSyncScheduler;

// Runs the account, settings, sync, storage, mail, folder and discovery commands against a new
// core per test and compares many answers with their exact JSON text. A payload goes through
// call(); its effects are then read back through another command, the recording scheduler, the
// in-memory keychain or SQL on the store. Two forms of failure appear: an error record with code,
// message and retryable, and a plain JSON string when the arguments cannot be read. Several tests
// clear the scheduler or the emitter first, so that what they count comes from the step under
// test.
class CommandsTest : public BridgeFixture {
 protected:
  void SetUp() override { install_core(); }

  // Tests that need another account kind replace the first "Imap" in this text. That hits the
  // kind, because it comes first and the endpoint names are in lower case.
  std::string imap_settings(std::string_view email = "ann@example.org") {
    return R"({"kind":"Imap","email":")" + std::string(email) +
           R"(","display_name":"Ann","colour":"#0078d4","sync_window":{"Days":30},"endpoints":{"imap_url":"imaps://imap.example.org:993","smtp_url":"smtps://smtp.example.org:465"}})";
  }
  std::string password() { return R"({"Password":{"username":"ann","password":"secret"}})"; }
};

// A new store already holds the Local Folders account, so account counts in the other tests start
// at 1 and not at 0.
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

  // Drops earlier events, so the first one waited for below belongs to this change.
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
  // The four patches fail for different reasons: a value outside the choices, an unknown key, a
  // patch that is not an object, and null where a value is needed.
  for (const auto& r : std::vector<Refusal>{{R"({"appearance.theme":"blue"})", "Invalid preference value"},
                                            {R"({"theme":"dark"})", "Unknown or unavailable preference"},
                                            {R"(["dark"])", "Settings must be an object"},
                                            {R"({"mail.view_unread":null})", "Invalid preference value"}}) {
    EXPECT_EQ(call("settings.set", R"({"patch":)" + r.patch + "}").json,
              R"({"code":"Protocol","message":")" + r.message + R"(","retryable":false})")
        << r.patch;
  }
  // The theme is still the one set before the loop, so a refused patch such as "blue" leaves the
  // stored value untouched.
  EXPECT_EQ(call("settings.get").tree()["appearance.theme"], "dark");
}

// A missing accountId and an explicit null both mean every account, and both succeed even when
// there is nothing to synchronise.
TEST_F(CommandsTest, SyncNowRequestsAllOrOneAccount) {
  scheduler->clear();
  EXPECT_EQ(call("sync.now").json, "null");
  EXPECT_EQ(call("sync.now", R"({"accountId":null})").json, "null");
  EXPECT_EQ(call("sync.now", R"({"accountId":"999"})").json,
            R"({"code":"NotFound","message":"Item not found","retryable":false})");
  // 0 has the form of an id but is not positive, so the argument reader rejects it before any
  // lookup. That gives the plain string, unlike 999, which is well formed but unknown and gives an
  // error record.
  EXPECT_EQ(call("sync.now", R"({"accountId":"0"})").json,
            text_answer(
                "invalid args `accountId` for command `\"sync.now\"`: ID must be a positive SQLite row ID"));
  // Only Local Folders exists, and it is never handed to the scheduler.
  EXPECT_TRUE(scheduler->requests().empty());
}

// SetUp passes no status source to install_core, which gives an empty list and not an error.
TEST_F(CommandsTest, SyncStatusIsEmptyWithoutStatuses) { EXPECT_EQ(call("sync.status").json, "[]"); }

TEST_F(CommandsTest, SyncStatusShowsAccountsRemovedOnAnotherDevice) {
  // Two accounts are added so that the exact comparison at the end also proves that the untouched
  // one is not reported.
  Answer kept = call("accounts.add", R"({"settings":)" + imap_settings("kept@example.org") +
                                         R"(,"credentials":)" + password() + "}");
  Answer gone = call("accounts.add", R"({"settings":)" + imap_settings("gone@example.org") +
                                         R"(,"credentials":)" + password() + "}");
  ASSERT_TRUE(kept.ok && gone.ok) << kept.json << gone.json;
  const auto id = gone.tree()["id"].get<std::string>();
  // Another device's removal of the account, as the exchange stores it.
  exec_sql(
      "INSERT INTO configuration_records(key,counter,device,value_json) SELECT 'deleted/'||uuid,"
      "1000,'0b0f5e4e-7c1d-4a9e-8f3b-2d6c1a9e5b70','true' FROM configuration_accounts WHERE account_id=" +
      id);
  // This core has no status source either, so the entry below is produced from the stored removal
  // record alone.
  Answer status = call("sync.status");
  ASSERT_TRUE(status.ok) << status.json;
  EXPECT_EQ(
      status.json,
      R"([{"account_id":")" + id +
          R"(","state":"error","detail":"Removed on another device. Mail synchronization is paused. Local )"
          R"(drafts, unfinished changes or active transfers are protected. Resolve them or confirm )"
          R"(removal on this device.","progress":null}])");
}

// Adding an account has three effects besides the answer: one sync request for the new account, a
// second entry in the account list, and one entry in the keychain.
TEST_F(CommandsTest, AddedAccountIsListedAndSynchronised) {
  scheduler->clear();
  Answer added =
      call("accounts.add", R"({"settings":)" + imap_settings() + R"(,"credentials":)" + password() + "}");
  ASSERT_TRUE(added.ok) << added.json;
  auto account = added.tree();
  EXPECT_EQ(account["email"], "ann@example.org");
  EXPECT_EQ(account["kind"], "Imap");
  ASSERT_EQ(scheduler->requests().size(), 1u);
  // The scheduler holds the account as a number while the answer carries it as a string, hence the
  // conversion.
  EXPECT_EQ(std::to_string(scheduler->requests()[0].account), account["id"].get<std::string>());
  EXPECT_EQ(call("accounts.list").tree().size(), 2u);
  EXPECT_EQ(keychain->entries().size(), 1u);
}

// The account and its credentials are stored before the sync is requested. A scheduler failure is
// therefore reported but not rolled back, and a caller must not take this error to mean that
// nothing was added.
TEST_F(CommandsTest, AFirstSyncThatCannotBeRequestedIsTheAnswerAndTheAccountStaysAdded) {
  scheduler->clear();
  scheduler->fail_next_schedules(1);
  EXPECT_EQ(
      call("accounts.add", R"({"settings":)" + imap_settings() + R"(,"credentials":)" + password() + "}")
          .json,
      R"({"code":"Protocol","message":"Sync scheduler unavailable","retryable":false})");
  auto listed = call("accounts.list").tree();
  ASSERT_EQ(listed.size(), 2u);
  // Either position is accepted, so the test does not depend on how the list is sorted.
  EXPECT_TRUE(listed[0]["email"] == "ann@example.org" || listed[1]["email"] == "ann@example.org");
  EXPECT_EQ(keychain->entries().size(), 1u);
}

// These kinds are refused from the settings alone. The factory's counter staying at 0 proves that
// no provider was built, so no connection can have been tried.
TEST_F(CommandsTest, AddRefusesSignInKindsWithoutConnecting) {
  for (std::string kind : {"Gmail", "MicrosoftGraph", "Local"}) {
    std::string settings = imap_settings();
    settings.replace(settings.find("Imap"), 4, kind);
    EXPECT_EQ(
        call("accounts.add", R"({"settings":)" + settings + R"(,"credentials":"None"})").json,
        R"({"code":"Unsupported","message":"Not supported: Account setup supports JMAP, Exchange EWS, IMAP/SMTP, and standalone CalDAV","retryable":false})")
        << kind;
  }
  EXPECT_EQ(providers->created, 0);
}

TEST_F(CommandsTest, AddWhoseConnectionFailsStoresNothing) {
  // The fake is told to fail its next connect, which is the check made before anything is saved.
  // Afterwards neither the account list nor the keychain may show a trace of the attempt.
  providers->provider->fail_next(
      "connect",
      quillpost_contracts::provider::ProviderError{quillpost_contracts::provider::ProviderError::Auth{
          quillpost_contracts::provider::AuthError::SignInRequired}});
  Answer added =
      call("accounts.add", R"({"settings":)" + imap_settings() + R"(,"credentials":)" + password() + "}");
  EXPECT_FALSE(added.ok);
  EXPECT_EQ(added.tree()["code"], "Auth");
  EXPECT_EQ(call("accounts.list").tree().size(), 1u);
  EXPECT_TRUE(keychain->entries().empty());
}

TEST_F(CommandsTest, AddAndSetupCheckAndApplyTheProfileSelection) {
  exec_sql("INSERT INTO account_profiles(id,name,icon,colour) VALUES(5,'Work','" +
           std::string(quillpost_contracts::model::kProfileIcons[0]) + "','" +
           std::string(quillpost_contracts::model::kProfileColours[0]) + "')");
  // Counts the memberships directly in the store. A failed query gives -1, which cannot be
  // mistaken for an account without a membership.
  auto members = [&](const std::string& account) {
    auto reader = quillpost_store::reader_connection(core().store());
    EXPECT_TRUE(reader.has_value());
    return quillpost_store::testing::raw_sql(reader->db())
        .query_value<std::int64_t>(
            "SELECT count(*) FROM account_profile_members WHERE profile_id=5 AND account_id=" + account)
        .value_or(-1);
  };
  Answer added = call("accounts.add", R"({"settings":)" + imap_settings() + R"(,"credentials":)" +
                                          password() + R"(,"profileSelection":{"profile_ids":["5"]}})");
  ASSERT_TRUE(added.ok) << added.json;
  EXPECT_EQ(members(added.tree()["id"].get<std::string>()), 1) << "the added account is in profile 5";

  Answer set_up =
      call("accounts.setup",
           R"({"settings":)" + imap_settings("bob@example.org") + R"(,"credentials":)" + password() +
               R"(,"attemptId":"attempt-profile-1","profileSelection":{"profile_ids":["5"]}})");
  ASSERT_TRUE(set_up.ok) << set_up.json;
  EXPECT_EQ(members(set_up.tree()["id"].get<std::string>()), 1) << "the set-up account is in profile 5";

  // A bad selection is refused before the kind is looked at or a server is asked; nothing is stored.
  const int created = providers->created;
  std::string gmail = imap_settings("carol@example.org");
  gmail.replace(gmail.find("Imap"), 4, "Gmail");
  // Both the kind and the selection are wrong here. The answer complains about the repeated
  // profile and not about Gmail, which shows the order of the checks.
  EXPECT_EQ(call("accounts.add", R"({"settings":)" + gmail +
                                     R"(,"credentials":"None","profileSelection":{"profile_ids":["5","5"]}})")
                .json,
            R"({"code":"Protocol","message":"Choose different profiles","retryable":false})");
  // The settings are valid this time, but profile 77 does not exist. It is looked up before a
  // provider is built, so the counter below stays unchanged.
  EXPECT_EQ(
      call("accounts.add", R"({"settings":)" + imap_settings("carol@example.org") + R"(,"credentials":)" +
                               password() + R"(,"profileSelection":{"profile_ids":["77"]}})")
          .json,
      R"({"code":"NotFound","message":"Item not found","retryable":false})");
  EXPECT_EQ(providers->created, created);
  // Local Folders, the added account and the set-up account; neither refusal stored a fourth.
  EXPECT_EQ(call("accounts.list").tree().size(), 3u);
}

// The target is either new settings or an existing account id. Neither, both, and an existing
// account together with a profile selection get the same refusal, the last one even when the
// selection is empty.
TEST_F(CommandsTest, SetupNeedsExactlyOneTarget) {
  const std::string refusal =
      R"({"code":"Protocol","message":"Choose new account settings or an existing account","retryable":false})";
  EXPECT_EQ(call("accounts.setup", R"({"credentials":"None","attemptId":"attempt-01"})").json, refusal);
  EXPECT_EQ(call("accounts.setup", R"({"settings":)" + imap_settings() +
                                       R"(,"credentials":"None","attemptId":"attempt-02","accountId":"1"})")
                .json,
            refusal);
  EXPECT_EQ(
      call(
          "accounts.setup",
          R"({"credentials":"None","attemptId":"attempt-03","accountId":"1","profileSelection":{"profile_ids":[]}})")
          .json,
      refusal);
}

// A cancellation may arrive before the setup it belongs to. The attempt id is remembered, so the
// setup that follows with that id is stopped and saves no account.
TEST_F(CommandsTest, SetupCancelledBeforeItBeganSavesNothing) {
  EXPECT_EQ(call("accounts.cancel_setup", R"({"attemptId":"attempt-cancel-1"})").json, "true");
  EXPECT_EQ(
      call("accounts.setup", R"({"settings":)" + imap_settings() + R"(,"credentials":)" + password() +
                                 R"(,"attemptId":"attempt-cancel-1"})")
          .json,
      R"({"code":"Cancelled","message":"Account setup cancelled. No account was saved.","retryable":false})");
  EXPECT_EQ(call("accounts.list").tree().size(), 1u);

  Answer saved = call("accounts.setup", R"({"settings":)" + imap_settings() + R"(,"credentials":)" +
                                            password() + R"(,"attemptId":"attempt-ok-01"})");
  ASSERT_TRUE(saved.ok) << saved.json;
  // Once an attempt has finished there is nothing left to cancel, so the answer is false and the
  // saved account stays.
  EXPECT_EQ(call("accounts.cancel_setup", R"({"attemptId":"attempt-ok-01"})").json, "false");
  // The settings differ from those of the first use, but the attempt id is the same. An id is good
  // for one setup, whatever it carries.
  EXPECT_EQ(call("accounts.setup", R"({"settings":)" + imap_settings("bob@example.org") +
                                       R"(,"credentials":)" + password() + R"(,"attemptId":"attempt-ok-01"})")
                .json,
            R"({"code":"Protocol","message":"Account setup attempt already used","retryable":false})");
}

// Order, credentials and the remaining settings are changed by separate calls, so a patch that
// mixes them is refused whole. A patch whose only value is null counts as empty.
TEST_F(CommandsTest, UpdateRefusesMixedPatches) {
  Answer added =
      call("accounts.add", R"({"settings":)" + imap_settings() + R"(,"credentials":)" + password() + "}");
  ASSERT_TRUE(added.ok) << added.json;
  const std::string id = added.tree()["id"];
  struct Refusal {
    std::string patch;
    std::string message;
  };
  for (const auto& r : std::vector<Refusal>{
           {R"({"display_name":"A","order":2})", "Save account order separately from account settings"},
           {R"({"credentials":"None","colour":"#E1190E"})",
            "Save account settings separately from sign-in credentials"},
           {R"({})", "Provide non-null account settings to update"},
           {R"({"colour":null})", "Provide non-null account settings to update"},
           {R"([])", "Provide account settings to update"}}) {
    EXPECT_EQ(call("accounts.update", R"({"id":")" + id + R"(","patch":)" + r.patch + "}").json,
              R"({"code":"Protocol","message":")" + r.message + R"(","retryable":false})")
        << r.patch;
  }
  // The same display_name that was refused next to an order is accepted on its own, so the mixture
  // was the reason.
  Answer renamed = call("accounts.update", R"({"id":")" + id + R"(","patch":{"display_name":"Work"}})");
  ASSERT_TRUE(renamed.ok) << renamed.json;
  EXPECT_EQ(renamed.tree()["display_name"], "Work");
}

// Local Folders must survive because it is the one account a core has from the start. For an added
// account, removal takes it off the list at once.
TEST_F(CommandsTest, RemovalHidesTheAccountButNeverLocalFolders) {
  EXPECT_EQ(call("accounts.remove", R"({"id":")" + core().local_folders().to_string() + R"("})").json,
            R"({"code":"Protocol","message":"Local Folders cannot be removed","retryable":false})");
  Answer added =
      call("accounts.add", R"({"settings":)" + imap_settings() + R"(,"credentials":)" + password() + "}");
  ASSERT_TRUE(added.ok) << added.json;
  EXPECT_EQ(call("accounts.remove", R"({"id":")" + added.tree()["id"].get<std::string>() + R"("})").json,
            "null");
  EXPECT_EQ(call("accounts.list").tree().size(), 1u);
}

TEST_F(CommandsTest, ReconnectHandsTheAccountToTheSchedulerAndStatisticsCountItsStore) {
  Answer added =
      call("accounts.add", R"({"settings":)" + imap_settings() + R"(,"credentials":)" + password() + "}");
  ASSERT_TRUE(added.ok) << added.json;
  const std::string id = added.tree()["id"].get<std::string>();
  // Adding the account has already requested a sync, which would otherwise be counted with the
  // reconnects.
  scheduler->clear();
  EXPECT_EQ(call("accounts.reconnect", R"({"id":")" + id + R"("})").json, "null");
  EXPECT_EQ(call("accounts.reconnect", R"({"id":")" + id + R"("})").json, "null");
  // Two reconnects give two requests; the command does not merge them.
  ASSERT_EQ(scheduler->requests().size(), 2u);
  EXPECT_EQ(std::to_string(scheduler->requests()[1].account), id);

  // Compared as text, so the order of the fields is fixed too. An account that has never been
  // checked has null as its last check and not 0.
  EXPECT_EQ(
      call("accounts.statistics", R"({"id":")" + id + R"("})").json,
      R"({"messages":0,"unread":0,"cached_messages":0,"known_message_bytes":0,"cached_message_bytes":0,)"
      R"("folders":0,"checkpointed_folders":0,"last_checked_at":null})");

  const std::string not_found = R"({"code":"NotFound","message":"Item not found","retryable":false})";
  EXPECT_EQ(call("accounts.statistics", R"({"id":"999"})").json, not_found);
  EXPECT_EQ(call("accounts.reconnect", R"({"id":"999"})").json, not_found);
  // An id given as a number is refused by the argument reader; nothing is handed over.
  scheduler->clear();
  // Splicing the id in without quotes makes it a JSON number, which is not an accepted form even
  // though its value is right.
  EXPECT_FALSE(call("accounts.reconnect", R"({"id":)" + id + "}").ok);
  // A removed account is not reconnected.
  EXPECT_EQ(call("accounts.remove", R"({"id":")" + id + R"("})").json, "null");
  EXPECT_EQ(call("accounts.reconnect", R"({"id":")" + id + R"("})").json, not_found);
  // The scheduler was cleared before the malformed call, so this covers that call, the removal and
  // the reconnect after it: none of them asked for a sync.
  EXPECT_TRUE(scheduler->requests().empty());
}

TEST_F(CommandsTest, ConfigurationExchangeIsUnsupportedAndOnlySwitchesOff) {
  namespace qs = quillpost_store;
  // The lambda returns nothing, which is what allows ASSERT inside it. A failed assertion leaves
  // the lambda but not the test around it.
  auto sql = [&](const std::string& statement) {
    auto done = qs::run_write_transaction(core().store(), [&](qs::Database& db, qs::PendingChanges&) {
      return quillpost_store::testing::raw_sql(db).execute_batch(statement);
    });
    ASSERT_TRUE(done.has_value()) << done.error().debug_string();
  };
  // Folds the row into one text so that a single comparison covers five columns, for example
  // "1,/shared,4,waiting,x". A missing directory or detail shows as "-", and a failed query as
  // "unreadable".
  auto meta = [&] {
    auto reader = qs::reader_connection(core().store());
    EXPECT_TRUE(reader.has_value());
    return quillpost_store::testing::raw_sql(reader->db())
        .query_value<std::string>(
            "SELECT "
            "enabled||','||coalesce(directory,'-')||','||generation||','||state||','||coalesce(detail,'-') "
            "FROM configuration_meta")
        .value_or("unreadable");
  };
  // The values that differ most from the row written below are enabled, directory and state: the
  // answer reports false, null and unsupported while the row says 1, /shared and waiting.
  const std::string fixed =
      R"({"configuration_sync_available":false,"enabled":false,"directory":null,"suggested_directory":null,)"
      R"("state":"unsupported","last_exchange_at":null,"detail":"Accounts and settings are stored on this device. )"
      R"(Add accounts separately on your other devices.","pending_removals":0,"credential_sync_available":false,)"
      R"("credential_sync_detail":null})";
  const std::string refused =
      R"({"code":"Unsupported","message":"Not supported: iCloud configuration synchronization on this platform",)"
      R"("retryable":false})";

  // The status is the same whatever the stored row says.
  sql("UPDATE configuration_meta SET enabled=1,directory='/shared',generation=4,state='waiting',detail='x'");
  EXPECT_EQ(call("configuration.status").json, fixed);

  // Switching on, or off with a folder, is refused and writes nothing; so is an exchange now.
  EXPECT_EQ(call("configuration.configure", R"({"enabled":true})").json, refused);
  EXPECT_EQ(call("configuration.configure", R"({"enabled":false,"directory":"/elsewhere"})").json, refused);
  EXPECT_EQ(call("configuration.sync_now").json, refused);
  // The row is exactly as written above, generation 4 included, so a refusal does not count as a
  // change.
  EXPECT_EQ(meta(), "1,/shared,4,waiting,x");

  // Switching off keeps the folder and moves to the next generation, once.
  EXPECT_EQ(call("configuration.configure", R"({"enabled":false})").json, fixed);
  // Compared with the row before: enabled went from 1 to 0, the generation from 4 to 5, the state
  // to off, and the detail was cleared.
  EXPECT_EQ(meta(), "0,/shared,5,off,-");
  // A null directory is treated like a missing one. As the exchange is already off, the generation
  // stays at 5, so repeating the call is harmless.
  EXPECT_EQ(call("configuration.configure", R"({"enabled":false,"directory":null})").json, fixed);
  EXPECT_EQ(meta(), "0,/shared,5,off,-");

  EXPECT_FALSE(call("configuration.configure", R"({"enabled":"no"})").ok);
}

// An empty selection breaks the count rule and is a Protocol error, while a single unknown id
// passes that rule and fails at the lookup.
TEST_F(CommandsTest, FlagChangesCheckTheSelection) {
  EXPECT_EQ(call("messages.set_flags", R"({"ids":[],"patch":{"seen":true}})").json,
            R"({"code":"Protocol","message":"Select between 1 and 256 messages","retryable":false})");
  EXPECT_EQ(call("messages.set_flags", R"({"ids":["12345"],"patch":{"seen":true}})").json,
            R"({"code":"NotFound","message":"Item not found","retryable":false})");
}

TEST_F(CommandsTest, ContentBudgetCountsAndJobs) {
  auto status = call("storage.status").tree();
  // 26843545600 bytes are 25 GiB, the budget of a new store, and the maximum of 1099511627776
  // bytes is 1 TiB.
  EXPECT_EQ(status["cache_limit"], 26843545600ull);
  EXPECT_EQ(status["max_limit"], 1099511627776ull);
  EXPECT_EQ(status["over_limit"], false);
  const std::string invalid = R"({"code":"Protocol","message":"Invalid content budget","retryable":false})";
  EXPECT_EQ(call("storage.set_cache_limit", R"({"bytes":0})").json, invalid);
  // One byte above the maximum is refused, and the call after next accepts the maximum itself, so
  // the bound is inclusive.
  EXPECT_EQ(call("storage.set_cache_limit", R"({"bytes":1099511627777})").json, invalid);
  EXPECT_EQ(call("storage.status").tree()["cache_limit"], 26843545600ull);
  Answer set = call("storage.set_cache_limit", R"({"bytes":1099511627776})");
  ASSERT_TRUE(set.ok) << set.json;
  EXPECT_EQ(set.tree()["cache_limit"], 1099511627776ull);
  // A negative number does not fit the unsigned argument, so it fails while being read and never
  // reaches the budget check. That is why the answer is a plain string and not the error used for
  // 0.
  EXPECT_EQ(call("storage.set_cache_limit", R"({"bytes":-1})").json,
            text_answer("invalid args `bytes` for command `\"storage.set_cache_limit\"`: invalid value: "
                        "integer `-1`, expected u64"));

  EXPECT_EQ(call("messages.unread_count").json, "0");
  EXPECT_EQ(call("messages.folder_counts", R"({"profileId":null})").json,
            R"({"inbox":0,"drafts":0,"sent":0,"trash":0})");
  // An unknown profile is an error and not a count of zero, so the page can tell it from a profile
  // without mail.
  EXPECT_EQ(call("messages.folder_counts", R"({"profileId":"999"})").json,
            R"({"code":"NotFound","message":"Item not found","retryable":false})");
  EXPECT_EQ(call("messages.unread_count", R"({"profileId":"999"})").json,
            R"({"code":"NotFound","message":"Item not found","retryable":false})");
  EXPECT_EQ(call("jobs.list").json, "[]");
}

// A budget or policy change that is stored when the sync it asks for cannot be requested answers the
// request's failure; the change stays.
TEST_F(CommandsTest, AStoredChangeWhoseSyncCannotBeRequestedAnswersTheFailure) {
  // The account is added before a failure is armed, because adding it requests a sync as well and
  // would use the failure up.
  Answer added =
      call("accounts.add", R"({"settings":)" + imap_settings() + R"(,"credentials":)" + password() + "}");
  ASSERT_TRUE(added.ok) << added.json;
  const std::string id = added.tree()["id"];
  const std::string unavailable =
      R"({"code":"Protocol","message":"Sync scheduler unavailable","retryable":false})";
  struct Change {
    const char* command;
    std::string arguments;
    // Reads the value back through the matching query command. It is called after the change, so
    // it sees what the store holds then.
    std::function<bool()> stored;
  };
  const Change changes[] = {
      {"storage.set_cache_limit", R"({"bytes":1000000})",
       [&] { return call("storage.status").tree()["cache_limit"] == 1000000u; }},
      {"mail.set_download_policy",
       R"({"account":")" + id + R"(","policy":{"download_on_open":false,"window":"All"}})",
       [&] {
         return call("mail.download_policy", R"({"account":")" + id + R"("})").json ==
                R"({"download_on_open":false,"window":"All"})";
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.command);
    scheduler->clear();
    // Armed again in each round, since one failure is used up by one request.
    scheduler->fail_next_schedules(1);
    EXPECT_EQ(call(change.command, change.arguments).json, unavailable);
    EXPECT_TRUE(change.stored());
  }
}

TEST_F(CommandsTest, DownloadPolicyAndSignatureOfAnAccount) {
  const std::string local = core().local_folders().to_string();
  EXPECT_EQ(call("mail.download_policy", R"({"account":")" + local + R"("})").json,
            R"({"code":"Protocol","message":"This account has no mail download policy","retryable":false})");
  Answer added =
      call("accounts.add", R"({"settings":)" + imap_settings() + R"(,"credentials":)" + password() + "}");
  ASSERT_TRUE(added.ok) << added.json;
  const std::string id = added.tree()["id"];
  // An account that never chose downloads a body when its message is opened, within its own period.
  EXPECT_EQ(call("mail.download_policy", R"({"account":")" + id + R"("})").json,
            R"({"download_on_open":true,"window":{"Days":30}})");

  // Changing the policy answers it as stored; a refused or unreadable one changes nothing.
  const auto set_policy = [&](const std::string& account, const std::string& policy) {
    return call("mail.set_download_policy", R"({"account":")" + account + R"(","policy":)" + policy + "}")
        .json;
  };
  EXPECT_EQ(set_policy(id, R"({"download_on_open":false,"window":"All"})"),
            R"({"download_on_open":false,"window":"All"})");
  EXPECT_EQ(set_policy(id, R"({"download_on_open":true,"window":{"Days":0}})"),
            R"({"code":"Protocol","message":"Choose a positive download period","retryable":false})");
  EXPECT_NE(
      set_policy(id, R"({"download_on_open":true,"window":"All","extra":1})").find("unknown field `extra`"),
      std::string::npos);
  // A policy may also be given as an array, read by position: first download_on_open, then window.
  // The answer always has the named form.
  EXPECT_EQ(set_policy(id, R"([true,{"Days":7}])"), R"({"download_on_open":true,"window":{"Days":7}})");
  EXPECT_EQ(set_policy(local, R"({"download_on_open":true,"window":"All"})"),
            R"({"code":"Protocol","message":"This account has no mail download policy","retryable":false})");
  // Still the 7 days from the array form, so the refusal for Local Folders did not reach this
  // account's policy.
  EXPECT_EQ(call("mail.download_policy", R"({"account":")" + id + R"("})").json,
            R"({"download_on_open":true,"window":{"Days":7}})");

  // A change whose sync request fails reports that failure; the change itself is stored.
  const std::string unavailable =
      R"({"code":"Protocol","message":"Sync scheduler unavailable","retryable":false})";
  scheduler->fail_next_schedules(1);
  EXPECT_EQ(set_policy(id, R"({"download_on_open":false,"window":{"Days":14}})"), unavailable);
  EXPECT_EQ(call("mail.download_policy", R"({"account":")" + id + R"("})").json,
            R"({"download_on_open":false,"window":{"Days":14}})");
  // The earlier failure was used up by the policy change, so the budget change needs its own.
  scheduler->fail_next_schedules(1);
  EXPECT_EQ(call("storage.set_cache_limit", R"({"bytes":1073741824})").json, unavailable);
  EXPECT_EQ(call("storage.status").tree()["cache_limit"], 1073741824ull);

  EXPECT_EQ(call("accounts.set_signature",
                 R"({"account":")" + local + R"(","identityEmail":"x@example.org","signatureText":"Hi"})")
                .json,
            R"({"code":"NotFound","message":"Item not found","retryable":false})");
  // 16 KiB are 16384 bytes, so 16385 characters of one byte each are the shortest text that is too
  // long.
  EXPECT_EQ(call("accounts.set_signature", R"({"account":")" + id +
                                               R"(","identityEmail":"ann@example.org","signatureText":")" +
                                               std::string(16385, 'x') + R"("})")
                .json,
            R"({"code":"Protocol","message":"Enter a signature of up to 16 KiB","retryable":false})");
}

TEST_F(CommandsTest, LocalFoldersAreCreatedAndRenamedAtOnce) {
  const std::string local = core().local_folders().to_string();
  Answer created =
      call("folders.create", R"({"accountId":")" + local + R"(","parentId":null,"name":"Projects"})");
  ASSERT_TRUE(created.ok) << created.json;
  const std::string folder = created.tree()["id"];
  EXPECT_EQ(created.tree()["name"], "Projects");
  // Leaving parentId out means the top level, just like the null above, so the name collides with
  // the existing folder.
  EXPECT_EQ(call("folders.create", R"({"accountId":")" + local + R"(","name":"Projects"})").json,
            R"({"code":"Conflict","message":"Folder already exists","retryable":false})");
  Answer child = call("folders.create",
                      R"({"accountId":")" + local + R"(","parentId":")" + folder + R"(","name":"2027"})");
  ASSERT_TRUE(child.ok) << child.json;
  // The leading space is enough for a refusal; the name is not trimmed and then accepted.
  EXPECT_EQ(
      call("folders.create", R"({"accountId":")" + local + R"(","name":" padded"})").json,
      R"({"code":"Protocol","message":"Enter a folder name of 1 to 255 bytes without slashes or control characters","retryable":false})");

  EXPECT_EQ(call("folders.rename", R"({"id":")" + folder + R"(","name":"Archive 2026"})").json, "null");
  bool found = false;
  // tree() returns the parsed value by itself, so the loop keeps it alive although the Answer it
  // came from is gone. The folder is found by id because its name has just changed.
  for (const auto& node : call("folders.tree", R"({"accountId":")" + local + R"("})").tree()) {
    if (node["folder"]["id"] == folder) {
      found = true;
      EXPECT_EQ(node["folder"]["name"], "Archive 2026") << node.dump();
      // The child "2027" must still hang under its parent, so a rename keeps what is inside the
      // folder.
      ASSERT_EQ(node["children"].size(), 1u) << node.dump();
    }
  }
  // Without this the test would pass if the loop never met the folder, as its checks run only on a
  // match.
  EXPECT_TRUE(found);
  EXPECT_EQ(call("folders.rename", R"({"id":"999999","name":"X"})").json,
            R"({"code":"NotFound","message":"Item not found","retryable":false})");
  EXPECT_EQ(call("folders.set_shared_sync", R"({"id":")" + folder + R"(","enabled":true})").json,
            R"({"code":"Auth","message":"Permission denied","retryable":false})");

  // An empty Local Folders folder goes at once; "permanent" may be left out.
  const std::string year = child.tree()["id"];
  EXPECT_EQ(call("folders.delete", R"({"id":")" + year + R"("})").json, "null");
  // Searching for the name with its quotes avoids a match on the same digits inside an id or a
  // longer name.
  EXPECT_EQ(call("folders.tree", R"({"accountId":")" + local + R"("})").json.find("\"2027\""),
            std::string::npos);
}

TEST_F(CommandsTest, DiscoveryWithoutNetworkWork) {
  // The fixture's default discovery finds nothing, so the Gmail answer must come from the address
  // itself.
  Answer gmail = call("accounts.probe", R"({"email":"someone@gmail.com"})");
  ASSERT_TRUE(gmail.ok) << gmail.json;
  EXPECT_EQ(gmail.tree()["kind"], "Gmail");
  EXPECT_EQ(gmail.tree()["needs"], nlohmann::json::array({"oauth"}));
  Answer icloud = call("accounts.icloud_settings", R"({"email":"someone@icloud.com"})");
  ASSERT_TRUE(icloud.ok) << icloud.json;
  EXPECT_EQ(icloud.tree()["kind"], "Imap");
  EXPECT_EQ(call("accounts.icloud_settings", R"({"email":"no address"})").json,
            R"({"code":"Protocol","message":"Enter a valid iCloud Mail email address","retryable":false})");
  // This domain is not recognised, so the discovery is asked and finds nothing. The error is
  // marked retryable, unlike most refusals in these tests.
  EXPECT_EQ(
      call("accounts.probe", R"({"email":"someone@example.org"})").json,
      R"({"code":"DiscoveryNotFound","message":"Account settings could not be detected. Enter the incoming and outgoing server hostnames below.","retryable":true})");
}

// Discovery whose every source fails without an answer (an exception escapes each of them).
class FailingDiscovery final : public quillpost_core::views::DiscoveryBranches {
 public:
  using Found = boost::asio::awaitable<std::optional<quillpost_core::views::ProbeResult>>;
  // None of these bodies uses co_await or co_return, so they are ordinary functions and not
  // coroutines. The exception leaves at the call itself, before there is an awaitable to wait for.
  Found jmap(std::string, std::string) override { throw std::runtime_error("jmap"); }
  boost::asio::awaitable<bool> google_hosted(std::string) override { throw std::runtime_error("google"); }
  Found exchange(std::string, std::string) override { throw std::runtime_error("exchange"); }
  Found mail_servers(std::string, std::string) override { throw std::runtime_error("servers"); }
  boost::asio::awaitable<bool> exchange_endpoint_answers(std::string) override {
    throw std::runtime_error("ews");
  }
};

TEST_F(CommandsTest, AProbeThatEndsWithoutAResultAnswersThatNothingWasFound) {
  // The core is already installed, but the factory looks at branches each time it is asked for its
  // discovery, so setting it here still takes effect.
  providers->branches = std::make_shared<FailingDiscovery>();
  const std::string not_found =
      R"({"code":"DiscoveryNotFound","message":"Account settings could not be detected. Enter the incoming and outgoing server hostnames below.","retryable":true})";
  // The exceptions must not reach the page: both commands answer exactly as if every source had
  // looked and found nothing.
  for (const auto& [command, arguments] : std::vector<std::pair<std::string, std::string>>{
           {"accounts.probe_workspace", R"({"email":"jo@example.org"})"},
           {"accounts.probe_exchange",
            R"({"email":"jo@example.org","ewsUrl":"https://mail.example.org/EWS/Exchange.asmx"})"}}) {
    EXPECT_EQ(call(command, arguments).json, not_found) << command;
  }
}

}  // namespace
}  // namespace quillpost_ipc::testing
