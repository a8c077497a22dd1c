// Sync requests, removal marking and local flag changes.

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/message_flags.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_store/account_store.hpp"

namespace {

using namespace quillpost_core;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::support::FlagsPatch;
using Request = scheduler::RecordingSyncScheduler::Request;

// Lets a test write a patch inside a call. Members that the function does not set keep their
// default, which asks for no change of that flag.
template <class F>
FlagsPatch patch_of(F set) {
  FlagsPatch p;
  set(p);
  return p;
}

// Gives each test a core with two IMAP accounts and a recording scheduler. Account a is added
// before b, and the expected request lists rely on that order.
class AccountsFixture : public quillpost_core::testing::CoreFixture {
 protected:
  void SetUp() override {
    open_or_fail();
    a = add("a@example.test");
    b = add("b@example.test");
    // Forgets what was recorded while the accounts were set up, so each test sees its own
    // requests.
    scheduler->clear();
  }
  // Answers the bare row id, because the tests also paste it into SQL. A failed add is reported
  // and gives 0; ASSERT cannot be used in a function that returns a value.
  std::int64_t add(std::string email) {
    quillpost_contracts::support::AccountSettings s;
    s.kind = AccountKind::Imap;
    s.email = std::move(email);
    s.display_name = "Mail";
    s.colour = "#112233";
    s.endpoints = {{"imap_url", "imaps://imap.example.test:993"}};
    auto added = quillpost_store::add_account(core().store(), s, std::nullopt);
    EXPECT_TRUE(added);
    return added ? added->id.value() : 0;
  }
  // A folder with the given rights and one message in it per remote id; answers the message ids.
  std::vector<LocalId> messages(std::int64_t account, int folder, bool seen_right, bool keyword_right,
                                int count, bool remote = true) {
    // The folder number becomes the row id and the name, so each call within a test needs a new
    // one.
    exec_sql("INSERT INTO folders(id,account_id,name,full_path,can_mark_seen,can_mark_keywords) VALUES(" +
             std::to_string(folder) + "," + std::to_string(account) + ",'F" + std::to_string(folder) +
             "','F" + std::to_string(folder) + "'," + (seen_right ? "1" : "0") + "," +
             (keyword_right ? "1" : "0") + ")");
    std::vector<LocalId> ids;
    for (int i = 0; i < count; ++i) {
      // Message ids derive from the folder: folder 10 with two messages gives 10000 and 10001.
      // Different folders cannot collide as long as each has fewer than 1000 messages. The thread
      // takes the same number, so every message has its own.
      const int id = folder * 1000 + i;
      exec_sql("INSERT INTO threads(id,account_id) VALUES(" + std::to_string(id) + "," +
               std::to_string(account) + ")");
      // Without remote the column is NULL, which stands for a message the server does not know.
      // The flags are not listed and start with the table's defaults.
      exec_sql(
          "INSERT INTO "
          "messages(id,account_id,folder_id,thread_id,remote_id,size,received_at,to_json,cc_json,subject,"
          "snippet,from_json) VALUES(" +
          std::to_string(id) + "," + std::to_string(account) + "," + std::to_string(folder) + "," +
          std::to_string(id) + "," + (remote ? "'r" + std::to_string(id) + "'" : std::string("NULL")) +
          ",10,0,'[]','[]','s','','[]')");
      ids.push_back(LocalId::from_row(id));
    }
    return ids;
  }
  std::int64_t a = 0;
  std::int64_t b = 0;
};

using SyncRequests = AccountsFixture;

// Asking for everything covers a and b alone. Naming the local folders is not an error either; the
// call succeeds and schedules nothing.
TEST_F(SyncRequests, AllAccountsInListOrderButNeverLocalFolders) {
  ASSERT_TRUE(run(request_sync(core(), std::nullopt)));
  EXPECT_EQ(scheduler->requests(), (std::vector<Request>{{a, false}, {b, false}}));
  scheduler->clear();
  ASSERT_TRUE(run(request_sync(core(), core().local_folders())));
  EXPECT_TRUE(scheduler->requests().empty());
}

// The account is looked up before the lifecycle state matters: an unknown id is refused even while
// stopped, whereas a known one succeeds without a request reaching the scheduler.
TEST_F(SyncRequests, NamedAccountMustBeListedEvenWhileLifecycleIsStopped) {
  core().set_lifecycle_running(false);
  EXPECT_EQ(run(request_sync(core(), LocalId::from_row(9999))).error(),
            (CoreError{"NotFound", "Item not found", false}));
  EXPECT_TRUE(run(request_sync(core(), LocalId::from_row(a))));
  EXPECT_TRUE(run(reconnect_account(core(), LocalId::from_row(a))));
  EXPECT_TRUE(scheduler->requests().empty());
}

TEST_F(SyncRequests, ReconnectWhileSchedulingIsStoppedStillChecksTheAccount) {
  core().set_lifecycle_running(false);
  EXPECT_EQ(run(reconnect_account(core(), LocalId::from_row(9999))).error(),
            (CoreError{"NotFound", "Item not found", false}));
  EXPECT_TRUE(run(reconnect_account(core(), LocalId::from_row(b))));
  EXPECT_TRUE(scheduler->requests().empty());
}

// The second value of a request is its reconnect flag, the one thing that sets this apart from a
// plain sync.
TEST_F(SyncRequests, ReconnectAsksForFreshConnection) {
  ASSERT_TRUE(run(reconnect_account(core(), LocalId::from_row(b))));
  EXPECT_EQ(scheduler->requests(), (std::vector<Request>{{b, true}}));
}

// Removal has two stages. The call marks the account, which hides its folders, refuses further
// syncs and tells the scheduler to forget it; the data is erased later in the background. The
// message added first makes the difference visible.
TEST_F(SyncRequests, RemovalMarksHidesAndForgetsTheAccount) {
  messages(a, 10, true, true, 1);
  // Keeps the background erasure waiting, so that the marked state can be looked at.
  auto file_work = run(core().file_work_lock().lock());
  ASSERT_TRUE(file_work.has_value());
  // Returns although the test holds the file work lock, so the call itself does not wait for the
  // erasure.
  ASSERT_TRUE(run(remove_account(core(), LocalId::from_row(a))));
  EXPECT_EQ(scheduler->forgotten(), (std::vector<std::int64_t>{a}));
  auto accounts = run(list_accounts(core()));
  ASSERT_TRUE(accounts);
  EXPECT_EQ(accounts->size(), 2u);
  auto folders = run(list_folders(core(), LocalId::from_row(a)));
  ASSERT_TRUE(folders);
  EXPECT_TRUE(folders->empty()) << "the folders go with the mark, before any data is erased";
  // The row is still there because the erasure cannot start before the lock is released.
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE account_id=" + std::to_string(a)), 1);
  EXPECT_EQ(run(request_sync(core(), LocalId::from_row(a))).error().message, "Item not found");
  EXPECT_TRUE(run(remove_account(core(), LocalId::from_row(a)))) << "marking twice succeeds";
}

// Three reasons to refuse: the built-in local folders, an unknown id, and a transfer that is still
// running.
TEST_F(SyncRequests, RemovalRefusals) {
  EXPECT_EQ(run(remove_account(core(), core().local_folders())).error(),
            (CoreError{"Protocol", "Local Folders cannot be removed", false}));
  EXPECT_EQ(run(remove_account(core(), LocalId::from_row(4242))).error().code.name(), "NotFound");
  // A running copy job with b as its source. The account ids sit as text inside the job's JSON, so
  // that is where the check has to find them.
  exec_sql(
      "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES(1,'CopyMessages',"
      "'{\"account_id\":\"" +
      std::to_string(b) + "\"}','{\"account_id\":\"1\"}','running',0,0)");
  EXPECT_EQ(run(remove_account(core(), LocalId::from_row(b))).error(),
            (CoreError{"Conflict", "Finish or cancel this account's transfers before removing it", false}));
  // A refused removal must leave the scheduler alone, or the account would stop syncing although
  // it still exists.
  EXPECT_TRUE(scheduler->forgotten().empty());
}

TEST_F(SyncRequests, AccountRemovedOnAnotherDeviceIsHeldBack) {
  // Another device replaced b's shared record by a tombstone.
  exec_sql(
      "INSERT INTO configuration_records(key,counter,device,value_json) SELECT 'deleted/'||uuid,99,"
      "'0b8e2f6a-3c1d-4e5f-8a9b-1c2d3e4f5a6b','true' FROM configuration_accounts WHERE account_id=" +
      std::to_string(b));
  // The same error is expected from the sync, the reconnection and the bare check, so the user
  // reads one explanation whichever way the account is reached.
  const CoreError elsewhere{
      "Conflict",
      "Removed on another device. Mail synchronization is paused. Local drafts, unfinished "
      "changes or active transfers are protected. Resolve them or confirm removal on this device.",
      false};
  // A request for all accounts passes over the held-back one and still succeeds; naming b directly
  // gives the error.
  ASSERT_TRUE(run(request_sync(core(), std::nullopt)));
  EXPECT_EQ(scheduler->requests(), (std::vector<Request>{{a, false}}))
      << "b stays listed but is never synchronised";
  EXPECT_EQ(run(request_sync(core(), LocalId::from_row(b))).error(), elsewhere);
  EXPECT_EQ(run(reconnect_account(core(), LocalId::from_row(b))).error(), elsewhere);
  EXPECT_EQ(run(check_account_not_removed(core(), LocalId::from_row(b))).error(), elsewhere);
  EXPECT_TRUE(run(check_account_not_removed(core(), LocalId::from_row(a))));
  EXPECT_TRUE(run(check_account_not_removed(core(), LocalId::from_row(4242)))) << "need not exist";
}

// Counterpart of the test before: the removal starts on this device, so the tombstone is written
// here for others to read and must not come back as a removal elsewhere.
TEST_F(SyncRequests, RemovalHereLeavesATombstoneForOtherDevicesOnly) {
  auto file_work = run(core().file_work_lock().lock());
  ASSERT_TRUE(file_work.has_value());
  ASSERT_TRUE(run(remove_account(core(), LocalId::from_row(a))));
  // The join goes through the account's uuid, since the tombstone's key is "deleted/" followed by
  // it.
  EXPECT_EQ(query_int("SELECT count(*) FROM configuration_records r JOIN configuration_accounts c ON "
                      "r.key='deleted/'||c.uuid WHERE c.account_id=" +
                      std::to_string(a)),
            1);
  auto removed = run(configuration::list_configuration_removals(core()));
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->empty()) << "this device's own removal is not a removal elsewhere";
  // The account counts as unknown here, unlike the conflict reported for one removed on another
  // device.
  EXPECT_EQ(run(request_sync(core(), LocalId::from_row(a))).error(),
            (CoreError{"NotFound", "Item not found", false}));
}

