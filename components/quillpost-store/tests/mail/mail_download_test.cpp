// Storing an account's download policy, the one-time fresh synchronisation of its folders, and the record
// of bodies that did not fit into the device budget.

#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillpost_store/parts/content_cache.hpp"
#include "quillpost_store/parts/mail_download.hpp"
#include "quillpost_store/parts/message_queries.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

namespace quillpost_store::testing {
namespace {

namespace md = mail_download;
using quillpost_contracts::model::SyncWindow;

// Drives the mail_download functions against a test store and checks each result twice: through
// the value or error returned, and through raw SQL on the rows left behind. The first tests follow
// an account's policy from JSON text in settings to a typed value, with the defaults used when no
// row exists. Later ones cover the one-time clearing of folder sync tokens, the record of bodies
// put off for lack of room, and the check that a pass still works under the period it started
// with. MailPeriodTest extends the fixture with one account, one inbox, a device budget and a
// saved period, so that pages of old mail can be pruned.
class MailDownloadTest : public MailStoreTest {
 protected:
  // Reads the settings row directly, so a test sees the exact saved text and not a default filled
  // in by load_download_policy. The outer value says whether the query ran, the inner one whether
  // a row exists: a missing policy gives nullopt quietly, while a failed query also fails the
  // test.
  std::optional<std::string> stored(std::int64_t account) {
    auto row = quillpost_store::testing::raw_sql(db()).query_optional<std::string>(
        "SELECT value_json FROM settings WHERE key=?1",
        "internal.mail_download.v1." + std::to_string(account));
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }
};

TEST_F(MailDownloadTest, StoresAPolicyAndReadsItBack) {
  const auto account = add_account();
  const md::MailDownloadPolicy all{true, SyncWindow::all()};
  QP_ASSERT_OK(md::set_download_policy(store(), account, all));
  // The whole text is compared, so member order and the absence of blanks count too. An unlimited
  // window is the bare string "All"; a limited one, below, is an object with the number of days.
  EXPECT_EQ(stored(account), std::optional<std::string>(R"({"download_on_open":true,"window":"All"})"));
  const md::MailDownloadPolicy month{false, SyncWindow::last_days(30)};
  // Saving again replaces the value under the same key, so the read below must give the second
  // policy and nothing of the first.
  QP_ASSERT_OK(md::set_download_policy(store(), account, month));
  EXPECT_EQ(stored(account),
            std::optional<std::string>(R"({"download_on_open":false,"window":{"Days":30}})"));
  auto read = md::load_download_policy(store(), account);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, month);
}

// An account that never chose a policy downloads a body when its message is opened, within the account's
// own period; under a mobile device policy within the device's period.
TEST_F(MailDownloadTest, WithoutAStoredPolicyBodiesAreDownloadedWhenOpened) {
  const auto account = add_account();
  auto read = md::load_download_policy(store(), account);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->download_on_open);
  // Loading a default must not write it. If it did, the account would look as if it had chosen a
  // policy, and the device period set up next could no longer take effect.
  EXPECT_EQ(stored(account), std::nullopt);

  // The presence of this row moves the default window from the account's own settings to the
  // device period. The account has no period row of its own, so the 30 days expected below are the
  // default.
  exec(db(), "INSERT INTO mobile_device_policy VALUES(1,1000)");
  auto on_device = md::load_download_policy(store(), account);
  ASSERT_TRUE(on_device.has_value());
  EXPECT_EQ(*on_device, (md::MailDownloadPolicy{true, SyncWindow::last_days(30)}));
}

// The policy starts from the account's stored settings: settings that do not read fail the policy
// as they fail every other reader of the account, whether or not a policy was stored.
TEST_F(MailDownloadTest, UnreadableAccountSettingsFailThePolicy) {
  const auto account = add_account();
  // The JSON stops right after the colon, so it cannot be parsed at all.
  exec(db(), "UPDATE accounts SET settings_json='{\"kind\":' WHERE id=" + std::to_string(account));
  auto read = md::load_download_policy(store(), account);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), StoreErrorKind::Json) << read.error().debug_string();
  // Saving reads the account settings as well, so even a valid policy is refused with the same
  // Json error, and the last check shows that no row was written before the failure.
  auto set = md::set_download_policy(store(), account, md::MailDownloadPolicy{true, SyncWindow::all()});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind(), StoreErrorKind::Json) << set.error().debug_string();
  EXPECT_EQ(stored(account), std::nullopt);
}

