// Erasing removed accounts in the background, resuming erasures at the next opening, and the store
// steps the erasure is made of.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core_fixture.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/model/local_op.hpp"
#include "quillpost_core/object/account_removal.hpp"
#include "quillpost_core/object/accounts/credentials.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/schema_store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

namespace {

using quillpost_core::testing::imap_settings;
using namespace quillpost_core;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;
using quillpost_core::account_removal::CleanupProgress;
namespace qs = quillpost_store;

// The digits go between the quotes of an SQL x'' literal, which is how the tests name a blob by
// its address.
std::string hex(const Fingerprint& address) {
  return quillpost_contracts::identity::fingerprint_to_hex(address);
}
std::string id_text(std::int64_t id) { return std::to_string(id); }

// `count` messages of the account in a folder of its own, ids first_id, first_id+1, ...
std::string messages_sql(std::int64_t account, std::int64_t folder, std::int64_t first_id, int count) {
  // The recursive query counts i from 0 to count-1, so messages_sql(a, 100, 10000, 300) inserts
  // ids 10000 to 10299 into folder 100. The row for 0 comes without a test, so count must be at
  // least 1. The folder is inserted too, so a folder id can be used once per store. The text ends
  // in a semicolon so that calls can be joined into one batch.
  return "INSERT INTO folders(id,account_id,name,full_path) VALUES(" + id_text(folder) + "," +
         id_text(account) +
         ",'F','F');"
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<" +
         std::to_string(count) +
         ") INSERT INTO messages(id,account_id,folder_id,received_at,from_json) SELECT " + id_text(first_id) +
         "+i," + id_text(account) + "," + id_text(folder) + ",0,'[]' FROM n;";
}

// Gives a message a full-text entry with `word` as its body, as the mail writers do.
std::string indexed_sql(std::int64_t message, const std::string& word) {
  // The sidecar and the full-text row carry the same five values and have to be changed together.
  // The message id doubles as the full-text row id, which the map row records. The word goes into
  // the SQL as it stands, so it must not contain an apostrophe.
  qs::MessageSidecar sidecar;
  sidecar.index = qs::SearchDocument{"subject", "from", "to", word, ""};
  return "UPDATE messages SET sidecar_json='" + qs::write_message_sidecar(sidecar) +
         "' WHERE id=" + id_text(message) +
         ";INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) VALUES(" +
         id_text(message) + ",'subject','from','to','" + word +
         "','');INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES(" + id_text(message) + "," +
         id_text(message) + ");";
}

// Fixture for driving the background clean-up by hand. After open_with_clock the clean-up sleeps
// on a manual clock, so it moves on when a test advances that clock or calls wake, and tests can
// look at the store between cycles.
class AccountRemoval : public quillpost_core::testing::CoreFixture {
 protected:
  void open_with_clock() {
    CoreOptions options;
    options.clock = clock;
    auto opened = open_core(std::move(options));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    core_.emplace(std::move(*opened));
    // The first cycle starts with the opening; wait for it so that later cycles are the test's own.
    drive_cycle_after(0);
  }

  // Lets the clean-up run until a cycle after `after` has finished, moving the clock over the pauses
  // between purge steps. The clean-up is the only sleeper on this clock.
  CleanupProgress drive_cycle_after(std::uint64_t after) {
    // Waiting for the sleeper first means progress is read while the clean-up rests. If the sleep
    // seen is still the one from before a wake, the count has not passed `after` yet and the loop
    // simply goes round again. An erasure with several purge steps needs several rounds, one for
    // each pause.
    for (;;) {
      clock->wait_for_sleepers(1);
      const auto progress = core().account_removals().progress();
      if (progress.cycles > after) return progress;
      clock->advance(account_removal::kStepPause);
    }
  }
  // Read this before the removal or wake that sets off a cycle. Read afterwards, it may already
  // include that cycle, and drive_cycle_after would then wait for one more.
  std::uint64_t cycles() { return core().account_removals().progress().cycles; }

  // The checks here are EXPECT because gtest's fatal assertions need a function that returns void.
  // On failure the test is marked as failed and goes on with id 0.
  std::int64_t add(const std::string& email) {
    auto added = qs::add_account(core().store(), imap_settings(email), std::nullopt);
    EXPECT_TRUE(added.has_value());
    return added ? added->id.value() : 0;
  }
  // Storing the same bytes again gives the same address and adds a reference, so a test calls this
  // once for each holder it sets up.
  Fingerprint put_blob(const std::string& text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto stored = qs::blobs::put_blob(core().store(), bytes);
    EXPECT_TRUE(stored.has_value());
    return stored ? *stored : Fingerprint{};
  }
  bool blob_file_exists(const Fingerprint& address) {
    return std::filesystem::exists(qs::blobs::blob_path(core().store().data_dir(), address));
  }
  std::int64_t refcount(const Fingerprint& address) {
    // The -1 stands for a missing row, which keeps an erased blob apart from one whose count has
    // dropped to 0.
    return query_int("SELECT coalesce((SELECT refcount FROM blobs WHERE hash=x'" + hex(address) + "'),-1)");
  }
  bool marked(std::int64_t account) {
    // The mark is a settings row with the account id at the end of its key. These rows are the
    // queue that list_account_removals reads, so inserting one by SQL is enough to queue an
    // account.
    return query_int("SELECT count(*) FROM settings WHERE key='internal.account_removal." + id_text(account) +
                     "'") == 1;
  }
  bool has_secret(const std::string& entry) { return keychain->entries().contains(entry); }

