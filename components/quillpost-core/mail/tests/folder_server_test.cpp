// Folder changes of server accounts (made on the server under the outbound lock, or recorded for the
// replay) and permanent emptying of a server Trash, with a fake provider as the server.

#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillpost_core/mail/compose/draft_writer.hpp"
#include "quillpost_core/mail/views/folder_changes.hpp"
#include "quillpost_core/mail/views/mail_actions.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_test_support/fake_provider.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::FolderRole;
using quillpost_test_support::FakeProvider;

class FolderServerTest : public MailFixture {
 protected:
  /// A connected account whose store folders mirror the fake server's: INBOX, Trash, Projects.
  void connect(AccountKind kind, bool hierarchy = true) {
    account = add_account("me@example.org", kind);
    FakeProvider::Options options;
    options.kind = kind;
    options.account_id = LocalId::from_row(account);
    server = FakeProvider::create(options);
    quillpost_contracts::provider::CapabilitySet caps;
    caps.mail = true;
    caps.mail_import = true;
    caps.folder_hierarchy = hierarchy;
    server->set_capabilities(caps);
    std::vector<FolderSpec> specs;
    for (const auto& [name, role] : std::vector<std::pair<std::string, std::optional<FolderRole>>>{
             {"INBOX", FolderRole::Inbox}, {"Trash", FolderRole::Trash}, {"Projects", std::nullopt}}) {
      remote[name] = server->add_folder(name, role).remote_id;
      specs.push_back(FolderSpec{remote[name], role});
    }
    auto ids = add_folders(account, specs);
    for (const auto& [name, id] : remote) folders[name] = ids[id];
    // The store names folders by server id; give them their server names as a sync would.
    for (const auto& [name, id] : folders)
      exec_sql("UPDATE folders SET name='" + name + "' WHERE id=" + std::to_string(id));
    scheduler->set_session(LocalId::from_row(account), server);
  }

  /// The outbound lock is free again (no operation kept it).
  bool lock_is_free() {
    auto lock = quillpost_store::LockFile::open(
        quillpost_store::outbound_lock_path(core().store().data_dir(), account), 0600);
    if (!lock) return false;
    auto taken = lock->try_lock_exclusive();
    return taken && *taken;
  }

  std::int64_t account = 0;
  std::shared_ptr<FakeProvider> server;
  std::map<std::string, std::string> remote;
  std::map<std::string, std::int64_t> folders;
};

TEST_F(FolderServerTest, CreatesAFolderOnTheServerAndStoresTheServersList) {
  connect(AccountKind::Imap);
  scheduler->clear();
  server->clear_calls();
  auto created = run(folders::create_folder(core(), LocalId::from_row(account),
                                            LocalId::from_row(folders["Projects"]), "2024"));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(server->call_count("create_folder"), 1u);
  // The list read before the creation, with the new record in place of any of its id, is what is stored.
  EXPECT_EQ(server->call_count("list_folders"), 1u);
  EXPECT_EQ(created->name, "2024");
  EXPECT_EQ(created->parent_id, LocalId::from_row(folders["Projects"]));
  auto stored = quillpost_store::get_folder(core().store(), created->id.value());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->remote.remote_id, created->remote.remote_id);
  // The account was handed to the scheduler (the lock's own request and the one after the change).
  EXPECT_GE(scheduler->requests().size(), 1u);
  EXPECT_TRUE(lock_is_free());

  // The same name under the same parent is the existing folder; another letter case is a new one.
  server->clear_calls();
  auto again = run(folders::create_folder(core(), LocalId::from_row(account),
                                          LocalId::from_row(folders["Projects"]), "2024"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->id, created->id);
  EXPECT_EQ(server->call_count("create_folder"), 0u);
  auto other_case = run(folders::create_folder(core(), LocalId::from_row(account), std::nullopt, "projects"));
  ASSERT_TRUE(other_case) << other_case.error().message;
  EXPECT_EQ(server->call_count("create_folder"), 1u);
  EXPECT_NE(other_case->id.value(), folders["Projects"]);
}

// Another client makes the folder after the listing and before the creation, so the server refuses to make
// it again. A folder the program's messages need (Drafts, Sent) is then the one found in a second listing;
// a folder the user asked for is refused as the server said.
TEST_F(FolderServerTest, AFolderMadeMeanwhileByAnotherClient) {
  connect(AccountKind::Imap);
  std::string other;
  server->set_create_folder_hook([&] {
    if (other.empty()) other = server->add_folder("Drafts", FolderRole::Drafts).remote_id;
  });
  server->clear_calls();
  auto drafts = run(folders::create_message_folder(core(), LocalId::from_row(account), "Drafts"));
  ASSERT_TRUE(drafts) << drafts.error().message;
  EXPECT_EQ(drafts->remote.remote_id, other);
  EXPECT_EQ(drafts->role, FolderRole::Drafts);
  EXPECT_EQ(server->call_count("create_folder"), 1u);
  EXPECT_EQ(server->call_count("list_folders"), 2u);
  auto stored = quillpost_store::get_folder(core().store(), drafts->id.value());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->remote.remote_id, other);
  EXPECT_TRUE(lock_is_free());

  other.clear();
  server->set_create_folder_hook([&] {
    if (other.empty()) other = server->add_folder("Mine", std::nullopt).remote_id;
  });
  auto mine = run(folders::create_folder(core(), LocalId::from_row(account), std::nullopt, "Mine"));
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error(), provider_error_to_core(quillpost_contracts::provider::ProviderError::conflict()));
  EXPECT_TRUE(lock_is_free());

  // A refusal with no folder of the name on the server stays the answer.
  server->set_create_folder_hook(nullptr);
  server->fail_next("create_folder", quillpost_contracts::provider::ProviderError::protocol("Quota"));
  auto refused = run(folders::create_message_folder(core(), LocalId::from_row(account), "Sent"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            provider_error_to_core(quillpost_contracts::provider::ProviderError::protocol("Quota")));
}