using FlagChanges = AccountsFixture;

// Tries both sides outside the range, 0 and 257. No messages were added, so looking them up first
// would give a different error for the second call.
TEST_F(FlagChanges, SelectionSizeIsCheckedFirst) {
  const CoreError expected{"Protocol", "Select between 1 and 256 messages", false};
  EXPECT_EQ(run(set_message_flags(core(), {}, FlagsPatch{})).error(), expected);
  EXPECT_EQ(
      run(set_message_flags(core(), std::vector<LocalId>(257, LocalId::from_row(1)), FlagsPatch{})).error(),
      expected);
}

// Two rights cover the flags tried here: one for seen, the other for junk and deleted. Each folder
// has exactly one of them, so every refusal is matched by a change that the same folder allows.
TEST_F(FlagChanges, FolderRightsDecidePerFlag) {
  auto no_seen = messages(a, 10, false, true, 1);
  auto no_keywords = messages(a, 11, true, false, 1);
  const CoreError denied{"Auth", "Permission denied", false};
  EXPECT_EQ(run(set_message_flags(core(), no_seen, patch_of([](FlagsPatch& p) { p.seen = true; }))).error(),
            denied);
  EXPECT_TRUE(run(set_message_flags(core(), no_seen, patch_of([](FlagsPatch& p) { p.junk = true; }))));
  EXPECT_EQ(
      run(set_message_flags(core(), no_keywords, patch_of([](FlagsPatch& p) { p.deleted = true; }))).error(),
      denied);
  EXPECT_TRUE(run(set_message_flags(core(), no_keywords, patch_of([](FlagsPatch& p) { p.seen = true; }))));
  EXPECT_TRUE(run(set_message_flags(core(), no_keywords, FlagsPatch{}))) << "an empty patch needs no right";
}

