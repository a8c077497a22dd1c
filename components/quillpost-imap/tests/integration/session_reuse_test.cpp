// The account's kept sessions and the mod-sequence inventories against the real Dovecot of tests/servers
// (CTest fixture "mailservers"): operations share one sign-in, a session the server dropped (kicked, or a
// restarted server) is replaced without a failure, and a folder without changes costs one command.

#include <gtest/gtest.h>
#include "quillpost_test_support/mail_servers.hpp"

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_imap/imap_session.hpp"
#include "quillpost_platform/runtime.hpp"

#include "imap_integration_support.hpp"

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;
using quillpost_contracts::support::MailChanges;
using quillpost_contracts::support::MessageImport;
using quillpost_imap::testing::unique;

constexpr LocalId kReuseAccount = LocalId::from_row(7);

std::string message_with_subject_body(const std::string& subject) {
  return "From: Carol <carol@example.test>\r\nTo: Dave <dave@example.test>\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
         "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of " +
         subject + "\r\n";
}

// Ends every IMAP connection of `user` on the server, as an administrator or an idle time-out would.
void kick(const std::string& user) {
  ASSERT_TRUE(quillpost_test_support::kick_imap_user(
      quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR), user + "@example.test"));
}

void restart_dovecot() {
  ASSERT_TRUE(quillpost_test_support::restart_imap_server(
      quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR)));
}

class RealSessionReuse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
  }
  void SetUp() override { ASSERT_FALSE(env_.empty()) << "mail servers not running (fixture mailservers)"; }

  std::shared_ptr<quillpost_imap::ImapProvider> connect(const std::string& user) {
    auto provider = std::make_shared<quillpost_imap::ImapProvider>(kReuseAccount);
    const AccountSettings s = quillpost_test_support::test_account_settings(env_, user);
    auto probe =
        rt_.block_on(provider->connect(Credentials::password(user + "@example.test", user + "-secret"), s));
    EXPECT_TRUE(probe.has_value()) << probe.error().display_text();
    return provider;
  }

  RemoteRef new_folder(quillpost_imap::ImapProvider& p, const std::string& prefix) {
    auto created = rt_.block_on(p.create_folder(std::nullopt, unique(prefix)));
    EXPECT_TRUE(created.has_value()) << created.error().display_text();
    return created->remote;
  }

  RemoteRef import(quillpost_imap::ImapProvider& p, const RemoteRef& folder, const std::string& raw) {
    MessageImport item;
    item.fingerprint = quillpost_contracts::identity::fingerprint_of(raw);
    item.raw = std::make_shared<const std::string>(raw);
    item.meta.received_at = quillpost_contracts::DateTime{1'765'000'000, 0};
    auto r = rt_.block_on(p.import_message(folder, item));
    EXPECT_TRUE(r.has_value()) << r.error().display_text();
    return r ? r->remote() : RemoteRef{};
  }

  MailChanges inventory(quillpost_imap::ImapProvider& p, const RemoteRef& folder,
                        std::optional<std::string> checkpoint) {
    auto r = rt_.block_on(
        p.sync_folder(folder, std::move(checkpoint), quillpost_contracts::model::SyncWindow::all()));
    EXPECT_TRUE(r.has_value()) << r.error().display_text();
    return r ? std::move(*r) : MailChanges{};
  }

  struct Pass {
    std::map<std::string, MailChanges> folders;  // by server name
    std::uint64_t listing_commands = 0, inventory_commands = 0;
  };
  // A pass as the sync engine runs it: the folder listing, then every selectable folder's inventory from
  // the checkpoint the pass before left (none in a first pass).
  Pass pass(quillpost_imap::ImapProvider& p, const Pass* before) {
    Pass out;
    const auto start = quillpost_imap::imap_traffic().commands;
    auto listed = rt_.block_on(p.list_folders());
    EXPECT_TRUE(listed.has_value()) << listed.error().display_text();
    const auto after_listing = quillpost_imap::imap_traffic().commands;
    out.listing_commands = after_listing - start;
    for (const auto& f : listed.value_or(std::vector<quillpost_contracts::support::RemoteFolder>{})) {
      if (f.is_virtual) continue;
      std::optional<std::string> checkpoint;
      if (before && before->folders.contains(f.remote.remote_id))
        checkpoint = before->folders.at(f.remote.remote_id).checkpoint;
      out.folders[f.remote.remote_id] = inventory(p, f.remote, checkpoint);
    }
    out.inventory_commands = quillpost_imap::imap_traffic().commands - after_listing;
    return out;
  }

  static inline std::map<std::string, std::string> env_;
  quillpost_platform::Runtime rt_;
};