// The listing that follows a new folder is applied after the id upgrade the provider asks for with it:
// folders stored under an earlier form of their ids keep their rows.
TEST_F(FolderServerTest, ANewFolderIsStoredAfterTheProvidersIdUpgrade) {
  connect(AccountKind::Corvane);
  exec_sql("UPDATE folders SET remote_id=substr(remote_id,2) WHERE account_id=" + std::to_string(account));
  server->set_server_id_upgrade(quillpost_contracts::support::ServerIdUpgrade{"f", "f"});
  auto created = run(folders::create_folder(core(), LocalId::from_row(account), std::nullopt, "2024"));
  ASSERT_TRUE(created) << created.error().message;
  for (const auto& [name, id] : folders) {
    SCOPED_TRACE(name);
    auto stored = quillpost_store::get_folder(core().store(), id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->remote.remote_id, remote[name]);
  }
}

// A save in an account without a Drafts folder is refused with the text that says which folder to
// synchronize; nothing is made on the server. Once the folder is there the same draft is saved.
TEST_F(FolderServerTest, SavingADraftMakesNoFolderOnTheServer) {
  connect(AccountKind::Imap);
  server->clear_calls();
  compose::Draft draft;
  draft.account_id = LocalId::from_row(account);
  draft.identity_email = "me@example.org";
  draft.to = {quillpost_contracts::model::Address{std::nullopt, "bo@example.org"}};
  draft.text = "Body";
  auto refused = run(compose::save_draft(core(), draft));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), protocol_error("Synchronize this account's Drafts folder first"));
  EXPECT_EQ(server->call_count("create_folder"), 0u);

  remote["Drafts"] = server->add_folder("Drafts", FolderRole::Drafts).remote_id;
  add_folders(account, {{remote["INBOX"], FolderRole::Inbox},
                        {remote["Trash"], FolderRole::Trash},
                        {remote["Projects"], std::nullopt},
                        {remote["Drafts"], FolderRole::Drafts}});
  auto saved = run(compose::save_draft(core(), draft));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(server->call_count("create_folder"), 0u);
}

TEST_F(FolderServerTest, CreationRefusals) {
  connect(AccountKind::Imap, false);
  auto flat = run(folders::create_folder(core(), LocalId::from_row(account), std::nullopt, "New"));
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error(),
            core_error("Unsupported", "Not supported: Creating folders in this account", false));
  scheduler->set_session(LocalId::from_row(account), nullptr);
  auto offline = run(folders::create_folder(core(), LocalId::from_row(account), std::nullopt, "New"));
  ASSERT_FALSE(offline);
  EXPECT_EQ(
      offline.error(),
      core_error("Network", "Connect this account before creating a folder. Your entered name is retained.",
                 true));
  EXPECT_EQ(server->call_count("create_folder"), 0u);
}

TEST_F(FolderServerTest, AFailedSessionLookupAnswersItsOwnRecord) {
  connect(AccountKind::ExchangeEws);
  const CoreError broken = protocol_error("Account session unavailable");
  scheduler->fail_next_sessions(2);
  auto created = run(folders::create_folder(core(), LocalId::from_row(account), std::nullopt, "New"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), broken);
  auto renamed = run(folders::rename_folder(core(), LocalId::from_row(folders["Projects"]), "Clients"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), broken);
  EXPECT_EQ(server->call_count("list_folders"), 0u);
}