  std::shared_ptr<quillpost_platform::ManualClock> clock =
      std::make_shared<quillpost_platform::ManualClock>();
};

// Gives two accounts the same kinds of data, removes a and then looks at each kind from both
// sides: a's part has to be gone and b's part untouched. A new kind of per-account data belongs in
// the setup loop and in both groups of checks.
TEST_F(AccountRemoval, ErasesEverythingOfTheAccountAndNothingOfTheOthers) {
  open_with_clock();
  const auto a = add("a@example.test");
  const auto b = add("b@example.test");
  const auto& store = core().store();

  // At most 128 messages go in one purge step, lowest ids first, so a's 300 take three steps.
  // Message 10001 falls in the first step and 10299 in the last, which covers index entries at
  // both ends of the erasure.
  exec_sql(messages_sql(a, 100, 10000, 300) + messages_sql(b, 200, 20000, 1) +
           indexed_sql(10001, "alphaword") + indexed_sql(10299, "alphaword") +
           indexed_sql(20000, "bravoword"));
  // One blob only a's message holds, one shared by a's and b's messages, one held by a's queued send.
  const auto own = put_blob("only a");
  // The content is stored three times for its three holders: message 10002 of a, message 20000 of
  // b and a's parked upload. Erasing a gives two references back, so 3 - 2 = 1 has to remain at
  // the end.
  const auto shared = put_blob("shared");
  ASSERT_EQ(put_blob("shared"), shared);
  ASSERT_EQ(put_blob("shared"), shared);
  const auto sent = put_blob("queued send");
  exec_sql("UPDATE messages SET blob_hash=x'" + hex(own) +
           "' WHERE id=10001;UPDATE messages SET blob_hash=x'" + hex(shared) + "' WHERE id IN(10002,20000)");
  // No message points at this blob. Its one reference sits in the payload of the queued operation,
  // so the erasure has to read the payloads of a's operations before dropping them.
  qs::send_replay::SendPayload send;
  send.draft_id = LocalId::from_row(10003);
  send.revision = 1;
  send.blob_ref = sent;
  // A draft upload that the replay parked as failed still holds its own reference.
  qs::DraftPayload parked;
  parked.draft_id = LocalId::from_row(10004);
  parked.revision = 1;
  parked.blob_ref = shared;
  parked.folder = {LocalId::from_row(a), "Drafts", std::nullopt};
  // One operation is pending and the other failed, to show that references are given back in
  // either state.
  exec_sql("INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) VALUES(500," +
           id_text(a) + ",'" +
           quillpost_contracts::model::to_store_text(quillpost_contracts::model::LocalOpKind::Send) + "','" +
           send.serialize() + "','pending',0),(501," + id_text(a) + ",'" +
           quillpost_contracts::model::to_store_text(quillpost_contracts::model::LocalOpKind::CreateDraft) +
           "','" + qs::write_stored_json(parked) + "','failed',0)");
  // Per-account settings, a reminder, creation records of calendars, finished jobs.
  for (auto account : {a, b}) {
    // Some rows do not carry the account id in the key's usual place. The event_creation key names
    // the calendar, 300 plus the account id, and the reminder owner row has the account in its
    // value. The erasure therefore has to find them through the calendar and through the value.
    const auto id = id_text(account);
    const auto calendar = id_text(300 + account);
    exec_sql(
        "INSERT INTO settings(key,value_json) VALUES('internal.mail_download.v1." + id +
        "','{}'),"
        "('internal.all_headers.v1." +
        id + "','true'),('internal.sync_staging_folders." + id + "','[1]'),('internal.drive.url." + id +
        "','\"https://drive\"'),"
        "('internal.reminder_owner.r" +
        id + "','" + id + "'),('internal.event_creation." + calendar +
        ".abc','{}');INSERT INTO reminder_states(key,updated_at) VALUES('r" + id +
        "','x');"
        "INSERT INTO calendars(id,account_id,name,colour) VALUES(" +
        calendar + "," + id +
        ",'C','#000000');"
        "INSERT INTO jobs(kind,source_json,target_json,state,created_at,updated_at) VALUES('CopyMessages',"
        "'{\"account_id\":\"" +
        id + "\"}','{\"account_id\":\"1\"}','done',0,0)");
    // Two separate secrets are stored per account, the mail credential and the drive sign-in, and
    // the erasure must remove both.
    ASSERT_TRUE(
        keychain->store_secret(accounts::account_credential_key(store, LocalId::from_row(account)), "pw"));
    ASSERT_TRUE(keychain->store_secret(
        account_removal::drive_credential_key(store, LocalId::from_row(account)), "d"));
  }

  // Taken before the removal, since the clean-up may run as soon as the mark is set.
  const auto before = cycles();
  ASSERT_TRUE(run(remove_account(core(), LocalId::from_row(a))));
  const auto progress = drive_cycle_after(before);
  EXPECT_TRUE(progress.clean);

  // Table and filter column travel as one string, so "messages WHERE account_id" becomes a count
  // over messages with account_id equal to a.
  for (const char* table : {"accounts WHERE id", "messages WHERE account_id", "folders WHERE account_id",
                            "local_ops WHERE account_id", "calendars WHERE account_id"}) {
    EXPECT_EQ(query_int(std::string("SELECT count(*) FROM ") + table + "=" + id_text(a)), 0) << table;
  }
  // Operations are missing from this list because b was given none. The expected 1 holds for each
  // entry since b has one message, one folder and one calendar.
  for (const char* table : {"accounts WHERE id", "messages WHERE account_id", "folders WHERE account_id",
                            "calendars WHERE account_id"}) {
    EXPECT_EQ(query_int(std::string("SELECT count(*) FROM ") + table + "=" + id_text(b)), 1) << table;
  }
  EXPECT_EQ(query_int("SELECT count(*) FROM settings WHERE key IN('internal.account_removal." + id_text(a) +
                      "','internal.mail_download.v1." + id_text(a) + "','internal.all_headers.v1." +
                      id_text(a) + "','internal.drive.url." + id_text(a) + "','internal.reminder_owner.r" +
                      id_text(a) + "','internal.event_creation." + id_text(300 + a) + ".abc')"),
            0);
  // An exact 6 shows that each of the rows written for b in the loop is still there. A match on
  // the bare id that reached too far would lower it.
  EXPECT_EQ(query_int("SELECT count(*) FROM settings WHERE key IN('internal.mail_download.v1." + id_text(b) +
                      "','internal.all_headers.v1." + id_text(b) + "','internal.sync_staging_folders." +
                      id_text(b) + "','internal.drive.url." + id_text(b) + "','internal.reminder_owner.r" +
                      id_text(b) + "','internal.event_creation." + id_text(300 + b) + ".abc')"),
            6);
  EXPECT_EQ(query_int("SELECT count(*) FROM reminder_states"), 1);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'alphaword'"), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'bravoword'"), 1);
  // Three messages were indexed, two of a and one of b, so a single map row is b's.
  EXPECT_EQ(query_int("SELECT count(*) FROM messages_fts_map"), 1);
  EXPECT_EQ(refcount(own), -1);
  EXPECT_FALSE(blob_file_exists(own));
  EXPECT_EQ(refcount(sent), -1);
  EXPECT_FALSE(blob_file_exists(sent));
  EXPECT_EQ(refcount(shared), 1) << "b's reference stays; a's message and its parked upload gave theirs back";
  EXPECT_TRUE(blob_file_exists(shared));
  EXPECT_EQ(query_int("SELECT count(*) FROM jobs WHERE source_json LIKE '%\"" + id_text(a) + "\"%'"), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM jobs"), 1);
  // The value 10299 is a's highest message id, 10000 + 300 - 1.
  EXPECT_GE(query_int("SELECT value_json FROM settings WHERE key='internal.draft_sequence'"), 10299)
      << "ids of the erased messages are never handed out again";
  EXPECT_FALSE(has_secret(accounts::account_credential_key(store, LocalId::from_row(a))));
  EXPECT_FALSE(has_secret(account_removal::drive_credential_key(store, LocalId::from_row(a))));
  EXPECT_TRUE(has_secret(accounts::account_credential_key(store, LocalId::from_row(b))));
  EXPECT_TRUE(has_secret(account_removal::drive_credential_key(store, LocalId::from_row(b))));
  // The account's uuid row outlives the account with its account_id cleared, and a record under
  // deleted/ plus that uuid has to match it.
  EXPECT_EQ(query_int("SELECT count(*) FROM configuration_records r JOIN configuration_accounts c ON "
                      "r.key='deleted/'||c.uuid WHERE c.account_id IS NULL"),
            1)
      << "the portable id keeps naming the tombstone for the other devices";
  EXPECT_EQ(scheduler->forgotten(), (std::vector<std::int64_t>{a, a}))
      << "at the mark and again by the erasure";
  auto pending = qs::accounts::list_account_removals(store);
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(pending->empty());
}