// Without a stored policy or a device policy the window is the one in the account's settings.
TEST_F(MailDownloadTest, TheDefaultWindowIsTheAccountsOwn) {
  const auto account = add_account();
  // The inner json() makes SQLite insert an object; without it json_set would store the text
  // {"Days":14} as a string, which is a different form of window.
  exec(db(),
       "UPDATE accounts SET settings_json=json_set(settings_json,'$.sync_window',json('{\"Days\":14}')) "
       "WHERE id=" +
           std::to_string(account));
  auto read = md::load_download_policy(store(), account);
  ASSERT_TRUE(read.has_value()) << read.error().debug_string();
  // Only the window comes from the settings here: 14 days, with download on open still true.
  EXPECT_EQ(*read, (md::MailDownloadPolicy{true, SyncWindow::last_days(14)}));
}

// The stored form: the object (members in any order, blanks allowed) or the array of its two values, the
// window "All" or {"Days":n}; anything else is an invalid saved policy.
TEST(StoredDownloadPolicy, ReadsOnlyTheStoredForm) {
  const md::MailDownloadPolicy all{true, SyncWindow::all()};
  const md::MailDownloadPolicy month{false, SyncWindow::last_days(30)};
  // A nullopt as the expected value means that the text must be refused. The refused texts each
  // break the form in one way, for example a negative number of days, a missing or repeated
  // member, text after the closing brace, or the number 1 where a boolean belongs.
  const std::pair<std::string, std::optional<md::MailDownloadPolicy>> cases[] = {
      {R"({"download_on_open":true,"window":"All"})", all},
      {R"( { "window" : {"Days":30}, "download_on_open" : false } )", month},
      {R"([false,{"Days":30}])", month},
      {R"({"download_on_open":true,"window":{"All":null}})", std::nullopt},
      {R"([true,{"All":null}])", std::nullopt},
      {R"({"download_on_open":true,"window":{"Days":-1}})", std::nullopt},
      {R"({"download_on_open":true})", std::nullopt},
      {R"({"download_on_open":true,"download_on_open":false,"window":"All"})", std::nullopt},
      {R"({"download_on_open":true,"window":"All"} x)", std::nullopt},
      {R"({"download_on_open":1,"window":"All"})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // Adds the text under test to a failure message, since all cases share the same assertions.
    SCOPED_TRACE(text);
    auto read = md::read_stored_download_policy(text);
    if (expected) {
      ASSERT_TRUE(read.has_value()) << read.error().debug_string();
      EXPECT_EQ(*read, *expected);
    } else {
      ASSERT_FALSE(read.has_value());
      // Every refused form gives the same error, so a caller learns that the saved policy is
      // invalid but not which rule it broke.
      EXPECT_EQ(read.error(), StoreError::invalid("Invalid saved download policy"));
    }
  }
}

TEST_F(MailDownloadTest, RefusesAndStoresNothing) {
  const auto imap = add_account();
  const auto caldav = add_account("caldav");
  const auto local = add_account("local");
  // Local Folders as the store creates it: no settings form at all.
  exec(db(), "UPDATE accounts SET settings_json='{}' WHERE id=" + std::to_string(local));
  const auto broken = add_account();
  // The extra member alone makes this saved policy invalid. Saving a good policy over it is then
  // refused too: the old row is read first and is not silently replaced.
  exec(db(), "INSERT INTO settings(key,value_json) VALUES('internal.mail_download.v1." +
                 std::to_string(broken) + "','{\"download_on_open\":true,\"window\":\"All\",\"extra\":1}')");
  // One refused call: the account it is made for, the policy offered and the exact error expected.
  struct Row {
    std::int64_t account;
    md::MailDownloadPolicy policy;
    StoreError expected;
  };
  const md::MailDownloadPolicy fine{true, SyncWindow::all()};
  // Each row has a single reason to fail. The IMAP account could hold a policy but is offered 0
  // days; the other rows offer a valid policy to an account of the wrong kind, with a broken saved
  // row, or, for 9999, to no account at all.
  const std::vector<Row> rows = {
      {imap, {true, SyncWindow::last_days(0)}, StoreError::invalid("Choose a positive download period")},
      {caldav, fine, StoreError::invalid("This account has no mail download policy")},
      {local, fine, StoreError::invalid("This account has no mail download policy")},
      {broken, fine, StoreError::invalid("Invalid saved download policy")},
      {9999, fine, StoreError::not_found()},
  };
  for (const auto& row : rows) {
    auto r = md::set_download_policy(store(), row.account, row.policy);
    ASSERT_FALSE(r.has_value()) << row.account;
    EXPECT_EQ(r.error(), row.expected) << row.account;
  }
  // A refused period must not leave a row behind, or the next load would read it as the account's
  // choice.
  EXPECT_EQ(stored(imap), std::nullopt);
  EXPECT_EQ(stored(caldav), std::nullopt);
}

TEST_F(MailDownloadTest, ResetClearsSyncTokensOnlyTheFirstTime) {
  const auto account = add_account();
  const auto other = add_account();
  const auto inbox = add_folder(account, "INBOX", "inbox", "token-1");
  const auto kept = add_folder(other, "INBOX", "inbox", "token-2");
  // A failed query yields the text "error", so it cannot be mistaken for a token that was cleared
  // to NULL.
  const auto token = [&](std::int64_t folder) {
    auto t = quillpost_store::testing::raw_sql(db()).query_value<std::optional<std::string>>(
        "SELECT sync_token FROM folders WHERE id=?1", folder);
    return t ? *t : std::optional<std::string>("error");
  };
  QP_ASSERT_OK(md::reset_mail_sync_tokens(store(), account));
  EXPECT_EQ(token(inbox), std::nullopt);
  // Both accounts have a folder named INBOX; the reset goes by account, so the other account keeps
  // its token.
  EXPECT_EQ(token(kept), std::optional<std::string>("token-2"));
  // Stands for a later synchronisation that saved a new token. The second reset must leave it
  // alone, since clearing it on every call would make the folder start afresh each time.
  exec(db(), "UPDATE folders SET sync_token='token-3' WHERE id=" + std::to_string(inbox));
  QP_ASSERT_OK(md::reset_mail_sync_tokens(store(), account));
  EXPECT_EQ(token(inbox), std::optional<std::string>("token-3"));
  QP_ASSERT_OK(md::reset_mail_sync_tokens(store(), 9999));  // no account: nothing marked
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM settings WHERE key='internal.all_headers.v1.9999'"), 0);
}

TEST_F(MailDownloadTest, DefersBodiesOnlyUnderABudget) {
  const auto account = add_account();
  const auto inbox = add_folder(account, "INBOX", "inbox");
  auto applied =
      apply(account, {element(inbox, {envelope(account, "m1", "INBOX", 10)}, {}, std::nullopt, "t")});
  ASSERT_TRUE(applied.has_value());
  const auto id = message_id(account, "m1");
  // Gives the recorded size, or -1 when there is no row, so that "nothing recorded" differs from
  // any size a call could store.
  const auto deferred = [&] {
    return scalar(db(),
                  "SELECT COALESCE((SELECT required_bytes FROM mobile_deferred_bodies WHERE message_id=" +
                      std::to_string(id) + "),-1)");
  };
  QP_ASSERT_OK(md::defer_body_download(store(), id, 500));
  EXPECT_EQ(deferred(), -1) << "no budget, nothing recorded";

  // From here on a budget exists, and the same call that recorded nothing above now leaves a row.
  QP_ASSERT_OK(content_cache::init_desktop_policy(store()));
  QP_ASSERT_OK(md::defer_body_download(store(), id, 0));
  // A size of 0 is recorded as 1, so a deferred body always asks for some room.
  EXPECT_EQ(deferred(), 1);
  QP_ASSERT_OK(md::defer_body_download(store(), id, 700));
  // The later size replaces the earlier one: the message has one record, which goes from 1 to 700.
  EXPECT_EQ(deferred(), 700);
  // 2^63 is one more than the largest signed 64-bit integer, which is what an SQLite integer
  // column can hold. It is refused and not wrapped to a negative size.
  auto huge = md::defer_body_download(store(), id, 1ULL << 63);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), StoreError::invalid("Body size exceeds supported range"));
  QP_ASSERT_OK(md::defer_body_download(store(), 424242, 10));  // gone: nothing recorded
  exec(db(), "UPDATE messages SET body_cached=1 WHERE id=" + std::to_string(id));
  // Removes the record of 700 left from above, so that -1 afterwards can only mean that the call
  // added nothing.
  exec(db(), "DELETE FROM mobile_deferred_bodies");
  QP_ASSERT_OK(md::defer_body_download(store(), id, 10));
  EXPECT_EQ(deferred(), -1) << "a cached body needs no room";
}

