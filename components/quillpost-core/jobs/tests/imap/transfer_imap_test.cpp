// Mail transfer jobs against the real Dovecot of tests/servers (CTest fixture "mailservers"): a move
// within one IMAP account, then a move of the same message into a second IMAP account; moves and copies
// interrupted at each of their server calls and run again.

#include <gtest/gtest.h>
#include "quillpost_test_support/mail_servers.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>

#include "imap_transfer_support.hpp"
#include "mail_fixture.hpp"
#include "quillpost_core/jobs/transfers/message_transfer.hpp"
#include "quillpost_core/mail/views/folder_changes.hpp"
#include "quillpost_core/mail/views/mail_actions.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::JobState;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;

class TransferImapTest : public MailFixture {
 protected:
  static void SetUpTestSuite() {
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
  }

  void SetUp() override {
    ASSERT_FALSE(env_.empty()) << "mail servers not running (fixture mailservers)";
    CoreOptions options;
    options.spawn_job = [](const Core&, LocalId) {};  // the test runs each job itself
    auto opened = open_core(std::move(options));
    ASSERT_TRUE(opened) << opened.error().message;
    core_.emplace(std::move(*opened));
  }

  struct Account {
    std::int64_t id = 0;
    std::shared_ptr<quillpost_imap::ImapProvider> server;
    std::map<std::string, std::int64_t> folders;  // by server id
  };

  /// A store account for the test server's user, connected through the real IMAP provider, with the
  /// server's folder list applied as a sync would.
  Account connect(const std::string& user) {
    Account account;
    std::tie(account.id, account.server) = signed_in<quillpost_imap::ImapProvider>(user);
    return account;
  }

  /// A store account for the test server's user, signed in on a new provider of type `P`, which the
  /// scheduler answers as the account's session.
  template <class P>
  std::pair<std::int64_t, std::shared_ptr<P>> signed_in(const std::string& user) {
    const std::int64_t id = add_account(user + "@example.test", AccountKind::Imap);
    auto server = std::make_shared<P>(LocalId::from_row(id));
    const AccountSettings s = quillpost_test_support::test_account_settings(env_, user);
    auto probe = run(server->connect(Credentials::password(user + "@example.test", user + "-secret"), s));
    EXPECT_TRUE(probe) << (probe ? "" : probe.error().display_text());
    scheduler->set_session(LocalId::from_row(id), server);
    return {id, server};
  }

  void apply_folders(Account& account) {
    auto listed = run(account.server->list_folders());
    ASSERT_TRUE(listed) << listed.error().display_text();
    auto applied = quillpost_store::remote::apply_server_folders(core().store(), account.id, *listed);
    ASSERT_TRUE(applied) << applied.error().debug_string();
    for (const auto& folder : *applied) {
      account.folders[folder.remote.remote_id] = folder.id.value();
      folder_remote_[folder.id.value()] = folder.remote.remote_id;
    }
  }

  /// Moves `message` into `target` through the mail action and runs its job to the end; the job as stored.
  std::optional<quillpost_contracts::model::Job> move_and_run(std::int64_t message, std::int64_t target) {
    auto moved =
        run(mail_actions::move_messages(core(), {LocalId::from_row(message)}, LocalId::from_row(target)));
    EXPECT_TRUE(moved && moved->has_value()) << (moved ? "no job" : moved.error().message);
    if (!moved || !moved->has_value()) return std::nullopt;
    auto ran = run(transfers::run_message_transfer(core(), (*moved)->id));
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
    auto job = quillpost_store::transfers::get_job(core().store(), (*moved)->id.value());
    EXPECT_TRUE(job);
    if (!job) return std::nullopt;
    return *job;
  }

  std::string raw_on(Account& account, const std::string& remote_id) {
    auto raw = run(
        account.server->fetch_raw_message(RemoteRef{LocalId::from_row(account.id), remote_id, std::nullopt}));
    return raw ? **raw : std::string();
  }

  static inline std::map<std::string, std::string> env_;
};