// Holds the file work lock across the removal to separate its two halves: the call that sets the
// mark and returns, and the background erasure that has to wait for the lock.
TEST_F(AccountRemoval, WaitsForFileWorkAndStopsSyncOnlyOnceItHasThePermits) {
  open_with_clock();
  const auto a = add("a@example.test");
  exec_sql(messages_sql(a, 100, 10000, 3));
  // Drops what opening and adding may have recorded, so that forgotten() holds the removal's own
  // calls from here on.
  scheduler->clear();
  auto file_work = run(core().file_work_lock().lock());
  ASSERT_TRUE(file_work.has_value());
  const auto before = cycles();
  ASSERT_TRUE(run(remove_account(core(), LocalId::from_row(a))));
  while (core().file_work_lock().waiter_count() == 0) std::this_thread::yield();
  // A waiter on the lock shows that the erasure has started and is stuck there, so the three
  // messages are still present because it waits and not because it has yet to run.
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE account_id=" + id_text(a)), 3);
  EXPECT_EQ(scheduler->forgotten(), (std::vector<std::int64_t>{a})) << "only the mark's";
  file_work->unlock();
  EXPECT_TRUE(drive_cycle_after(before).clean);
  EXPECT_EQ(query_int("SELECT count(*) FROM accounts WHERE id=" + id_text(a)), 0);
  // The second entry appears after the permit is free, which ties the erasure's own stop of the
  // sync to holding the permits.
  EXPECT_EQ(scheduler->forgotten(), (std::vector<std::int64_t>{a, a}));
}