TEST_F(MailDownloadTest, APassIsRefusedOnceTheDeviceMailPeriodMoved) {
  const auto account = add_account();
  // What a pass captured when it began: the cutoff, the period in days, the account and the
  // generation of its period. The checks below compare days and generation with what is stored
  // now.
  const md::MobileMailPlan plan{{1'700'000'000, 0}, 30, account, 1};
  // An account whose period was never chosen has the default one: 30 days, generation 0.
  EXPECT_EQ(md::account_mail_policy(db(), account).value(), (md::AccountMailPolicy{30, 0}));
  exec(db(), "INSERT INTO mobile_device_policy VALUES(1,1000)");
  // With a budget but no period row, a plan that carries the default 30 days and generation 0
  // still holds. The captured plan has the same 30 days but generation 1, so it is refused next.
  QP_ASSERT_OK(md::ensure_mail_policy_unchanged(db(), md::MobileMailPlan{plan.cutoff, 30, account, 0}));
  auto unknown = md::ensure_mail_policy_unchanged(db(), plan);
  ASSERT_FALSE(unknown.has_value()) << "the default period has generation 0";
  EXPECT_EQ(unknown.error(), StoreError::conflict("Device mail period changed during synchronization"));
  exec(db(), "DELETE FROM mobile_device_policy");

  exec(db(), "INSERT INTO mobile_account_policy(account_id) VALUES(" + std::to_string(account) + ")");
  // Only the account id was inserted, so the column defaults supply 30 days and generation 1. That
  // differs from having no row, which counts as generation 0.
  EXPECT_EQ(md::account_mail_policy(db(), account).value(), (md::AccountMailPolicy{30, 1}));
  // No device budget: nothing is kept on the device, so no captured period holds.
  auto without_budget = md::ensure_mail_policy_unchanged(db(), plan);
  ASSERT_FALSE(without_budget.has_value());
  EXPECT_EQ(without_budget.error(),
            StoreError::conflict("Device mail period changed during synchronization"));

  exec(db(), "INSERT INTO mobile_device_policy VALUES(1,1000)");
  // The very plan refused just above passes once the budget row is back, so the missing budget was
  // the only obstacle.
  QP_ASSERT_OK(md::ensure_mail_policy_unchanged(db(), plan));

  // `stored` is SQL text for the two columns mail_days and generation; `days` and `generation` are
  // what the plan claims.
  struct Case {
    const char* stored;
    std::int16_t days;
    std::int64_t generation;
    bool unchanged;
  };
  // Both values must match. With "30,2" the days are equal, yet the plan is refused, because the
  // generation shows that the period was changed since the plan was made. The last row shows that
  // values other than the defaults can match as well.
  const Case cases[] = {
      {"30,1", 30, 1, true},
      {"90,1", 30, 1, false},
      {"30,2", 30, 1, false},
      {"90,2", 90, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The account already has a row, from the insert above or from the previous case, so a plain
    // INSERT would fail on the duplicate account.
    exec(db(), "INSERT OR REPLACE INTO mobile_account_policy(account_id,mail_days,generation) VALUES(" +
                   std::to_string(account) + "," + c.stored + ")");
    auto checked = md::ensure_mail_policy_unchanged(
        db(), md::MobileMailPlan{plan.cutoff, c.days, account, c.generation});
    EXPECT_EQ(checked.has_value(), c.unchanged);
    if (!checked) {
      EXPECT_EQ(checked.error(), StoreError::conflict("Device mail period changed during synchronization"));
    }
  }
}

// The device mail period: an account kept to its last days of mail loses what was received before them,
// page by page, except what the device must keep.
class MailPeriodTest : public MailDownloadTest {
 protected:
  // In UTC this is 2023-11-14T22:13:20Z, which the date text written into a sidecar below is
  // measured against.
  static constexpr std::int64_t kCutoff = 1'700'000'000;

  // The base set-up runs first because it provides the store used here. The saved row of 30 days
  // and generation 1 matches the plan that prune() builds by default, so a test is refused only if
  // it alters one side.
  void SetUp() override {
    MailDownloadTest::SetUp();
    account = add_account();
    inbox = add_folder(account, "INBOX", "inbox");
    exec(db(), "INSERT INTO mobile_device_policy VALUES(1,1000000)");
    exec(db(), "INSERT INTO mobile_account_policy(account_id,mail_days,generation) VALUES(" +
                   std::to_string(account) + ",30,1)");
  }
  // Server mail received at `received` seconds and a quarter (the sidecar keeps the fraction).
  std::int64_t mail(const std::string& remote_id, std::int64_t received) {
    // Each call hands over the token left by the previous one and sets the next: the first passes
    // none and sets "t1", the second passes "t1" and sets "t2".
    auto applied =
        apply(account, {element(inbox, {envelope(account, remote_id, "INBOX", received, remote_id)}, {},
                                token_, "t" + std::to_string(++applied_))});
    EXPECT_TRUE(applied.has_value()) << applied.error().debug_string();
    token_ = "t" + std::to_string(applied_);
    return message_id(account, remote_id);
  }
  // Prunes one page. Without `after` it starts at the first message; with the after_id of an
  // earlier page it goes on from there. Another generation imitates a pass begun under a different
  // period.
  std::expected<md::PrunePage, StoreError> prune(std::optional<std::int64_t> after = std::nullopt,
                                                 std::int64_t generation = 1) {
    return md::prune_messages_outside_period(store(), {{kCutoff, 0}, 30, account, generation}, after);
  }
  std::int64_t count(const std::string& sql) { return scalar(db(), sql); }
  bool exists(std::int64_t message) {
    return count("SELECT count(*) FROM messages WHERE id=" + std::to_string(message)) == 1;
  }

  std::int64_t account = 0;
  std::int64_t inbox = 0;

 private:
  // The fixture's own copy of the inbox's sync token, empty until mail() has run once.
  std::optional<std::string> token_;
  int applied_ = 0;
};

TEST_F(MailPeriodTest, MailBeforeThePeriodGoesAndWhatTheDeviceNeedsStays) {
  const auto old = mail("old", kCutoff - 1);
  const auto late = mail("late", kCutoff - 1);  // its column is before the cutoff, its sidecar after it
  // The date written is one second after the cutoff, while the column stays one second before it.
  // The message must survive, so the sidecar time decides when there is one.
  exec(db(),
       "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.received_at','2023-11-14T22:13:21Z') "
       "WHERE id=" +
           std::to_string(late));
  const auto recent = mail("recent", kCutoff + 60);
  // This message and the next two are 100 seconds too old. Each is kept for one reason only: its
  // flag, its draft mark or its category.
  const auto flagged = mail("flagged", kCutoff - 100);
  const auto draft = mail("draft", kCutoff - 100);
  const auto categorised = mail("categorised", kCutoff - 100);
  exec(db(), "UPDATE messages SET flagged=1 WHERE id=" + std::to_string(flagged) +
                 "; UPDATE messages SET draft=1 WHERE id=" + std::to_string(draft) +
                 "; INSERT INTO categories(id,name,colour) VALUES(1,'Red','#f00');"
                 "INSERT INTO message_categories(message_id,category_id) VALUES(" +
                 std::to_string(categorised) + ",1)");
  const std::string blob(64, 'a');
  // The count starts at 2 although only one message here points to the blob. Pruning must lower it
  // to 1 and leave the row, as another holder may still need the content.
  exec(db(), "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(x'" + blob +
                 "',10,10,2,0); UPDATE messages SET blob_hash=x'" + blob +
                 "' WHERE id=" + std::to_string(old));
  // Read now, because the message row that names the thread is gone after the pruning.
  const auto thread = count("SELECT thread_id FROM messages WHERE id=" + std::to_string(old));
  // Subscribed after all the mail was stored, so the first notice received is the one from
  // pruning.
  auto receiver = store().subscribe_changes();

  auto page = prune();
  ASSERT_TRUE(page.has_value()) << page.error().debug_string();
  // after_id is compared with itself, so this fixes only the other two values: no further page,
  // and one message removed.
  EXPECT_EQ(*page, (md::PrunePage{false, page->after_id, 1}));
  EXPECT_FALSE(exists(old));
  for (auto kept : {late, recent, flagged, draft, categorised}) EXPECT_TRUE(exists(kept)) << kept;
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts_map WHERE message_id=" + std::to_string(old)), 0);
  // The thread goes together with its last message.
  EXPECT_EQ(count("SELECT count(*) FROM threads WHERE id=" + std::to_string(thread)), 0);
  EXPECT_EQ(count("SELECT refcount FROM blobs WHERE hash=x'" + blob + "'"), 1) << "one reference given back";
  // Six messages were stored and one was removed, so the folder's own counter must have been
  // lowered to 5.
  EXPECT_EQ(count("SELECT total_count FROM folders WHERE id=" + std::to_string(inbox)), 5);
  auto change = receiver.try_recv();
  ASSERT_TRUE(change);
  // The kind is Evicted, and the notice names the account and the removed message but no folder.
  EXPECT_EQ(*change, (StoreChange{ChangeScope::Messages,
                                  ChangeKind::Evicted,
                                  LocalId::from_row(account),
                                  std::nullopt,
                                  {LocalId::from_row(old)}}));
  EXPECT_FALSE(receiver.try_recv()) << "one notice a page";

  // While the account has a failed local operation nothing of it is pruned.
  const auto older = mail("older", kCutoff - 5);
  exec(db(), "INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES(" +
                 std::to_string(account) + ",'\"SetFlags\"','{}','failed',0)");
  ASSERT_EQ(prune().value().removed, 0);
  EXPECT_TRUE(exists(older));
  // With the operation done, the hold on the account ends and the older message can go.
  exec(db(), "UPDATE local_ops SET state='done'");
  // A paused transfer of the account keeps nothing: only the kept messages and open operations do.
  exec(db(),
       "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES(7,"
       "'\"CopyMessages\"','{\"account_id\":\"" +
           std::to_string(account) + "\"}','{\"account_id\":\"999\"}','paused',0,0)");
  ASSERT_EQ(prune().value().removed, 1);
  EXPECT_FALSE(exists(older));
}

TEST_F(MailPeriodTest, RefusalsRemoveNothing) {
  const auto old = mail("old", kCutoff - 10);
  struct Case {
    const char* name;
    // SQL run before the attempt. Its effect stays for the cases after it, so their order matters.
    std::string change;
    std::int64_t generation;
    StoreError expected;
  };
  const std::string id = std::to_string(old);
  // The cases build on each other. The third sets the sidecar time to NULL, so the column is used,
  // with a count of seconds that fits in 64 bits but lies outside the range of dates. The fourth
  // puts a valid old time back and removes the search terms, so that only their absence can cause
  // the refusal.
  const std::vector<Case> cases = {
      {"the period moved on", "", 2,
       StoreError::conflict("Device mail period changed during synchronization")},
      {"a receive time that is no date",
       "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.received_at','yesterday') WHERE id=" + id,
       1, StoreError::invalid("Invalid received date")},
      {"seconds past the last date",
       "UPDATE messages SET received_at=-9000000000000000000,"
       "sidecar_json=json_set(sidecar_json,'$.received_at',NULL) WHERE id=" +
           id,
       1, StoreError::invalid("Invalid received date")},
      {"no search terms",
       "UPDATE messages SET received_at=" + std::to_string(kCutoff - 10) +
           ",sidecar_json=json_set(sidecar_json,'$.received_at',NULL,'$.index',NULL) WHERE id=" + id,
       1, StoreError::conflict("Missing original search terms for cache pruning")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.change.empty()) exec(db(), c.change);
    auto refused = prune(std::nullopt, c.generation);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.expected);
    // The message must still be there after each refusal, which also lets the next case use it.
    EXPECT_TRUE(exists(old));
  }
  // Without its row the account has the default period (generation 0), not the one the pass took.
  exec(db(), "DELETE FROM mobile_account_policy");
  auto unknown = prune();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), StoreError::conflict("Device mail period changed during synchronization"));
  EXPECT_TRUE(exists(old));
}