TEST_F(TransferImapTest, MovesWithinOneAccountAndIntoAnotherAccount) {
  Account alice = connect("alice");
  Account bob = connect("bob");
  const std::string folder_name = unique("Transfers");
  auto made = run(alice.server->create_folder(std::nullopt, folder_name));
  ASSERT_TRUE(made) << made.error().display_text();
  apply_folders(alice);
  apply_folders(bob);
  ASSERT_TRUE(alice.folders.count("INBOX"));
  ASSERT_TRUE(bob.folders.count("INBOX"));

  // A message in Alice's Inbox, on the server and in the store (body not downloaded).
  const std::string subject = unique("Transfer test ");
  MailSpec spec;
  spec.subject = subject;
  spec.message_id = unique("transfer") + "@example.test";
  const std::string raw = crlf(build_mail(spec));
  quillpost_contracts::support::MessageImport import;
  import.fingerprint = quillpost_contracts::identity::fingerprint_of(raw);
  import.raw = std::make_shared<const std::string>(raw);
  import.meta.received_at = quillpost_contracts::DateTime{1'765'000'000, 0};
  auto imported = run(
      alice.server->import_message(RemoteRef{LocalId::from_row(alice.id), "INBOX", std::nullopt}, import));
  ASSERT_TRUE(imported) << imported.error().display_text();
  const std::string inbox_id = imported->remote().remote_id;
  const auto message = add_message(alice.id, alice.folders["INBOX"], inbox_id, raw, 1'765'000'000, false);

  // Within Alice's account: imported into the target folder, read back, then deleted from the Inbox.
  const std::int64_t target = alice.folders[made->remote.remote_id];
  auto job = move_and_run(message, target);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, JobState::Done) << job->error.value_or("");
  // An IMAP message changes its id when it moves: the copy was imported and verified, the source
  // deleted; the source row is gone and the copy has its row in the target folder.
  EXPECT_FALSE(quillpost_store::get_message(core().store(), message));
  ASSERT_EQ(query_int("SELECT count(*) FROM messages WHERE folder_id=" + std::to_string(target)), 1);
  const std::int64_t moved_row =
      query_int("SELECT id FROM messages WHERE folder_id=" + std::to_string(target));
  auto row = quillpost_store::get_message(core().store(), moved_row);
  ASSERT_TRUE(row);
  ASSERT_TRUE(has_remote_id(row->remote));
  const std::string moved_id = row->remote.remote_id;
  EXPECT_NE(moved_id, inbox_id);
  EXPECT_NE(raw_on(alice, moved_id).find(subject), std::string::npos);
  EXPECT_TRUE(raw_on(alice, inbox_id).empty());  // gone from the Inbox

  // Into Bob's Inbox: fetched from Alice's server, imported on Bob's, deleted at Alice's.
  auto across = move_and_run(moved_row, bob.folders["INBOX"]);
  ASSERT_TRUE(across);
  EXPECT_EQ(across->state, JobState::Done) << across->error.value_or("");
  auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), across->id.value());
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->items.size(), 1u);
  ASSERT_TRUE(journal->items.front().target_remote_id);
  EXPECT_NE(raw_on(bob, *journal->items.front().target_remote_id).find(subject), std::string::npos);
  EXPECT_TRUE(raw_on(alice, moved_id).empty());
  EXPECT_FALSE(quillpost_store::get_message(core().store(), moved_row));  // the source row is gone
}