TEST_F(AccountRemoval, ErasureAlsoWaitsForAttachmentAndTransferWork) {
  open_with_clock();
  using WorkLock = quillpost_platform::AsyncMutex& (Core::*)() const;
  // Pointers to the accessors let one body test both locks. The lock itself is fetched inside the
  // loop from the open core.
  const std::pair<const char*, WorkLock> locks[] = {{"attachment work", &Core::attachment_work_lock},
                                                    {"transfer work", &Core::transfer_work_lock}};
  int n = 0;
  for (const auto& [what, lock_of] : locks) {
    SCOPED_TRACE(what);
    ++n;
    const auto a = add("w" + std::to_string(n) + "@example.test");
    // Ids grow with the round, folder 100 with messages from 10000 and then folder 200 with
    // messages from 20000, so the rounds share no ids in the one store.
    exec_sql(messages_sql(a, 100 * n, 10000 * n, 2));
    auto& lock = (core().*lock_of)();
    auto work = run(lock.lock());
    ASSERT_TRUE(work.has_value());
    const auto before = cycles();
    ASSERT_TRUE(run(remove_account(core(), LocalId::from_row(a))));
    while (lock.waiter_count() == 0) std::this_thread::yield();
    EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE account_id=" + id_text(a)), 2)
        << "nothing is erased while the work runs";
    work->unlock();
    EXPECT_TRUE(drive_cycle_after(before).clean);
    EXPECT_EQ(query_int("SELECT count(*) FROM accounts WHERE id=" + id_text(a)), 0);
  }
}

// Two accounts are queued together while one of them cannot be erased. The cycle must count as
// failed, keep that account whole and still finish the other; the retry then completes the first.
TEST_F(AccountRemoval, BusyOutboundLockDelaysTheErasureUntilTheNextCycle) {
  open_with_clock();
  const auto a = add("a@example.test");
  const auto b = add("b@example.test");
  exec_sql(messages_sql(a, 100, 10000, 5) + messages_sql(b, 200, 20000, 2));
  // A send of a is on its way: it holds a's outbound lock.
  auto sending = qs::lock_outbound_file(core().store(), a);
  ASSERT_TRUE(sending.has_value());
  // Both marks are in place before the cycle reads its list.
  exec_sql("INSERT INTO settings(key,value_json) VALUES('internal.account_removal." + id_text(a) +
           "','true'),('internal.account_removal." + id_text(b) + "','true')");
  const auto before = cycles();
  ::testing::internal::CaptureStderr();
  // The marks were written by SQL and not by remove_account, so the clean-up has to be woken by
  // hand.
  core().account_removals().wake();
  const auto failed = drive_cycle_after(before);
  // The text is fetched after the cycle has finished, since the retry message is written by the
  // clean-up while it runs.
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(failed.clean);
  EXPECT_NE(errors.find("Background account cleanup will retry (Busy)\n"), std::string::npos) << errors;
  EXPECT_TRUE(marked(a));
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE account_id=" + id_text(a)), 5)
      << "nothing of a is gone";
  EXPECT_FALSE(marked(b)) << "one account's failure does not hold the others back";
  EXPECT_EQ(query_int("SELECT count(*) FROM accounts WHERE id=" + id_text(b)), 0);

  // Closing the file gives up the outbound lock, so the next attempt on a can take it.
  sending->close();
  // The retry sleep has to be registered before the clock moves. An advance made earlier would be
  // over before that sleep began, and the retry would stay a full period away.
  clock->wait_for_sleepers(1);
  clock->advance(account_removal::kRetryPeriod);
  EXPECT_TRUE(drive_cycle_after(failed.cycles).clean);
  EXPECT_FALSE(marked(a));
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE account_id=" + id_text(a)), 0);
}