TEST_F(MailPeriodTest, AFullPageAsksForTheNextOneEvenWhenNothingWentAway) {
  std::vector<support::RemoteMessage> many;
  // One message more than a page of 500. The times run from 1000 to 500 seconds before the cutoff,
  // so all 501 are old enough to go.
  for (int i = 0; i < 501; ++i)
    many.push_back(envelope(account, "m" + std::to_string(i), "INBOX", kCutoff - 1000 + i));
  ASSERT_TRUE(apply(account, {element(inbox, many)}).has_value());
  exec(db(), "UPDATE messages SET flagged=1");
  // Skipping 499 rows in id order gives the id of the 500th message, the last on the first page.
  const auto last = count("SELECT id FROM messages ORDER BY id LIMIT 1 OFFSET 499");
  auto first = prune();
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  // Nothing was removed, but the page was full, so another is asked for. after_id moves past
  // messages that were kept; otherwise a pass would look at the same 500 again and again.
  EXPECT_EQ(*first, (md::PrunePage{true, last, 0}));
  // Now every message could be pruned by age, so where the second page starts is the only thing
  // that limits what it removes.
  exec(db(), "UPDATE messages SET flagged=0");
  auto second = prune(first->after_id);
  ASSERT_TRUE(second.has_value()) << second.error().debug_string();
  EXPECT_FALSE(second->more);
  EXPECT_EQ(second->removed, 1) << "the page continues after the 500th";
  // The first 500 stay although they are no longer flagged: a pass does not go back behind its
  // after_id.
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 500);
}

