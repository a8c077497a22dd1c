// Folder names, Local Folders creation and renaming, and shared-folder synchronisation choices.

#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillpost_core/mail/views/folder_changes.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::FolderRole;

// Checks the folder name rule by itself, then creates and renames folders and switches
// shared-folder synchronisation through the core. Changes in Local Folders take effect in the
// store at once. Server accounts here have no session, so their tests show which refusals come
// before a connection is needed. The shared-folder test reads both the stored subscriptions and
// the requests that reached the scheduler.
TEST(FolderNameTest, TheNameRule) {
  // Length is counted in bytes: 255 pass and 256 fail. The U+0085 case is split into two literals
  // because "b" is a hex digit and would otherwise be read as part of the escape. The last name is
  // not valid UTF-8.
  const std::pair<std::string, bool> cases[] = {
      {"Projects", true},
      {" Projects", false},
      {"Projects ", false},
      {"Projects\xC2\xA0", false},  // U+00A0 is white space
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {[] {
         // The letter takes two bytes in UTF-8, so 100 of them make 200 bytes, within the limit.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xC3\xA9";
         return s;
       }(),
       true},
      {".", false},
      {"..", false},
      {"...", true},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\xC2\x85"
       "b",
       false},  // U+0085
      {"", false},
      {"\xFF", false},
  };
  for (const auto& [name, ok] : cases) {
    auto checked = folders::validate_folder_name(name);
    EXPECT_EQ(checked.has_value(), ok) << name;
    if (!checked) {
      // Each rejected name gets the same message, whichever part of the rule it breaks.
      EXPECT_EQ(
          checked.error(),
          protocol_error("Enter a folder name of 1 to 255 bytes without slashes or control characters"));
    }
  }
}

class FolderChangesTest : public MailFixture {};

TEST_F(FolderChangesTest, LocalFoldersAreChangedAtOnce) {
  const LocalId local = core().local_folders();
  auto created = run(folders::create_folder(core(), local, std::nullopt, "Projects"));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->name, "Projects");
  auto child = run(folders::create_folder(core(), local, created->id, "2024"));
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->parent_id, created->id);
  auto renamed = run(folders::rename_folder(core(), created->id, "Archive 2"));
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(query_int("SELECT count(*) FROM folders WHERE name='Archive 2'"), 1);

  // Local Folders has a Trash without the test adding one. The query names the account as well as
  // the role, because a role alone does not identify one folder.
  const auto trash = LocalId::from_row(
      query_int("SELECT id FROM folders WHERE role='trash' AND account_id=" + std::to_string(local.value())));
  auto builtin = run(folders::rename_folder(core(), trash, "Bin"));
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error(), protocol_error("Built-in folders cannot be renamed"));
  auto bad = run(folders::create_folder(core(), local, std::nullopt, "a/b"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "Enter a folder name of 1 to 255 bytes without slashes or control characters");
}

TEST_F(FolderChangesTest, ServerAccountChecksBeforeAnyServerWork) {
  const auto account = add_account("me@example.org");
  auto ids = add_folders(account, {{"INBOX", FolderRole::Inbox}, {"Work"}});
  const auto other = add_account("other@example.org");
  // "Work" belongs to the first account but is offered as a parent in the second. The answer
  // concerns the parent and not the connection, so ownership is checked first.
  auto foreign =
      run(folders::create_folder(core(), LocalId::from_row(other), LocalId::from_row(ids["Work"]), "X"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), protocol_error("Choose an ordinary folder in this account"));
  auto offline = run(folders::create_folder(core(), LocalId::from_row(account), std::nullopt, "X"));
  ASSERT_FALSE(offline);
  EXPECT_EQ(
      offline.error(),
      core_error("Network", "Connect this account before creating a folder. Your entered name is retained.",
                 true));
  // The account is offline here too, yet the built-in rule answers first. "Work" below is an
  // ordinary folder and so gets as far as the connection check.
  auto inbox = run(folders::rename_folder(core(), LocalId::from_row(ids["INBOX"]), "Post"));
  ASSERT_FALSE(inbox);
  EXPECT_EQ(inbox.error(), protocol_error("Built-in folders cannot be renamed"));
  auto rename_offline = run(folders::rename_folder(core(), LocalId::from_row(ids["Work"]), "Play"));
  ASSERT_FALSE(rename_offline);
  EXPECT_EQ(rename_offline.error(), protocol_error("Connect this account before renaming a folder"));
}

TEST_F(FolderChangesTest, SharedFolderSyncNeedsASharedFolder) {
  const auto account = add_account("me@example.org");
  auto ids =
      add_folders(account, {{"INBOX", FolderRole::Inbox},
                            {"BossInbox", std::nullopt, std::nullopt, true, true, true, "boss@example.org"},
                            {"BossSent", std::nullopt, std::nullopt, true, true, true, "boss@example.org"}});
  auto own = run(folders::set_shared_folder_sync(core(), LocalId::from_row(ids["INBOX"]), true));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), core_error("Auth", "Permission denied", false));
  // Requests left from the setup are dropped, so the checks below see only what the switch itself
  // causes.
  scheduler->clear();
  auto off = run(folders::set_shared_folder_sync(core(), LocalId::from_row(ids["BossInbox"]), false));
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_TRUE(scheduler->requests().empty());
  // Only BossInbox was switched off, yet both folders of the same owner are unsubscribed: the
  // choice applies to the owner's folders together.
  EXPECT_EQ(query_int("SELECT count(*) FROM folders WHERE owner IS NOT NULL AND is_subscribed=0"), 2);
  auto on = run(folders::set_shared_folder_sync(core(), LocalId::from_row(ids["BossInbox"]), true));
  ASSERT_TRUE(on) << on.error().message;
  // Switching on has to ask for a sync to fetch the mail, whereas switching off asked for none.
  EXPECT_FALSE(scheduler->requests().empty());
}

}  // namespace
}  // namespace quillpost_core::testing
