// Folder moves, permanent folder deletion and Trash emptying of ImapProvider against the real Dovecot of
// tests/servers (CTest fixture "mailservers"). The tests work as bob, in folders with random names; the
// Trash emptying test empties bob's whole Trash, which only these tests use.

#include <gtest/gtest.h>
#include "quillpost_test_support/mail_servers.hpp"

#include <fstream>
#include <map>
#include <random>
#include <string>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_imap/mail/message_ref.hpp"
#include "quillpost_platform/runtime.hpp"

#include "imap_integration_support.hpp"

namespace {

using quillpost_contracts::identity::fingerprint_of;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::FolderRole;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;
using quillpost_contracts::support::MessageImport;
using quillpost_contracts::support::RemoteFolder;
using quillpost_imap::testing::unique;

// Drives folder changes of the provider end to end and checks them by listing folders and reading
// messages afterwards. The fixture connects a provider as bob and makes sure of a top-level Trash;
// the tests outside Trash emptying then build a small folder tree under a random name. A planned
// change has a fixed order: a prepare call yields a plan reference, delete_folder or rename_folder
// carries it out, and apply_folder_plan translates old folder and message references into new
// ones. The environment map is shared by the suite, while runtime, provider and Trash reference
// belong to one test.
constexpr LocalId kFolderAccount = LocalId::from_row(9);

std::string message_from_bob(const std::string& subject) {
  return "From: Bob <bob@example.test>\r\nTo: Dave <dave@example.test>\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
         "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello.\r\n";
}

class RealFolderActions : public ::testing::Test {
 protected:
  // Runs once before the first test, when no fixture object exists yet; that is why env_ is
  // static.
  static void SetUpTestSuite() {
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
  }

  void SetUp() override {
    // An empty map means the servers were not started. A fatal failure in SetUp makes googletest
    // skip the test body, so no test goes on with an unset p_.
    ASSERT_FALSE(env_.empty()) << "mail servers not running (fixture mailservers)";
    p_ = std::make_shared<quillpost_imap::ImapProvider>(kFolderAccount);
    const AccountSettings s = quillpost_test_support::test_account_settings(env_, "bob");
    // block_on drives the call to its result before the next line runs. The text after << is
    // evaluated only when the assertion fails, so error() is read only when there is an error.
    auto probe = rt_.block_on(p_->connect(Credentials::password("bob@example.test", "bob-secret"), s));
    ASSERT_TRUE(probe.has_value()) << probe.error().display_text();
    trash_ = ensure_top("Trash");
  }

  // Asks the server anew on each call, so the result shows the state after the preceding change. A
  // failure is recorded with EXPECT, as ASSERT cannot be used in a function that returns a value,
  // and gives an empty list.
  std::vector<RemoteFolder> list() {
    auto listed = rt_.block_on(p_->list_folders());
    EXPECT_TRUE(listed.has_value()) << listed.error().display_text();
    return listed ? *listed : std::vector<RemoteFolder>{};
  }

  // Compares raw server ids, not display names. The pointer returned points into `folders`, so a
  // temporary list will do only for a comparison with nullptr.
  const RemoteFolder* find(const std::vector<RemoteFolder>& folders, const std::string& raw) {
    for (const auto& f : folders)
      if (f.remote.remote_id == raw) return &f;
    return nullptr;
  }

  // Looks before creating, because Trash stays on the server from one test to the next. Comparing
  // full_path instead of name keeps a nested folder of the same name from being taken.
  RemoteRef ensure_top(const std::string& name) {
    for (const auto& f : list())
      if (f.full_path == name) return f.remote;
    auto created = rt_.block_on(p_->create_folder(std::nullopt, name));
    EXPECT_TRUE(created.has_value()) << created.error().display_text();
    return created->remote;
  }

  RemoteRef create(std::optional<RemoteRef> parent, const std::string& name) {
    auto created = rt_.block_on(p_->create_folder(std::move(parent), name));
    EXPECT_TRUE(created.has_value()) << created.error().display_text();
    return created ? created->remote : RemoteRef{};
  }