TEST_F(RealSessionReuse, OperationsOfAnAccountShareOneSignIn) {
  auto p = connect("carol");
  const auto folder = new_folder(*p, "Reuse");
  const auto a = import(*p, folder, message_with_subject_body(unique("reuse-a")));
  const auto b = import(*p, folder, message_with_subject_body(unique("reuse-b")));
  const auto before = quillpost_imap::imap_traffic();
  auto listed = rt_.block_on(p->list_folders());
  ASSERT_TRUE(listed.has_value());
  const auto changes = inventory(*p, folder, std::nullopt);
  EXPECT_EQ(changes.messages.size(), 2u);
  auto one = rt_.block_on(p->fetch_raw_message(a));
  ASSERT_TRUE(one.has_value()) << one.error().display_text();
  auto both = rt_.block_on(p->fetch_raw_messages({a, b}));
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 2u);
  ASSERT_TRUE((*both)[0] && (*both)[1]);
  EXPECT_EQ(*(*both)[0].value(), **one);
  EXPECT_NE((*both)[1].value()->find("reuse-b"), std::string::npos);
  auto headers = rt_.block_on(p->fetch_headers(folder, {b, a}));
  ASSERT_TRUE(headers.has_value());
  ASSERT_EQ(headers->size(), 2u);
  EXPECT_EQ((*headers)[0].remote.remote_id, b.remote_id);  // in the order asked
  // Every operation above came after the imports, which left their session behind: no new sign-in.
  EXPECT_EQ(quillpost_imap::imap_traffic().sessions - before.sessions, 0u);
}

// The account's check of its settings signs its session out; the operations after it share one new sign-in.
TEST_F(RealSessionReuse, TheCheckedSessionEndsAndTheOperationsAfterItShareOneSignIn) {
  const auto before = quillpost_imap::imap_traffic();
  auto p = connect("carol");
  ASSERT_TRUE(p->server_condstore());
  auto listed = rt_.block_on(p->list_folders());
  ASSERT_TRUE(listed.has_value()) << listed.error().display_text();
  const auto inbox = inventory(*p, RemoteRef{kReuseAccount, "INBOX", std::nullopt}, std::nullopt);
  EXPECT_EQ(inbox.checkpoint.find("modseq"), std::string::npos) << "kept beside the checkpoint, not in it";
  EXPECT_EQ(quillpost_imap::imap_traffic().sessions - before.sessions, 2u);
}

// Bodies read from several folders in turn, as the offline downloads read them newest first across the
// account: each folder keeps a session of its own with it selected, so that after the first body of a
// folder each body costs its UID FETCH alone, with no SELECT and no new sign-in.
TEST_F(RealSessionReuse, BodiesOfFoldersReadInTurnEachKeepTheirFoldersSession) {
  auto p = connect("carol");
  std::vector<std::pair<RemoteRef, std::string>> bodies;  // a message and its subject, folder by folder
  for (const char* name : {"TurnA", "TurnB", "TurnC"}) {
    const auto folder = new_folder(*p, name);
    for (int i = 0; i < 2; ++i) {
      const auto subject = unique(std::string(name) + "-body");
      bodies.emplace_back(import(*p, folder, message_with_subject_body(subject)), subject);
    }
  }
  const auto read = [&](std::size_t i) {
    auto raw = rt_.block_on(p->fetch_raw_message(bodies[i].first));
    ASSERT_TRUE(raw.has_value()) << raw.error().display_text();
    EXPECT_NE((*raw)->find(bodies[i].second), std::string::npos) << i;
  };
  // The first body of each folder selects it.
  for (std::size_t i : {0, 2, 4}) read(i);
  const auto before = quillpost_imap::imap_traffic();
  for (std::size_t i : {1, 3, 5, 0, 4, 2, 3}) read(i);
  EXPECT_EQ(quillpost_imap::imap_traffic().commands - before.commands, 7u);
  EXPECT_EQ(quillpost_imap::imap_traffic().sessions - before.sessions, 0u);
}