// The moved message is recorded at the destination as soon as its copy is verified, with what the user
// set on it; the destination's next sync finds that row instead of adding a second one.
TEST_F(TransferImapTest, AMoveIntoAnotherAccountRecordsTheDestinationRowThatTheNextSyncKeeps) {
  Account alice = connect("alice");
  Account bob = connect("bob");
  apply_folders(alice);
  apply_folders(bob);
  MailSpec spec;
  spec.subject = unique("Recorded at once ");
  spec.message_id = unique("recorded") + "@example.test";
  const std::string raw = crlf(build_mail(spec));
  quillpost_contracts::support::MessageImport import;
  import.fingerprint = quillpost_contracts::identity::fingerprint_of(raw);
  import.raw = std::make_shared<const std::string>(raw);
  import.meta.received_at = quillpost_contracts::DateTime{1'765'000'000, 0};
  auto placed = run(
      alice.server->import_message(RemoteRef{LocalId::from_row(alice.id), "INBOX", std::nullopt}, import));
  ASSERT_TRUE(placed) << placed.error().display_text();
  const auto message =
      add_message(alice.id, alice.folders["INBOX"], placed->remote().remote_id, raw, 1'765'000'000, false);
  exec_sql("INSERT OR IGNORE INTO categories(id,name,colour) VALUES(57,'Receipts','#0a0')");
  exec_sql("INSERT INTO message_categories(message_id,category_id) VALUES(" + std::to_string(message) +
           ",57)");
  exec_sql("UPDATE messages SET seen=1,importance=1,followup_due=1766000000,followup_done=0 WHERE id=" +
           std::to_string(message));

  // A folder of Bob's of its own, so that only this test's message is in it.
  auto made = run(bob.server->create_folder(std::nullopt, unique("Received ")));
  ASSERT_TRUE(made) << made.error().display_text();
  apply_folders(bob);
  const std::int64_t target = bob.folders[made->remote.remote_id];
  auto job = move_and_run(message, target);
  ASSERT_TRUE(job);
  ASSERT_EQ(job->state, JobState::Done) << job->error.value_or("");
  auto journal = quillpost_store::transfers::load_transfer_journal(core().store(), job->id.value());
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->items.front().target_remote_id);
  const std::string copy_id = *journal->items.front().target_remote_id;

  const std::string in_target = "messages WHERE folder_id=" + std::to_string(target);
  ASSERT_EQ(query_int("SELECT count(*) FROM " + in_target), 1);
  const std::int64_t row = query_int("SELECT id FROM " + in_target);
  auto recorded = quillpost_store::get_message(core().store(), row);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->remote.remote_id, copy_id);
  EXPECT_EQ(recorded->account_id.value(), bob.id);
  EXPECT_EQ(recorded->subject, spec.subject);
  EXPECT_TRUE(recorded->flags.seen);
  const std::string where = " FROM messages WHERE id=" + std::to_string(row);
  EXPECT_EQ(query_int("SELECT body_cached" + where), 1);
  EXPECT_EQ(query_int("SELECT importance" + where), 1);
  EXPECT_EQ(query_int("SELECT followup_due" + where), 1766000000);
  EXPECT_EQ(query_int("SELECT followup_done" + where), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM message_categories WHERE category_id=57 AND message_id=" +
                      std::to_string(row)),
            1);
  EXPECT_EQ(query_int("SELECT total_count FROM folders WHERE id=" + std::to_string(target)), 1);
  // The copy is found by a search at once.
  EXPECT_EQ(query_int("SELECT count(*) FROM messages_fts_map WHERE message_id=" + std::to_string(row)), 1);

  // Bob's sync reads the folder from the start: it finds the recorded row.
  auto listed =
      run(bob.server->sync_folder(made->remote, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(listed) << listed.error().display_text();
  ASSERT_EQ(listed->messages.size(), 1u);
  EXPECT_EQ(listed->messages.front().remote.remote_id, copy_id);
  std::vector<quillpost_store::FolderDeltaBatch> batch{
      quillpost_store::FolderDeltaBatch{*listed, LocalId::from_row(target), std::nullopt}};
  auto applied =
      quillpost_store::apply_server_mail_delta(core().store(), bob.id, batch, true, std::nullopt, false);
  ASSERT_TRUE(applied) << applied.error().debug_string();
  EXPECT_EQ(query_int("SELECT count(*) FROM " + in_target), 1);
  EXPECT_EQ(query_int("SELECT id FROM " + in_target), row);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE account_id=" + std::to_string(bob.id) +
                      " AND remote_id='" + copy_id + "'"),
            1);
}

/// Where the runs of a transfer are interrupted: at chosen calls of the server operations it makes
/// (counted from 0 across runs and across both accounts' providers), before the server sees the call or
/// after the server carried it out and before its answer reaches the program.
struct Interruptions {
  struct Cut {
    std::size_t call = 0;
    bool after_server = false;
  };
  std::vector<Cut> cuts;
  std::size_t calls = 0;

  bool cut(std::size_t at, bool after_server) const {
    return std::any_of(cuts.begin(), cuts.end(),
                       [&](const Cut& c) { return c.call == at && c.after_server == after_server; });
  }
  std::string describe() const {
    std::string text;
    for (const auto& c : cuts)
      text +=
          " call " + std::to_string(c.call) + (c.after_server ? " after the server" : " before the server");
    return text.empty() ? " no interruption" : text;
  }
};

/// The real IMAP provider, stopped at the cuts of its `Interruptions`: the run ends there as a killed
/// program would, with what the store recorded so far, and the next run starts from that record.
class InterruptedImap final : public quillpost_imap::ImapProvider {
 public:
  using ImapProvider::ImapProvider;
  std::shared_ptr<Interruptions> plan = std::make_shared<Interruptions>();