// Checks for unfinished transfers at two moments. First remove_account itself refuses and leaves
// no mark; then a job that turns up after the mark makes the erasure stop, with mark and messages
// kept until the job is cancelled.
TEST_F(AccountRemoval, UnfinishedTransfersHoldTheMarkAndTheErasureBack) {
  open_with_clock();
  const auto a = add("a@example.test");
  exec_sql(messages_sql(a, 100, 10000, 2));
  // The id is fixed at 7 so that the job_items row below can refer to it. The earlier job has to
  // be deleted before this text is run again.
  const auto job_of_a = [&](const std::string& state) {
    return "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) "
           "VALUES(7,'CopyMessages','{"
           "\"account_id\":\"" +
           id_text(a) + "\"}','{\"account_id\":\"1\"}','" + state + "',0,0)";
  };
  // A finished copy whose staged content is still held counts as unfinished.
  exec_sql(job_of_a("done") +
           ";INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint) VALUES(7,1,'m',10000,x'" +
           std::string(64, '0') + "')");
  const CoreError unfinished{"Conflict", "Finish or cancel this account's transfers before removing it",
                             false};
  // The whole error is compared, so a change to its code, text or flag fails here as well.
  EXPECT_EQ(run(remove_account(core(), LocalId::from_row(a))).error(), unfinished);
  EXPECT_FALSE(marked(a));

  exec_sql("DELETE FROM job_items;DELETE FROM jobs");
  // The erasure waits for the file work while a transfer that got going just before the mark is recorded.
  auto file_work = run(core().file_work_lock().lock());
  ASSERT_TRUE(file_work.has_value());
  const auto before = cycles();
  ASSERT_TRUE(run(remove_account(core(), LocalId::from_row(a))));
  // The job is recorded after remove_account has accepted the account but before the erasure gets
  // the file work permit. The check made at the mark cannot see it, so the erasure must check
  // again once it holds the lock.
  exec_sql(job_of_a("running"));
  file_work->unlock();
  const auto held = drive_cycle_after(before);
  EXPECT_FALSE(held.clean);
  EXPECT_TRUE(marked(a));
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE account_id=" + id_text(a)), 2);

  exec_sql("UPDATE jobs SET state='cancelled'");
  // Waking starts the next attempt at once, without moving the clock over the retry period.
  core().account_removals().wake();
  EXPECT_TRUE(drive_cycle_after(held.cycles).clean);
  EXPECT_FALSE(marked(a));
  EXPECT_EQ(query_int("SELECT count(*) FROM jobs"), 0) << "the account's jobs go with it";
}

TEST_F(AccountRemoval, LocalFoldersIsNeverErasedEvenWithAStrayMark) {
  open_with_clock();
  const auto local = core().local_folders().value();
  // The message goes into whichever folder of the local account the query finds first. Without a
  // folder the insert would add nothing and the count of message 900 below would fail.
  exec_sql("INSERT INTO messages(id,account_id,folder_id,received_at,from_json) SELECT 900," +
           id_text(local) + ",id,0,'[]' FROM folders WHERE account_id=" + id_text(local) +
           " LIMIT 1;"
           "INSERT INTO settings(key,value_json) VALUES('internal.account_removal." +
           id_text(local) + "','true')");
  const auto before = cycles();
  core().account_removals().wake();
  // A mark on this account makes the cycle unclean instead of being passed over in silence, and
  // the message and the account row both stay.
  EXPECT_FALSE(drive_cycle_after(before).clean);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE id=900"), 1);
  EXPECT_EQ(query_int("SELECT count(*) FROM accounts WHERE id=" + id_text(local)), 1);
}

// A clean-up step that does not complete stops the erasure with the step's name and leaves the mark.
TEST_F(AccountRemoval, AnAttachmentCleanupThatDoesNotCompleteNamesItsStep) {
  CoreOptions options;
  // With the background clean-up off, the direct call below is what acts on the mark, so no cycle
  // can race with it and no clock has to be driven.
  options.account_cleanup = false;
  auto opened = open_core(std::move(options));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  core_.emplace(std::move(*opened));
  const auto account = add("gone@example.test");
  exec_sql("INSERT INTO settings(key,value_json) VALUES('internal.account_removal." + id_text(account) +
           "','true')");
  // Takes the core's own clean-up steps and swaps one of them, so the rest of the erasure runs as
  // it does in the background.
  auto context = core().cleanup_context();
  // The step throws instead of returning an error. The erasure has to catch that and report the
  // step by its fixed text; the exception's own words do not show up in the result.
  context.purge_previews = [](const qs::Store&, LocalId) -> std::expected<void, CoreError> {
    throw std::runtime_error("preview folder vanished");
  };
  auto erased = run(account_removal::cleanup_removed_account(context, LocalId::from_row(account)));
  ASSERT_FALSE(erased);
  EXPECT_EQ(erased.error(), protocol_error("Attachment cleanup worker stopped"));
  // The mark has to outlive the failure, because it is what lets a later cycle find the account
  // again.
  EXPECT_TRUE(marked(account));
  EXPECT_EQ(query_int("SELECT count(*) FROM accounts WHERE id=" + id_text(account)), 1);
}

TEST_F(AccountRemoval, IdleCyclesFollowTheirPeriod) {
  open_with_clock();
  const auto before = cycles();
  // Nothing wakes the clean-up here and no account is queued, so the passing of the idle period is
  // what starts the cycle, and a cycle without work counts as clean.
  clock->advance(account_removal::kIdlePeriod);
  EXPECT_TRUE(drive_cycle_after(before).clean);
}

// --- the store steps
// ----------------------------------------------------------------------------------------