  RemoteRef import(const RemoteRef& folder, std::string raw) {
    MessageImport item;
    // Must come before the next line, which moves raw away.
    item.fingerprint = fingerprint_of(raw);
    item.raw = std::make_shared<const std::string>(std::move(raw));
    item.meta.received_at = quillpost_contracts::DateTime{1'765'000'000, 0};
    auto r = rt_.block_on(p_->import_message(folder, std::move(item)));
    EXPECT_TRUE(r.has_value()) << r.error().display_text();
    return r->remote();
  }

  // Projects<n> / Old / Q1, with one message in Old/Q1.
  struct Tree {
    RemoteRef top, old, q1, mail;
    std::string raw;
  };
  // Parents come first, since each reference returned is the parent of the next folder. A random
  // name for the top folder alone is enough to keep Old and Q1 apart from those of other trees.
  // The raw text is kept to compare the message after a move.
  Tree make_tree() {
    Tree t;
    t.top = create(std::nullopt, unique("Projects"));
    t.old = create(t.top, "Old");
    t.q1 = create(t.old, "Q1");
    t.raw = message_from_bob(unique("tree"));
    t.mail = import(t.q1, t.raw);
    return t;
  }

  static inline std::map<std::string, std::string> env_;
  quillpost_platform::Runtime rt_;
  std::shared_ptr<quillpost_imap::ImapProvider> p_;
  RemoteRef trash_;
};

// The plan is a reference with the folder's own remote_id and a remote_rev. The same value goes to
// delete_folder and then to apply_folder_plan.
TEST_F(RealFolderActions, PreparedDeleteMovesTheSubtreeIntoTrashAndMapsReferences) {
  const Tree t = make_tree();
  auto prepared = rt_.block_on(p_->prepare_folder_trash(t.old));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().display_text();
  EXPECT_EQ(prepared->remote_id, t.old.remote_id);
  ASSERT_TRUE(prepared->remote_rev.has_value());
  EXPECT_NE(find(list(), t.old.remote_id), nullptr) << "preparing changes nothing on the server";

  auto deleted = rt_.block_on(p_->delete_folder(*prepared));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().display_text();
  // One listing taken after the move serves all the folder checks below. Q1's old id must be gone
  // too, as it moves along with Old.
  const auto after = list();
  EXPECT_EQ(find(after, t.old.remote_id), nullptr);
  EXPECT_EQ(find(after, t.q1.remote_id), nullptr);

  auto mapped = rt_.block_on(p_->apply_folder_plan(*prepared, {t.old, t.q1}, {t.mail}));
  ASSERT_TRUE(mapped.has_value()) << mapped.error().display_text();
  // The result holds an optional, so success and the presence of a mapping are checked separately
  // before the double dereference.
  ASSERT_TRUE(mapped->has_value());
  const auto& outcome = **mapped;
  // The mapping keeps the order asked for: entry 0 belongs to t.old, entry 1 to t.q1.
  ASSERT_EQ(outcome.folders.size(), 2u);
  ASSERT_EQ(outcome.messages.size(), 1u);
  EXPECT_EQ(outcome.folders[0].from, t.old);
  const std::string target = outcome.folders[0].to.remote_id;
  EXPECT_TRUE(target.starts_with(trash_.remote_id)) << target;
  EXPECT_NE(target.find("Old_quillpost_"), std::string::npos) << target;
  const auto* moved = find(after, target);
  ASSERT_NE(moved, nullptr);
  // The prefix check above would also accept a deeper folder, or one whose name merely begins like
  // Trash; the parent settles that it is a direct child.
  EXPECT_EQ(moved->parent, std::optional<RemoteRef>(trash_));
  EXPECT_NE(find(after, outcome.folders[1].to.remote_id), nullptr);
  // The message is read at its new place without having been fetched again.
  auto raw = rt_.block_on(p_->fetch_raw_message(outcome.messages[0].to));
  ASSERT_TRUE(raw.has_value()) << raw.error().display_text();
  EXPECT_EQ(**raw, t.raw);
}

TEST_F(RealFolderActions, ReplayOfAHalfDoneMoveOnlyVerifiesAndMapsTheSameWay) {
  const Tree t = make_tree();
  auto prepared = rt_.block_on(p_->prepare_folder_trash(t.old));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().display_text();
  // The RENAME went through but its answer was "lost": the replay runs the whole change again.
  ASSERT_TRUE(rt_.block_on(p_->delete_folder(*prepared)).has_value());
  // Old no longer exists under its first id here, so this success cannot come from renaming it a
  // second time.
  auto again = rt_.block_on(p_->delete_folder(*prepared));
  ASSERT_TRUE(again.has_value()) << again.error().display_text();
  auto first = rt_.block_on(p_->apply_folder_plan(*prepared, {t.old}, {t.mail}));
  auto second = rt_.block_on(p_->apply_folder_plan(*prepared, {t.old}, {t.mail}));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  // A message of a folder outside the plan is refused and nothing is mapped.
  auto other = import(t.top, message_from_bob(unique("outside")));
  auto refused = rt_.block_on(p_->apply_folder_plan(*prepared, {t.old}, {other}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProviderErrorKind::Conflict);
}

TEST_F(RealFolderActions, PreparedAndDirectRenamesStayInTheParent) {
  const Tree t = make_tree();
  auto prepared = rt_.block_on(p_->prepare_folder_rename(t.old, "Neu ü"));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().display_text();
  // The plan was made for another name, so this is a Conflict. The folder stays as it was, and the
  // same plan still works in the next call.
  auto wrong = rt_.block_on(p_->rename_folder(*prepared, "Other"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ProviderErrorKind::Conflict);
  auto renamed = rt_.block_on(p_->rename_folder(*prepared, "Neu ü"));
  ASSERT_TRUE(renamed.has_value()) << renamed.error().display_text();
  auto mapped = rt_.block_on(p_->apply_folder_plan(*prepared, {t.old}, {t.mail}));
  ASSERT_TRUE(mapped.has_value() && mapped->has_value());
  // at(0) throws on an empty mapping and so fails the test, where [0] would read past the end.
  const std::string target = (*mapped)->folders.at(0).to.remote_id;
  const auto after = list();
  const auto* folder = find(after, target);
  ASSERT_NE(folder, nullptr) << target;
  EXPECT_EQ(folder->name, "Neu ü");
  EXPECT_EQ(folder->parent, std::optional<RemoteRef>(t.top));
  EXPECT_TRUE(rt_.block_on(p_->fetch_raw_message((*mapped)->messages.at(0).to)).has_value());

  // Without a plan: one RENAME within the same parent.
  auto direct = rt_.block_on(p_->rename_folder(folder->remote, "Direct"));
  ASSERT_TRUE(direct.has_value()) << direct.error().display_text();
  bool found = false;
  // Another tree may hold a folder named Direct as well; together with the parent t.top, whose
  // name is random, the match is certain to be this one.
  for (const auto& f : list())
    found = found || (f.name == "Direct" && f.parent == std::optional<RemoteRef>(t.top));
  EXPECT_TRUE(found);
}

// The RENAME went through but its answer was lost, so the rename is asked again: the source is gone
// and the new name is there, which is the rename done. A source gone without the new name stays a
// failure.
TEST_F(RealFolderActions, ADirectRenameAskedAgainAfterItsAnswerWasLostIsDone) {
  const Tree t = make_tree();
  ASSERT_TRUE(rt_.block_on(p_->rename_folder(t.old, "Later")).has_value());
  auto again = rt_.block_on(p_->rename_folder(t.old, "Later"));
  ASSERT_TRUE(again.has_value()) << again.error().display_text();
  const auto after = list();
  EXPECT_EQ(find(after, t.old.remote_id), nullptr);
  // Searches by name and parent, because the test does not know the ids the server gives after a
  // rename. Like find, it returns a pointer into the list it was given.
  const auto named = [](const std::vector<RemoteFolder>& folders, const std::string& name,
                        const RemoteRef& parent) -> const RemoteFolder* {
    for (const auto& f : folders)
      if (f.name == name && f.parent == std::optional<RemoteRef>(parent)) return &f;
    return nullptr;
  };
  const auto* renamed = named(after, "Later", t.top);
  ASSERT_NE(renamed, nullptr);
  // Q1 was not named in the rename; finding it under the new parent shows that the subtree
  // followed.
  EXPECT_NE(named(after, "Q1", renamed->remote), nullptr);

  // The source is gone as before, but no folder Other exists, so this cannot be taken for a rename
  // already done.
  auto elsewhere = rt_.block_on(p_->rename_folder(t.old, "Other"));
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().kind(), ProviderErrorKind::NotFound);
  EXPECT_EQ(named(list(), "Other", t.top), nullptr);
}

TEST_F(RealFolderActions, ChangedServerRefusesThePlanAndRenamesNothing) {
  const Tree t = make_tree();
  auto prepared = rt_.block_on(p_->prepare_folder_trash(t.old));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().display_text();
  // A child added after the plan was made: carrying the plan out now would move a folder it knows
  // nothing of.
  create(t.old, "Late");
  auto refused = rt_.block_on(p_->delete_folder(*prepared));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProviderErrorKind::Conflict);
  EXPECT_NE(find(list(), t.old.remote_id), nullptr);

  // Trash itself is refused while preparing, so there is no plan that could move it.
  auto role = rt_.block_on(p_->prepare_folder_trash(trash_));
  ASSERT_FALSE(role.has_value());
  EXPECT_EQ(role.error().auth_error(), AuthError::PermissionDenied);
}

TEST_F(RealFolderActions, PermanentDeletionRemovesAFolderTreeInTrash) {
  const Tree t = make_tree();
  // The tree is first moved into Trash by a plan, since permanent deletion refuses folders outside
  // it, as the call for t.top shows.
  auto prepared = rt_.block_on(p_->prepare_folder_trash(t.old));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().display_text();
  ASSERT_TRUE(rt_.block_on(p_->delete_folder(*prepared)).has_value());
  auto mapped = rt_.block_on(p_->apply_folder_plan(*prepared, {t.old, t.q1}, {}));
  ASSERT_TRUE(mapped.has_value() && mapped->has_value());
  const RemoteRef in_trash = (*mapped)->folders.at(0).to;

  auto outside = rt_.block_on(p_->delete_folder_permanently(t.top));
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().auth_error(), AuthError::PermissionDenied);