  Future<quillpost_contracts::support::SharedBytes> fetch_raw_message(RemoteRef message) override {
    return interrupted<quillpost_contracts::support::SharedBytes>(
        [this, message = std::move(message)]() mutable { return ImapProvider::fetch_raw_message(message); });
  }
  Future<std::vector<RemoteRef>> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override {
    return interrupted<std::vector<RemoteRef>>([this, messages = std::move(messages), target]() mutable {
      return ImapProvider::move_messages(std::move(messages), target);
    });
  }
  Future<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages, RemoteRef target) override {
    return interrupted<std::vector<RemoteRef>>([this, messages = std::move(messages), target]() mutable {
      return ImapProvider::copy_messages(std::move(messages), target);
    });
  }
  Future<quillpost_contracts::support::ImportOutcome> import_message(
      RemoteRef folder, quillpost_contracts::support::MessageImport item) override {
    return interrupted<quillpost_contracts::support::ImportOutcome>(
        [this, folder, item = std::move(item)]() mutable {
          return ImapProvider::import_message(folder, std::move(item));
        });
  }
  Future<void> delete_messages(std::vector<RemoteRef> messages, bool permanent) override {
    return interrupted<void>([this, messages = std::move(messages), permanent]() mutable {
      return ImapProvider::delete_messages(std::move(messages), permanent);
    });
  }

 private:
  // One call of the base provider, with the cuts of its place around it.
  template <class T, class Call>
  Future<T> interrupted(Call call) {
    const auto at = plan->calls++;
    if (plan->cut(at, false)) co_return std::unexpected(lost());
    auto answer = co_await call();
    if (plan->cut(at, true)) co_return std::unexpected(lost());
    co_return answer;
  }
  // A failure that pauses the job at once (a network failure would be tried again within the same run,
  // after a wait), so that each cut ends a run where it happened.
  static quillpost_contracts::provider::ProviderError lost() {
    return quillpost_contracts::provider::ProviderError::auth(
        quillpost_contracts::provider::AuthError::SignInRequired);
  }
};

/// Every cut alone, before and after the server, then every pair of cuts in one sequence of runs.
std::vector<std::vector<Interruptions::Cut>> interruption_plans(std::size_t calls) {
  std::vector<std::vector<Interruptions::Cut>> plans;
  plans.push_back({});
  for (std::size_t a = 0; a < calls; ++a) {
    for (bool after_a : {false, true}) {
      plans.push_back({{a, after_a}});
      for (std::size_t b = a + 1; b < calls; ++b) {
        for (bool after_b : {false, true}) plans.push_back({{a, after_a}, {b, after_b}});
      }
    }
  }
  return plans;
}

class InterruptedTransferTest : public TransferImapTest {
 protected:
  struct Side {
    std::int64_t account = 0;
    std::shared_ptr<InterruptedImap> server;
    std::vector<FolderSpec> folders{FolderSpec{"INBOX", quillpost_contracts::model::FolderRole::Inbox}};
  };

  Side connect_interrupted(const std::string& user) {
    Side side;
    std::tie(side.account, side.server) = signed_in<InterruptedImap>(user);
    return side;
  }