TEST_F(AccountRemoval, PurgeStepsDeleteAtMost128MessagesEach) {
  open_with_clock();
  const auto a = add("a@example.test");
  const auto& store = core().store();
  exec_sql(messages_sql(a, 100, 10000, 300));
  // Without a mark the step refuses and deletes nothing, so a call with the wrong id cannot empty
  // an account that was not queued.
  EXPECT_EQ(qs::accounts::purge_removed_account_step(store, a).error().message(),
            "Account removal was not queued");
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE account_id=" + id_text(a)), 300);
  // Marked behind the clean-up's back, so that only this test's steps run.
  exec_sql("INSERT INTO settings(key,value_json) VALUES('internal.account_removal." + id_text(a) +
           "','true')");
  // The counts follow from the limit: 300 - 128 = 172, 172 - 128 = 44, and the third step takes
  // the last 44.
  for (int left : {172, 44, 0}) {
    auto step = qs::accounts::purge_removed_account_step(store, a);
    ASSERT_TRUE(step.has_value());
    // False means there is more to do. The step that deletes the last messages still says so, as
    // the account row is left for a further step, which then returns true.
    EXPECT_FALSE(*step);
    EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE account_id=" + id_text(a)), left);
    // With 172 left the lowest id is 10300 - 172 = 10128, just above the 128 ids deleted first.
    // When none are left, the query gives -1.
    EXPECT_EQ(query_int("SELECT coalesce(min(id),-1) FROM messages WHERE account_id=" + id_text(a)),
              left ? 10300 - left : -1)
        << "lowest ids first";
  }
  auto last = qs::accounts::purge_removed_account_step(store, a);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(*last);
  EXPECT_EQ(query_int("SELECT count(*) FROM accounts WHERE id=" + id_text(a)), 0);
  EXPECT_TRUE(marked(a)) << "only the final step takes the mark away";
  // While the mark exists, a missing account row is read as already purged, so a run that stopped
  // between the purge and the final step can be repeated.
  EXPECT_TRUE(qs::accounts::purge_account(store, a)) << "purging a purged account changes nothing";
  ASSERT_TRUE(qs::accounts::finish_account_removal(store, a));
  EXPECT_FALSE(marked(a));
  // Once the mark has gone too, nothing tells a purged account from one that was never there, and
  // the same call fails with NotFound.
  EXPECT_EQ(qs::accounts::purge_account(store, a).error().kind(), qs::StoreErrorKind::NotFound);
}

TEST_F(AccountRemoval, APurgeStepThatFindsAnUncountedReferenceChangesNothing) {
  open_with_clock();
  const auto a = add("a@example.test");
  // The blob row says 0 references although message 10002 points at it, so its count cannot be
  // lowered. All three messages fall in one step, whose failure must also bring back messages
  // 10000 and 10001 and the index entry of 10000.
  exec_sql(messages_sql(a, 100, 10000, 3) + indexed_sql(10000, "alphaword") +
           "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(zeroblob(32),1,1,0,0);"
           "UPDATE messages SET blob_hash=zeroblob(32) WHERE id=10002;"
           "INSERT INTO settings(key,value_json) VALUES('internal.account_removal." +
           id_text(a) + "','true')");
  auto step = qs::accounts::purge_removed_account_step(core().store(), a);
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error().message(), "Account cache reference is missing");
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE account_id=" + id_text(a)), 3);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'alphaword'"), 1);
}

TEST_F(AccountRemoval, RemovalReceiptsMustNameAnAccount) {
  // Reads marks with many endings one at a time. The part after the prefix has to be a whole
  // positive 64-bit number, and a single bad one fails the entire listing instead of being
  // skipped.
  open_with_clock();
  struct Case {
    const char* suffix;
    std::optional<std::int64_t> listed;  // none: the listing fails
  };
  // A leading plus is accepted and reads as plain 5. The largest signed 64-bit value passes and
  // the next number up fails, as do zero, negatives, letters, an empty ending and a trailing
  // space.
  const Case cases[] = {
      {"5", 5},
      {"+5", 5},
      {"9223372036854775807", INT64_MAX},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"5 ", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    // The previous receipt is deleted first, so the result depends on this case alone.
    exec_sql(std::string("DELETE FROM settings WHERE key LIKE 'internal.account_removal.%';INSERT INTO "
                         "settings(key,value_json) VALUES('internal.account_removal.") +
             c.suffix + "','true')");
    auto listed = qs::accounts::list_account_removals(core().store());
    if (c.listed) {
      ASSERT_TRUE(listed.has_value()) << c.suffix;
      EXPECT_EQ(*listed, (std::vector<LocalId>{LocalId::from_row(*c.listed)})) << c.suffix;
    } else {
      ASSERT_FALSE(listed.has_value()) << c.suffix;
      EXPECT_EQ(listed.error().message(), "Invalid account removal receipt") << c.suffix;
    }
  }
  exec_sql(
      "DELETE FROM settings WHERE key LIKE 'internal.account_removal.%';INSERT INTO settings(key,value_json) "
      "VALUES('INTERNAL.ACCOUNT_REMOVAL.5','true')");
  EXPECT_FALSE(qs::accounts::list_account_removals(core().store()).has_value())
      << "the pattern ignores case, the "
         "check does not";
  // SQLite's LIKE ignores ASCII case, so this also removes the upper-case key and leaves no bad
  // receipt for the clean-up to find.
  exec_sql("DELETE FROM settings WHERE key LIKE 'internal.account_removal.%'");
}