// Three messages in two accounts change in one call. The selection begins with b on purpose, to
// show that the order of the sync requests does not come from it.
TEST_F(FlagChanges, AppliedWholeRecordedForReplayAndSyncedPerServerAccount) {
  auto in_a = messages(a, 10, true, true, 2);
  auto in_b = messages(b, 20, true, true, 1);
  std::vector<LocalId> all = {in_b[0], in_a[0], in_a[1]};
  ASSERT_TRUE(run(set_message_flags(core(), all, patch_of([](FlagsPatch& p) {
                                      p.seen = true;
                                      p.flagged = true;
                                    }))));
  // The patch leaves answered alone, so it must still be 0.
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE seen=1 AND flagged=1 AND answered=0"), 3);
  // Two operations for three messages: those in account a share one. The kind is stored as a JSON
  // string, hence the inner quotes.
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE kind='\"SetFlags\"' AND state='pending'"), 2);
  EXPECT_EQ(query_int("SELECT unread_count FROM folders WHERE id=10"), 0);
  EXPECT_EQ(scheduler->requests(), (std::vector<Request>{{a, false}, {b, false}})) << "lower account first";
}

// Each selection pairs a message of the IMAP account a, which could be changed, with one of b
// under the kind being tried. If b's kind is not supported, the message in a must stay unseen too.
TEST_F(FlagChanges, OnlyKindsWhoseFlagsAreReplayedTakeFlagChanges) {
  const std::pair<std::string, bool> kinds[] = {{"corvane", true}, {"ews", true},    {"imap", true},
                                                {"gmail", true},   {"graph", false}, {"caldav", false},
                                                {"pop3", false}};
  auto fine = messages(a, 10, true, true, 1);
  int folder = 20;
  for (const auto& [kind, takes] : kinds) {
    SCOPED_TRACE(kind);
    // Account b is relabelled for each round instead of adding an account per kind.
    exec_sql("UPDATE accounts SET kind='" + kind + "' WHERE id=" + std::to_string(b));
    // Messages of earlier rounds stay in the database. Without this reset the second round would
    // count three seen messages instead of two.
    exec_sql("UPDATE messages SET seen=0");
    // A new folder number in each round keeps the row ids unique, starting with folder 21 and
    // message 21000.
    auto other = messages(b, ++folder, true, true, 1);
    auto changed =
        run(set_message_flags(core(), {fine[0], other[0]}, patch_of([](FlagsPatch& p) { p.seen = true; })));
    if (takes) {
      EXPECT_TRUE(changed) << changed.error().message;
      EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE seen=1"), 2);
      continue;
    }
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(),
              (CoreError{"Protocol", "Flag changes are not supported for this provider yet", false}));
    EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE seen=1"), 0)
        << "nothing of the selection changes";
  }
}