  auto deleted = rt_.block_on(p_->delete_folder_permanently(in_trash));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().display_text();
  const auto after = list();
  EXPECT_EQ(find(after, in_trash.remote_id), nullptr);
  // Entry 1 is the new place of Q1: the child has to go with its parent, while Trash itself stays.
  EXPECT_EQ(find(after, (*mapped)->folders.at(1).to.remote_id), nullptr);
  EXPECT_NE(find(after, trash_.remote_id), nullptr);
  // Asked again (a replay), the folder is already gone: success.
  EXPECT_TRUE(rt_.block_on(p_->delete_folder_permanently(in_trash)).has_value());
}

TEST_F(RealFolderActions, EmptyingTrashKeepsOnlyTheEmptyTrashFolder) {
  // Nested folders, and messages both in Trash itself and two levels down, make the emptying deal
  // with depth as well as with direct contents.
  const RemoteRef a = create(trash_, unique("A"));
  const RemoteRef b = create(a, "B");
  const RemoteRef in_trash = import(trash_, message_from_bob(unique("trash")));
  const RemoteRef in_b = import(b, message_from_bob(unique("deep")));

  // A folder inside Trash is not Trash, so the call refuses it and deletes nothing of it.
  auto wrong = rt_.block_on(p_->empty_trash_recursively(a));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().auth_error(), AuthError::PermissionDenied);

  auto emptied = rt_.block_on(p_->empty_trash_recursively(trash_));
  ASSERT_TRUE(emptied.has_value()) << emptied.error().display_text();
  const auto after = list();
  const auto* trash = find(after, trash_.remote_id);
  ASSERT_NE(trash, nullptr);
  EXPECT_EQ(trash->role, FolderRole::Trash);
  // Checks every listed folder and not just A, because folders moved here by other tests must be
  // gone as well.
  for (const auto& f : after) EXPECT_NE(f.parent, std::optional<RemoteRef>(trash_)) << f.remote.remote_id;
  auto gone = rt_.block_on(p_->fetch_raw_message(in_trash));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), ProviderErrorKind::NotFound);
  // The folder of this message is gone too, so the test asks for a failure without fixing its
  // kind.
  EXPECT_FALSE(rt_.block_on(p_->fetch_raw_message(in_b)).has_value());
}

}  // namespace