// Walks through the conditions for a removal that came from another device, putting one right at a
// time: the exchange is on, the generation is current, a deletion record exists and no
// unsynchronized draft is left.
TEST_F(AccountRemoval, ARemovalFromAnotherDeviceOnlyProceedsWithoutLocalWork) {
  open_with_clock();
  const auto a = add("a@example.test");
  const auto& store = core().store();
  // Tries the mark and the purge with the same generation and expects both to accept or both to
  // refuse. It returns the mark's message, or an empty string on success. A success would leave
  // the account marked and purged, so this is used for the refusals alone.
  const auto refusal = [&](std::int64_t generation) {
    auto marked_now = qs::begin_account_removal(store, a, generation);
    auto purged_now = qs::accounts::purge_account(store, a, generation);
    EXPECT_EQ(marked_now.has_value(), purged_now.has_value());
    return marked_now ? std::string() : std::string(marked_now.error().message());
  };
  // The exchange is off on this device: no removal from elsewhere can apply.
  EXPECT_EQ(refusal(0), "Configuration synchronization was stopped or reconfigured");
  exec_sql("UPDATE configuration_meta SET enabled=1,generation=5 WHERE id=1");
  // The stored generation is now 5, so 4 belongs to an earlier configuration and is refused like a
  // disabled exchange. With 5 the check passes and the missing deletion record is what stops it.
  EXPECT_EQ(refusal(4), "Configuration synchronization was stopped or reconfigured");
  EXPECT_EQ(refusal(5), "Shared account removal is no longer pending");
  // Adds the deletion record for the account's uuid together with a draft that has no remote id,
  // so the refusal moves on from the missing record to the local work.
  exec_sql(
      "INSERT INTO configuration_records(key,counter,device,value_json) SELECT 'deleted/'||uuid,9,"
      "'0b8e2f6a-3c1d-4e5f-8a9b-1c2d3e4f5a6b','true' FROM configuration_accounts WHERE account_id=" +
      id_text(a) + ";" + messages_sql(a, 100, 10000, 1) + "UPDATE messages SET draft=1 WHERE id=10000");
  EXPECT_EQ(refusal(5),
            "An account removed on another computer still has unsynchronized local drafts or unsent changes. "
            "Resolve "
            "them or remove the account here to finish");
  EXPECT_FALSE(marked(a));
  EXPECT_EQ(query_int("SELECT count(*) FROM accounts WHERE id=" + id_text(a)), 1);
  // With a remote id the draft counts as synchronized, and nothing local is left that the removal
  // would lose.
  exec_sql("UPDATE messages SET remote_id='r1' WHERE id=10000");
  ASSERT_TRUE(qs::begin_account_removal(store, a, 5));
  EXPECT_TRUE(marked(a));
}

// --- resuming at the opening
// --------------------------------------------------------------------------------

struct HalfDone {
  // Becomes the last part of the test's name, where gtest accepts letters, digits and underscores.
  const char* name;
  bool purged;  // the run stopped after the last purge step (row gone), else after the first step
};

// Adds the half-done state as a parameter to the removal fixture, so the recovery test can use the
// same helpers and clock.
class RemovalRecovery : public AccountRemoval, public ::testing::WithParamInterface<HalfDone> {};