TEST_F(MailDownloadTest, TheDevicePolicyIsCreatedOnceAndCountsServerContent) {
  const auto server = add_account();
  const auto local = add_account("local");
  // Local Folders as the store creates it: no settings form at all.
  exec(db(), "UPDATE accounts SET settings_json='{}' WHERE id=" + std::to_string(local));
  const auto inbox = add_folder(server, "INBOX", "inbox", "token");
  const auto local_inbox = add_folder(local, "Inbox", "inbox", "local-token");
  EXPECT_EQ(content_cache::load_cache_usage(store()).value(), std::nullopt);
  QP_ASSERT_OK(content_cache::init_desktop_policy(store()));
  EXPECT_EQ(content_cache::load_cache_usage(store()).value(), std::nullopt)
      << "only the device policy counts";

  auto applied = apply(server, {element(inbox, {envelope(server, "m1", "INBOX", 10)}, {}, "token", "t2")});
  ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
  const auto cached = message_id(server, "m1");
  const std::string blob(64, 'b');
  // Empties the usage records and total, then ties the blob to the message as a cached body. The
  // set-up of the device policy must therefore work out the totals from the messages and blobs
  // themselves.
  exec(db(), "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(x'" + blob +
                 "',10,7,1,0); DELETE FROM mobile_cache_blobs; UPDATE content_usage SET bytes=0;"
                 "DELETE FROM content_access; UPDATE messages SET body_cached=1,blob_hash=x'" +
                 blob + "' WHERE id=" + std::to_string(cached));

  QP_ASSERT_OK(md::init_mobile_policy(store()));
  // The default budget is 1024 * 1024 * 1024 bytes. Usage is 7, the stored size of the blob, not
  // its full size of 10.
  EXPECT_EQ(content_cache::load_cache_usage(store()).value(),
            (std::optional<std::pair<std::int64_t, std::int64_t>>{{1'073'741'824, 7}}));
  // The server folder loses its token and will be synchronised afresh, while the folder of the
  // local account keeps its own.
  EXPECT_EQ(
      scalar(db(), "SELECT count(*) FROM folders WHERE sync_token IS NULL AND id=" + std::to_string(inbox)),
      1);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM folders WHERE sync_token='local-token' AND id=" +
                             std::to_string(local_inbox)),
            1);
  // A cached body without a use record gets one with time 0, which ranks it as older than any body
  // used later.
  EXPECT_EQ(scalar(db(), "SELECT used_at FROM content_access WHERE message_id=" + std::to_string(cached)), 0);

  // A second run keeps the budget and the new sync tokens, and only adds missing use records.
  exec(db(),
       "UPDATE mobile_device_policy SET mail_cache_bytes=5000; UPDATE folders SET sync_token='t3' WHERE "
       "id=" +
           std::to_string(inbox) + "; DELETE FROM content_access");
  QP_ASSERT_OK(md::init_mobile_policy(store()));
  // The changed budget of 5000 stays; a second run does not put the default back.
  EXPECT_EQ(content_cache::load_cache_usage(store()).value()->first, 5000);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM folders WHERE sync_token='t3'"), 1);
  // The use record deleted above has been created again, so this part of the set-up is repeated on
  // each run.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM content_access"), 1);
}

}  // namespace
}  // namespace quillpost_store::testing
