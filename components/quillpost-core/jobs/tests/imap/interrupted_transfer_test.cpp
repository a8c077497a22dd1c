// Mail moves and copies against the real Dovecot of tests/servers, interrupted at each of their server
// calls and run again: each converges to exactly one copy (fixture: transfer_imap_fixture.hpp).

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
#include "quillpost_core/jobs/transfers/message_transfer.hpp"
#include "quillpost_core/mail/views/folder_changes.hpp"
#include "quillpost_core/mail/views/mail_actions.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "transfer_imap_fixture.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::JobState;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;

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
}  // namespace
}  // namespace quillpost_core::testing