TEST_P(RemovalRecovery, TheNextOpeningFinishesTheErasure) {
  std::int64_t a = 0;
  Fingerprint content;
  {
    // A previous run: the account was marked and its erasure stopped part of the way.
    auto store = qs::open_store(dir.path());
    ASSERT_TRUE(store.has_value());
    auto added = qs::add_account(*store, imap_settings("a@example.test"), std::nullopt);
    ASSERT_TRUE(added.has_value());
    a = added->id.value();
    const std::vector<std::uint8_t> bytes{'m', 'a', 'i', 'l'};
    auto stored = qs::blobs::put_blob(*store, bytes);
    ASSERT_TRUE(stored.has_value());
    content = *stored;
    // Message 10199 is the last of 200. After a single step, which takes 10000 to 10127, its index
    // entry and blob are still there for the next opening to clean up.
    exec_sql(messages_sql(a, 100, 10000, 200) + indexed_sql(10199, "alphaword") +
             "UPDATE messages SET blob_hash=x'" + hex(content) +
             "' WHERE id=10199;INSERT INTO settings(key,value_json) VALUES('internal.account_removal." +
             id_text(a) + "','true')");
    // The store steps do not touch the keychain, so this secret survives both stopping points. The
    // resumed erasure has to remove it even when the account row has already gone.
    ASSERT_TRUE(keychain->store_secret(accounts::account_credential_key(*store, added->id), "pw"));
    for (;;) {
      auto step = qs::accounts::purge_removed_account_step(*store, a);
      ASSERT_TRUE(step.has_value());
      // Without `purged` the loop stops after one step, leaving 200 - 128 = 72 messages. With it,
      // two steps delete the messages and a third removes the row and returns true.
      if (*step || !GetParam().purged) break;
    }
    EXPECT_EQ(query_int("SELECT count(*) FROM accounts WHERE id=" + id_text(a)), GetParam().purged ? 0 : 1);
  }
  // The block has closed the earlier store by now, so the core opens the directory as it would
  // after a restart. The helper also waits for the first cycle, which is where the erasure is
  // resumed.
  open_with_clock();
  EXPECT_TRUE(core().account_removals().progress().clean);
  EXPECT_FALSE(marked(a));
  EXPECT_EQ(query_int("SELECT count(*) FROM accounts WHERE id=" + id_text(a)), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'alphaword'"), 0);
  EXPECT_EQ(refcount(content), -1);
  EXPECT_FALSE(blob_file_exists(content));
  EXPECT_TRUE(keychain->entries().empty());
  auto accounts = run(list_accounts(core()));
  ASSERT_TRUE(accounts.has_value());
  // The opening provides the local account, so one entry remains once the removed account is gone.
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ(accounts->front().kind, AccountKind::Local);
}

INSTANTIATE_TEST_SUITE_P(StoppedMidway, RemovalRecovery,
                         ::testing::Values(HalfDone{"AfterTheFirstMessageStep", false},
                                           HalfDone{"AfterTheRowWasPurged", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An older store (schema 13) left by a previous version with a queued send, an interrupted removal and a
// synchronised account: the opening migrates it, keeps the sends for the replay, finishes the removal and
// lists what is left.
TEST_F(AccountRemoval, OpensOverAMigratedStoreAndRecoversSendsAndRemovals) {
  {
    auto db = qs::Database::open(dir.path() / "quillpost.db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(qs::init_connection(*db));
    // The tables are created at version 1 and taken up to 13, so the rows below go into the older
    // layout and the opening has real migrations to run.
    ASSERT_TRUE(qs::create_schema_v1(*db));
    ASSERT_TRUE(qs::migrate_schema(*db, 1, 13));
    const std::string kept = quillpost_contracts::json::to_json_text(imap_settings("kept@example.test"));
    const std::string gone = quillpost_contracts::json::to_json_text(imap_settings("gone@example.test"));
    // Account 4 has two queued sends, one caught in flight and one pending. Account 6 is marked
    // for removal and its message holds the single reference to a blob. The operation kinds are
    // stored as JSON strings, which is why they have quotes inside the SQL text.
    ASSERT_TRUE(quillpost_store::testing::raw_sql(*db).execute_batch(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) VALUES"
        "(4,'imap','Mail','kept@example.test','#112233',0,'" +
        kept +
        "',1),"
        "(6,'imap','Mail','gone@example.test','#112233',1,'" +
        gone +
        "',1);"
        "INSERT INTO folders(id,account_id,name,full_path,role) VALUES(40,4,'Inbox','INBOX','inbox'),"
        "(60,6,'Inbox','INBOX','inbox');"
        "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(zeroblob(32),4,4,1,0);"
        "INSERT INTO messages(id,account_id,folder_id,received_at,from_json,subject,blob_hash) VALUES"
        "(400,4,40,0,'[]','kept',NULL),(600,6,60,0,'[]','gone',zeroblob(32));"
        "INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) VALUES"
        "(70,4,'\"Send\"','{}','inflight',0),(71,4,'\"Send\"','{}','pending',0);"
        "INSERT INTO settings(key,value_json) VALUES('internal.account_removal.6','true');"));
  }
  open_with_clock();
  EXPECT_EQ(query_int("SELECT version FROM schema_version"), qs::latest_schema_version);
  EXPECT_EQ(core().send_replay_floor(), 70) << "the interrupted send is replayed first";
  // The two sends of account 4 lead to a single request, made with reconnect set to false.
  EXPECT_EQ(scheduler->requests(), (std::vector<scheduler::RecordingSyncScheduler::Request>{{4, false}}))
      << "the account with queued sends is handed to the replay; the removed one never";
  EXPECT_TRUE(core().account_removals().progress().clean);
  EXPECT_EQ(query_int("SELECT count(*) FROM accounts WHERE id=6"), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages"), 1);
  // The blob had one reference, from the message of account 6, so erasing that message removes the
  // row as well.
  EXPECT_EQ(query_int("SELECT count(*) FROM blobs"), 0);
  EXPECT_FALSE(marked(6));
  auto accounts = run(list_accounts(core()));
  ASSERT_TRUE(accounts.has_value());
  // Account 4 and the local account remain, with the local one listed last.
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ(accounts->at(0).id.value(), 4);
  EXPECT_EQ(accounts->at(1).kind, AccountKind::Local);
  auto folders = run(list_folders(core(), LocalId::from_row(4)));
  ASSERT_TRUE(folders.has_value());
  EXPECT_EQ(folders->size(), 1u);
}

// The drive sign-in's keychain entry is written, read and removed under one name that must keep naming
// the entries already on a user's machine: the profile's digest, then the account.
TEST_F(AccountRemoval, TheDriveSignInEntryNameIsFixedPerProfileAndAccount) {
  open_with_clock();
  const auto& store = core().store();
  const std::string seven = account_removal::drive_credential_key(store, LocalId::from_row(7));
  // The digest is taken over the data directory's path as text, so two profiles in different
  // directories get different entry names, and another spelling of the path would too.
  const std::string profile = quillpost_contracts::identity::fingerprint_to_hex(
      quillpost_contracts::identity::fingerprint_of(std::string_view(store.data_dir().native())));
  ASSERT_EQ(profile.size(), 64u);
  EXPECT_EQ(profile.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The expected name is spelled out in full, so a change to its order, separators or ending fails
  // here before it can orphan stored sign-ins.
  EXPECT_EQ(seven, "quillpost/profile-" + profile + "/drive-7/oauth-v1");
  EXPECT_EQ(account_removal::drive_credential_key(store, LocalId::from_row(7)), seven);
  // A longer account number changes just its own part of the name, without padding.
  EXPECT_EQ(account_removal::drive_credential_key(store, LocalId::from_row(1234)),
            "quillpost/profile-" + profile + "/drive-1234/oauth-v1");
}

}  // namespace