TEST_F(FolderServerTest, RenamesOnTheServerForKindsThatRenameAtOnce) {
  connect(AccountKind::ExchangeEws);
  auto renamed = run(folders::rename_folder(core(), LocalId::from_row(folders["Projects"]), "Clients"));
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(server->call_count("rename_folder"), 1u);
  auto stored = quillpost_store::get_folder(core().store(), folders["Projects"]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Clients");
  EXPECT_TRUE(lock_is_free());

  // Renaming to the current name sends nothing and applies the list again.
  server->clear_calls();
  ASSERT_TRUE(run(folders::rename_folder(core(), LocalId::from_row(folders["Projects"]), "Clients")));
  EXPECT_EQ(server->call_count("rename_folder"), 0u);
  EXPECT_EQ(server->call_count("list_folders"), 2u);

  // A sibling of that name is a conflict.
  auto taken = run(folders::rename_folder(core(), LocalId::from_row(folders["Projects"]), "INBOX"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), protocol_error("A folder with this name already exists"));
  EXPECT_TRUE(lock_is_free());
}

TEST_F(FolderServerTest, AnImapRenameNeedsAPreparedRenameFromTheServer) {
  connect(AccountKind::Imap);
  auto renamed = run(folders::rename_folder(core(), LocalId::from_row(folders["Projects"]), "Clients"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), core_error("Unsupported", "Not supported: Prepared folder rename", false));
  EXPECT_EQ(server->call_count("rename_folder"), 0u);
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops"), 0);
  EXPECT_TRUE(lock_is_free());
  auto inbox = run(folders::rename_folder(core(), LocalId::from_row(folders["INBOX"]), "Mail"));
  ASSERT_FALSE(inbox);
  EXPECT_EQ(inbox.error(), protocol_error("Built-in folders cannot be renamed"));
}

TEST_F(FolderServerTest, DeletingAFolderRecordsTheMoveToTheTrashOnce) {
  connect(AccountKind::ExchangeEws);
  const auto m = add_message(account, folders["Projects"], "m1", build_mail({}));
  scheduler->clear();
  auto deleted = run(folders::delete_folder(core(), LocalId::from_row(folders["Projects"]), false));
  ASSERT_TRUE(deleted) << deleted.error().code << " / " << deleted.error().message;
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE kind='\"DeleteFolder\"'"), 1);
  EXPECT_EQ(query_int("SELECT pending_purge IS NOT NULL FROM folders WHERE id=" +
                      std::to_string(folders["Projects"])),
            1);
  EXPECT_EQ(query_int("SELECT pending_purge IS NOT NULL FROM messages WHERE id=" + std::to_string(m)), 1);
  EXPECT_FALSE(scheduler->requests().empty());
  // Recording the same deletion again adds nothing.
  ASSERT_TRUE(run(folders::delete_folder(core(), LocalId::from_row(folders["Projects"]), false)));
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE kind='\"DeleteFolder\"'"), 1);
}

TEST_F(FolderServerTest, AnImapFolderMoveNeedsAServerPreparedMove) {
  // A server whose provider prepares nothing (the interface's default) cannot have the move recorded:
  // the store refuses it, the lock is given back and nothing changes.
  connect(AccountKind::Imap);
  auto deleted = run(folders::delete_folder(core(), LocalId::from_row(folders["Projects"]), false));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), protocol_error("Prepare the IMAP folder move before queueing"));
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops"), 0);
  EXPECT_TRUE(lock_is_free());
  scheduler->set_session(LocalId::from_row(account), nullptr);
  auto offline = run(folders::delete_folder(core(), LocalId::from_row(folders["Projects"]), false));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), protocol_error("Connect this IMAP account before moving a folder"));
}

TEST_F(FolderServerTest, DeletionRefusals) {
  connect(AccountKind::Imap);
  auto outside_trash = run(folders::delete_folder(core(), LocalId::from_row(folders["Projects"]), true));
  ASSERT_FALSE(outside_trash);
  EXPECT_EQ(outside_trash.error(), core_error("Auth", "Permission denied", false));
  exec_sql("UPDATE folders SET can_delete=0 WHERE id=" + std::to_string(folders["Projects"]));
  auto no_right = run(folders::delete_folder(core(), LocalId::from_row(folders["Projects"]), false));
  ASSERT_FALSE(no_right);
  EXPECT_EQ(no_right.error(), core_error("Auth", "Permission denied", false));
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops"), 0);
}

TEST_F(FolderServerTest, GmailAndJmapFolderDeletion) {
  connect(AccountKind::Gmail);
  auto built_in = run(folders::delete_folder(core(), LocalId::from_row(folders["INBOX"]), false));
  ASSERT_FALSE(built_in);
  EXPECT_EQ(built_in.error(), protocol_error("Built-in folders cannot be deleted"));
  ASSERT_TRUE(run(folders::delete_folder(core(), LocalId::from_row(folders["Projects"]), false)));
  EXPECT_EQ(server->call_count("delete_folder"), 1u);
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops"), 0);  // the next sync removes the label
}

TEST_F(FolderServerTest, PermanentEmptyingOfAnImapTrashIsOneRecordedOperation) {
  connect(AccountKind::Imap);
  add_message(account, folders["Trash"], "t1", build_mail({}));
  add_message(account, folders["Trash"], "t2", build_mail({}));
  scheduler->clear();
  auto emptied = run(mail_actions::empty_folder(core(), LocalId::from_row(folders["Trash"]), true));
  ASSERT_TRUE(emptied) << emptied.error().message;
  EXPECT_EQ(*emptied, 2u);
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE kind='\"EmptyTrash\"'"), 1);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE pending_purge IS NOT NULL"), 2);
  // The Trash folder itself stays.
  EXPECT_EQ(
      query_int("SELECT pending_purge IS NULL FROM folders WHERE id=" + std::to_string(folders["Trash"])), 1);
  const auto requests = scheduler->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().account, account);
}

}  // namespace
}  // namespace quillpost_core::testing