// The acceptable message comes first both times, so a change applied message by message would
// already have touched it when the second one is refused. Neither flags nor replay operations may
// remain.
TEST_F(FlagChanges, OneRefusedMessageLeavesEveryMessageUnchanged) {
  auto fine = messages(a, 10, true, true, 1);
  auto unmapped = messages(b, 20, true, true, 1, /*remote=*/false);
  EXPECT_EQ(
      run(set_message_flags(core(), {fine[0], unmapped[0]}, patch_of([](FlagsPatch& p) { p.seen = true; })))
          .error(),
      (CoreError{"Conflict", "Message has no server mapping", false}));
  EXPECT_EQ(run(set_message_flags(core(), {fine[0], LocalId::from_row(777777)},
                                  patch_of([](FlagsPatch& p) { p.seen = true; })))
                .error(),
            (CoreError{"NotFound", "Item not found", false}));
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE seen=1"), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE kind='\"SetFlags\"'"), 0);
}

// The flags and their replay operations are stored before the scheduler is asked. A failure there
// is returned to the caller but undoes nothing, so both messages stay seen and both operations
// stay pending.
TEST_F(FlagChanges, AFailedSyncRequestIsTheAnswerAndTheChangeStays) {
  auto in_a = messages(a, 10, true, true, 1);
  auto in_b = messages(b, 20, true, true, 1);
  // Fails one request, the one for a, since the lower account is asked first.
  scheduler->fail_next_schedules(1);
  auto changed =
      run(set_message_flags(core(), {in_a[0], in_b[0]}, patch_of([](FlagsPatch& p) { p.seen = true; })));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "Sync scheduler unavailable");
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE seen=1"), 2);
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE kind='\"SetFlags\"' AND state='pending'"), 2);
  EXPECT_TRUE(scheduler->requests().empty()) << "the account after the failed request is not asked";
  // A scheduler that is unavailable says nothing about the account, so its status must not turn to
  // error.
  EXPECT_EQ(query_int("SELECT count(*) FROM accounts WHERE status='error'"), 0);
}

// Local messages have no server behind them, so the change is final once it is stored: no
// operation to replay and no account to sync.
TEST_F(FlagChanges, LocalFoldersMessagesChangeWithoutSyncOrReplay) {
  const auto local = core().local_folders().value();
  const auto inbox =
      query_int("SELECT id FROM folders WHERE account_id=" + std::to_string(local) + " AND role='inbox'");
  exec_sql("INSERT INTO threads(id,account_id) VALUES(900," + std::to_string(local) + ")");
  // No remote id is given. In an ordinary account that would be refused for lack of a server
  // mapping; here it must not matter.
  exec_sql(
      "INSERT INTO "
      "messages(id,account_id,folder_id,thread_id,size,received_at,to_json,cc_json,subject,snippet,from_json)"
      " VALUES(900," +
      std::to_string(local) + "," + std::to_string(inbox) + ",900,10,0,'[]','[]','s','','[]')");
  ASSERT_TRUE(run(set_message_flags(core(), {LocalId::from_row(900)},
                                    patch_of([](FlagsPatch& p) { p.flagged = true; }))));
  EXPECT_EQ(query_int("SELECT flagged FROM messages WHERE id=900"), 1);
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE kind='\"SetFlags\"'"), 0);
  EXPECT_TRUE(scheduler->requests().empty());
}

}  // namespace