TEST_F(RealSessionReuse, ADroppedOrRestartedServerConnectionIsReplacedWithoutAFailure) {
  auto p = connect("carol");
  const auto folder = new_folder(*p, "Dropped");
  const auto a = import(*p, folder, message_with_subject_body(unique("dropped-a")));
  struct Step {
    const char* what;
    void (*drop)();
  };
  const Step steps[] = {
      {"kicked", [] { kick("carol"); }},
      {"restarted", [] { restart_dovecot(); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(rt_.block_on(p->fetch_raw_message(a)).has_value());
    step.drop();
    const auto before = quillpost_imap::imap_traffic();
    // A folder operation (its SELECT finds the kept session dead) and an operation in the signed-in state
    // (its check finds it dead) both succeed on a new session.
    auto again = rt_.block_on(p->fetch_raw_message(a));
    ASSERT_TRUE(again.has_value()) << again.error().display_text();
    EXPECT_NE((*again)->find("dropped-a"), std::string::npos);
    EXPECT_EQ(quillpost_imap::imap_traffic().sessions - before.sessions, 1u);
    step.drop();
    auto listed = rt_.block_on(p->list_folders());
    ASSERT_TRUE(listed.has_value()) << listed.error().display_text();
  }
}

TEST_F(RealSessionReuse, InventoriesAskOnlyForChangesSinceTheModSequence) {
  auto p = connect("carol");
  ASSERT_TRUE(p->server_condstore());
  ASSERT_TRUE(p->server_qresync());
  auto other = connect("carol");
  const auto folder = new_folder(*p, "Changes");
  const auto a = import(*p, folder, message_with_subject_body(unique("changes-a")));
  const auto b = import(*p, folder, message_with_subject_body(unique("changes-b")));
  const auto first = inventory(*p, folder, std::nullopt);
  ASSERT_EQ(first.messages.size(), 2u);
  EXPECT_EQ(first.checkpoint.find("modseq"), std::string::npos) << "kept beside the checkpoint, not in it";

  // Nothing changed: one SELECT on the kept session, the same checkpoint, nothing reported.
  auto before = quillpost_imap::imap_traffic();
  const auto quiet = inventory(*p, folder, first.checkpoint);
  EXPECT_EQ(quillpost_imap::imap_traffic().commands - before.commands, 1u);
  EXPECT_EQ(quiet.checkpoint, first.checkpoint);
  EXPECT_TRUE(quiet.messages.empty());
  EXPECT_TRUE(quiet.flag_updates.empty());
  EXPECT_TRUE(quiet.removed.empty());

  // Another client marks one message read: only that one comes back, with its new flags.
  quillpost_contracts::support::FlagsPatch seen;
  seen.seen = true;
  ASSERT_TRUE(rt_.block_on(other->set_flags({b}, seen)).has_value());
  const auto flagged = inventory(*p, folder, quiet.checkpoint);
  ASSERT_EQ(flagged.flag_updates.size(), 1u);
  EXPECT_EQ(flagged.flag_updates[0].remote.remote_id, b.remote_id);
  EXPECT_TRUE(flagged.flag_updates[0].flags.seen);
  EXPECT_TRUE(flagged.messages.empty());
  EXPECT_TRUE(flagged.removed.empty());

  // Another client deletes one message and adds one: the removal and the new message are reported.
  ASSERT_TRUE(rt_.block_on(other->delete_messages({a}, true)).has_value());
  const auto c = import(*other, folder, message_with_subject_body(unique("changes-c")));
  const auto changed = inventory(*p, folder, flagged.checkpoint);
  ASSERT_EQ(changed.removed.size(), 1u);
  EXPECT_EQ(changed.removed[0], a.remote_id);
  ASSERT_EQ(changed.messages.size(), 1u);
  EXPECT_EQ(changed.messages[0].remote.remote_id, c.remote_id);

  // A checkpoint this provider did not write (here none) still reads the whole folder.
  const auto whole = inventory(*p, folder, std::nullopt);
  EXPECT_EQ(whole.messages.size(), 2u);
}

TEST_F(RealSessionReuse, APassSelectsOnlyTheFoldersTheListingFoundChanged) {
  auto p = connect("carol");
  ASSERT_TRUE(p->server_qresync());
  ASSERT_TRUE(p->server_list_status());
  auto other = connect("carol");
  const auto quiet = new_folder(*p, "Quiet");
  const auto busy = new_folder(*p, "Busy");
  const auto gone = import(*p, quiet, message_with_subject_body(unique("quiet-a")));
  import(*p, quiet, message_with_subject_body(unique("quiet-b")));
  const auto read = import(*p, busy, message_with_subject_body(unique("busy-a")));
  const Pass first = pass(*p, nullptr);
  ASSERT_TRUE(first.folders.contains(quiet.remote_id));
  ASSERT_EQ(first.folders.at(busy.remote_id).messages.size(), 1u);
  // Bodies read since, as the offline downloads do, leave the kept sessions with folders selected.
  ASSERT_TRUE(rt_.block_on(p->fetch_raw_message(read)).has_value());
  ASSERT_TRUE(rt_.block_on(other->fetch_raw_message(gone)).has_value());

  // Nothing changed anywhere: the listing (with the kept session's check) and not one command for the
  // inventories; every checkpoint stays as it was.
  const Pass unchanged = pass(*p, &first);
  EXPECT_LE(unchanged.listing_commands, 2u);
  EXPECT_EQ(unchanged.inventory_commands, 0u);
  for (const auto& [name, changes] : unchanged.folders) {
    EXPECT_EQ(changes.checkpoint, first.folders.at(name).checkpoint) << name;
    EXPECT_TRUE(changes.messages.empty() && changes.flag_updates.empty() && changes.removed.empty()) << name;
  }

  // Another client marks the message of one folder read and deletes one of the other: both folders are
  // selected and their changes found, the other folders still are not.
  quillpost_contracts::support::FlagsPatch seen;
  seen.seen = true;
  ASSERT_TRUE(rt_.block_on(other->set_flags({read}, seen)).has_value());
  ASSERT_TRUE(rt_.block_on(other->delete_messages({gone}, true)).has_value());
  const Pass changed = pass(*p, &unchanged);
  const auto& flagged = changed.folders.at(busy.remote_id);
  ASSERT_EQ(flagged.flag_updates.size(), 1u);
  EXPECT_EQ(flagged.flag_updates[0].remote.remote_id, read.remote_id);
  EXPECT_TRUE(flagged.flag_updates[0].flags.seen);
  const auto& emptied = changed.folders.at(quiet.remote_id);
  ASSERT_EQ(emptied.removed.size(), 1u);
  EXPECT_EQ(emptied.removed[0], gone.remote_id);
  // Each changed folder: SELECT, UID SEARCH and the FETCH of the flags changed since its mod-sequence.
  EXPECT_EQ(changed.inventory_commands, 6u);
  for (const auto& [name, changes] : changed.folders) {
    if (name == busy.remote_id || name == quiet.remote_id) continue;
    EXPECT_EQ(changes.checkpoint, first.folders.at(name).checkpoint) << name;
  }
}

}  // namespace