  // Messages in a server folder, read the way a first synchronisation reads them.
  std::size_t on_server(Side& side, const RemoteRef& folder) {
    auto listed =
        run(side.server->sync_folder(folder, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().display_text());
    return listed ? listed->messages.size() : 0;
  }

  // A new server folder, known to the store; answers its server reference and store id.
  std::pair<RemoteRef, std::int64_t> new_folder(Side& side, const std::string& prefix) {
    auto made = run(side.server->create_folder(std::nullopt, unique(prefix)));
    EXPECT_TRUE(made) << (made ? "" : made.error().display_text());
    if (!made) return {};
    side.folders.push_back(FolderSpec{made->remote.remote_id});
    auto ids = add_folders(side.account, side.folders);
    return {made->remote, ids[made->remote.remote_id]};
  }

  /// A move or copy of one message from `from` to `to`, interrupted by each plan and run again from what
  /// the store recorded: it ends with exactly one copy at the destination, the source gone (move) or
  /// kept (copy), the job done with no message held, and a further run that changes nothing.
  void converge_under_interruptions(Side& from, Side& to, bool move, std::size_t calls) {
    for (const auto& cuts : interruption_plans(calls)) {
      from.server->plan->cuts.clear();
      to.server->plan->cuts.clear();
      auto [source, source_id] = new_folder(from, "From ");
      auto [target, target_id] = new_folder(to, "To ");
      MailSpec spec;
      spec.subject = unique("Interrupted ");
      spec.message_id = unique("interrupted") + "@example.test";
      const std::string raw = crlf(build_mail(spec));
      quillpost_contracts::support::MessageImport import;
      import.fingerprint = quillpost_contracts::identity::fingerprint_of(raw);
      import.raw = std::make_shared<const std::string>(raw);
      import.meta.received_at = quillpost_contracts::DateTime{1'765'000'000, 0};
      auto placed = run(from.server->import_message(source, import));
      ASSERT_TRUE(placed) << placed.error().display_text();
      const auto message =
          add_message(from.account, source_id, placed->remote().remote_id, raw, 1'765'000'000, false);
      auto job = run(transfers::start_message_transfer(core(), {LocalId::from_row(message)},
                                                       LocalId::from_row(target_id), move));
      ASSERT_TRUE(job) << job.error().message;
      const std::int64_t id = job->id.value();
      from.server->plan->calls = 0;
      from.server->plan->cuts = cuts;
      SCOPED_TRACE(std::string(move ? "move," : "copy,") + from.server->plan->describe());

      // Each run ends at a cut or with the job; the runs after the last cut finish it.
      JobState state = JobState::Queued;
      for (int runs = 0; runs < 6 && state != JobState::Done; ++runs) {
        auto ran = run(transfers::run_message_transfer(core(), job->id));
        ASSERT_TRUE(ran) << ran.error().message;
        auto stored = quillpost_store::transfers::get_job(core().store(), id);
        ASSERT_TRUE(stored);
        state = stored->state;
        ASSERT_NE(state, JobState::Failed) << stored->error.value_or("");
      }
      ASSERT_EQ(state, JobState::Done);
      EXPECT_EQ(on_server(to, target), 1u);
      EXPECT_EQ(on_server(from, source), move ? 0u : 1u);
      EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE folder_id=" + std::to_string(source_id)),
                move ? 0 : 1);
      // The verified copy is recorded at once, once.
      EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE folder_id=" + std::to_string(target_id)), 1);
      EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE in_flight_job_id=" + std::to_string(id)), 0);

      // Running the finished job again changes nothing on the servers.
      from.server->plan->cuts.clear();
      auto again = run(transfers::run_message_transfer(core(), job->id));
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(on_server(to, target), 1u);
      EXPECT_EQ(on_server(from, source), move ? 0u : 1u);
    }
  }
};

// Within one IMAP account a copy or move is imported, read back and compared like one into another
// account.
TEST_F(InterruptedTransferTest, AMoveOrCopyWithinOneAccountConvergesToExactlyOneCopy) {
  Side alice = connect_interrupted("alice");
  for (const bool move : {true, false}) converge_under_interruptions(alice, alice, move, 5);
}

// Into another account the bytes are fetched, imported, read back and compared, and a move then deletes
// its source.
TEST_F(InterruptedTransferTest, AMoveOrCopyIntoAnotherAccountConvergesToExactlyOneCopy) {
  Side alice = connect_interrupted("alice");
  Side bob = connect_interrupted("bob");
  bob.server->plan = alice.server->plan;
  for (const bool move : {true, false}) converge_under_interruptions(alice, bob, move, 5);
}

TEST_F(TransferImapTest, CreatesAFolderOnTheServerUnderTheOutboundLock) {
  Account alice = connect("alice");
  apply_folders(alice);
  const std::string name = unique("Created ");
  auto created = run(folders::create_folder(core(), LocalId::from_row(alice.id), std::nullopt, name));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->name, name);
  auto listed = run(alice.server->list_folders());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const auto& f) {
    return f.remote.remote_id == created->remote.remote_id && f.name == name;
  }));
  // Asking again finds the folder instead of creating a second one.
  auto again = run(folders::create_folder(core(), LocalId::from_row(alice.id), std::nullopt, name));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->id, created->id);
  // An IMAP rename is prepared on the server and recorded for the replay, which carries it out.
  auto renamed = run(folders::rename_folder(core(), created->id, name + " 2"));
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE account_id=" + std::to_string(alice.id) +
                      " AND kind='\"RenameFolder\"' AND state='pending'"),
            1);
}

}  // namespace
}  // namespace quillpost_core::testing
