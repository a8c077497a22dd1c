/*
 * Applies server folder listings to a store and checks the folder rows, the returned list and the
 * change notices that result. Listings are built in memory with folder() and handed to
 * apply_server_folders; SQL reads then show what was stored, and a receiver subscribed just before
 * the step under test shows whether anything was announced. The same call takes an optional id
 * upgrade, which rewrites stored server ids in place so that the listing meets the old rows under
 * their new ids. Folders missing from a listing stay until prune_removed_folders is called with
 * the ids that are still on the server.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "mail_fixture.hpp"
#include "quillpost_store/parts/server_folders.hpp"

namespace quillpost_store::testing {
namespace {

using remote::apply_server_folders;

// Gives the tests one server account and a builder for the folders its server lists. Local
// accounts are added in the tests that need their refusal.
class ServerFoldersTest : public MailStoreTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, because add_account() writes into the store it
    // opens.
    MailStoreTest::SetUp();
    account_ = add_account();
  }

  support::RemoteFolder folder(const std::string& remote_id,
                               std::optional<std::string> parent = std::nullopt) {
    // The server id doubles as name and path, so a test needs to set a field only where it
    // matters. A parent is named by its server id within the same account; the store has to turn
    // that into a local row id.
    support::RemoteFolder f;
    f.remote = RemoteRef{LocalId::from_row(account_), remote_id, std::nullopt};
    f.name = remote_id;
    f.full_path = remote_id;
    if (parent) f.parent = RemoteRef{LocalId::from_row(account_), *parent, std::nullopt};
    return f;
  }

  std::int64_t account_ = 0;
};

TEST_F(ServerFoldersTest, InsertsLinksParentsAndChangesNothingTheSecondTime) {
  auto inbox = folder("INBOX");
  inbox.role = quillpost_contracts::model::FolderRole::Inbox;
  // The child is listed before its parent and the inbox last. Parents can therefore be linked only
  // once the whole listing is known, and the returned list has an order of its own, with the inbox
  // in front.
  std::vector<support::RemoteFolder> list = {folder("child", "parent"), folder("parent"), inbox};
  auto first = apply_server_folders(store(), account_, list);
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0].role, quillpost_contracts::model::FolderRole::Inbox);
  EXPECT_EQ(scalar(db(),
                   "SELECT c.parent_id=p.id FROM folders c, folders p WHERE c.remote_id='child' AND "
                   "p.remote_id='parent'"),
            1);

  // Subscribed after the first application, so a notice seen here could come only from the second
  // one. The same listing again must neither write nor announce, and must return the same folders.
  auto receiver = store().subscribe_changes();
  auto second = apply_server_folders(store(), account_, list);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(receiver.try_recv().has_value());
  EXPECT_EQ(*first, *second);
}

// Every column the listing owns is written again when the server gives it changed, each alone, and a
// listing as stored writes nothing; a stored value of another storage class is written over.
TEST_F(ServerFoldersTest, EachChangedColumnIsWrittenAndAnUnchangedListingIsNot) {
  using Role = quillpost_contracts::model::FolderRole;
  // One column of the folders table, a change to the listed field behind it, and the value then
  // expected in the column, read as text so that numbers and strings share one comparison.
  struct Case {
    const char* column;
    std::function<void(support::RemoteFolder&)> change;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"name", [](auto& f) { f.name = "Renamed"; }, "Renamed"},
      {"full_path", [](auto& f) { f.full_path = "Top/Renamed"; }, "Top/Renamed"},
      {"role", [](auto& f) { f.role = Role::Archive; }, "archive"},
      {"shared_role", [](auto& f) { f.shared_role = Role::Sent; }, "sent"},
      {"owner", [](auto& f) { f.owner = "someone@example.org"; }, "someone@example.org"},
      {"is_shared", [](auto& f) { f.is_shared = true; }, "1"},
      {"can_write", [](auto& f) { f.can_write = false; }, "0"},
      {"can_mark_seen", [](auto& f) { f.can_mark_seen = false; }, "0"},
      {"can_mark_keywords", [](auto& f) { f.can_mark_keywords = false; }, "0"},
      {"can_add_items", [](auto& f) { f.can_add_items = false; }, "0"},
      {"can_submit", [](auto& f) { f.can_submit = false; }, "0"},
      {"can_remove_items", [](auto& f) { f.can_remove_items = false; }, "0"},
      {"can_create_child", [](auto& f) { f.can_create_child = false; }, "0"},
      {"can_rename", [](auto& f) { f.can_rename = false; }, "0"},
      {"can_delete", [](auto& f) { f.can_delete = false; }, "0"},
      {"remote_rev", [](auto& f) { f.remote.remote_rev = "r2"; }, "r2"},
      {"is_subscribed", [](auto& f) { f.is_subscribed = false; }, "0"},
      {"is_virtual", [](auto& f) { f.is_virtual = true; }, "1"},
  };
  // The change goes to the second folder; the first is listed unchanged throughout, so a notice
  // can come only from the folder under test.
  const std::vector<support::RemoteFolder> base = {folder("kept"), folder("Work")};
  ASSERT_TRUE(apply_server_folders(store(), account_, base).has_value());
  // The sync token and the total are not the listing's to write. They get known values here and
  // are read back after the loop as t7, which shows that none of the rewrites in between reset
  // them.
  exec(db(), "UPDATE folders SET sync_token='t',total_count=7 WHERE remote_id='Work'");
  auto receiver = store().subscribe_changes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    // Starts from a fresh copy of the base listing, so one column differs at a time. A column
    // forgotten in the store's comparison would then show as a missing notice instead of being
    // written along with another change.
    std::vector<support::RemoteFolder> list = base;
    c.change(list[1]);
    ASSERT_TRUE(apply_server_folders(store(), account_, list).has_value());
    EXPECT_TRUE(receiver.try_recv().has_value()) << "the change was not written";
    EXPECT_EQ(
        text(db(), std::string("SELECT CAST(") + c.column + " AS TEXT) FROM folders WHERE remote_id='Work'"),
        c.stored);
    ASSERT_TRUE(apply_server_folders(store(), account_, list).has_value());
    EXPECT_FALSE(receiver.try_recv().has_value()) << "an unchanged listing was written";
    // Puts the row back to its base values for the next case. That is a change too and is
    // announced, so the receiver is drained before the next case looks at it.
    ASSERT_TRUE(apply_server_folders(store(), account_, base).has_value());
    while (receiver.try_recv().has_value()) {
    }
  }
  EXPECT_EQ(text(db(), "SELECT sync_token||total_count FROM folders WHERE remote_id='Work'"), "t7");

  // SQLite keeps 1.5 as a REAL in an integer column and a BLOB in a text column, so both values
  // can really stand in the row. A comparison that read them as a flag and a string might take
  // them for equal; the typeof check shows that they were replaced by an integer and a text.
  exec(db(), "UPDATE folders SET can_write=1.5, name=CAST('Work' AS BLOB) WHERE remote_id='Work'");
  ASSERT_TRUE(apply_server_folders(store(), account_, base).has_value());
  EXPECT_EQ(
      text(db(), "SELECT typeof(can_write)||can_write||typeof(name) FROM folders WHERE remote_id='Work'"),
      "integer1text");
}

// A listing never deletes: a folder it leaves out keeps its row, its mail and its counts, with or
// without outbound work, and the application says nothing was removed. The sync pass removes its
// messages and prunes it once empty.
TEST_F(ServerFoldersTest, FoldersGoneFromTheServerKeepTheirRowsMessagesAndCounts) {
  QP_ASSERT_OK(
      apply_server_folders(store(), account_, {folder("INBOX"), folder("Old"), folder("Old/Sub", "Old")}));
  const auto inbox = scalar(db(), "SELECT id FROM folders WHERE remote_id='INBOX'");
  const auto old = scalar(db(), "SELECT id FROM folders WHERE remote_id='Old'");
  // The message "both" is in two folders but has one row in messages; its second folder is a row
  // in message_folders. Hence the totals INBOX 1 and Old 2 add up to three, while the counts below
  // expect 2 messages and 1 extra membership.
  QP_ASSERT_OK(apply(account_, {element(old, {envelope(account_, "only-old", "Old", 1),
                                              envelope(account_, "both", "Old", 2)}),
                                element(inbox, {envelope(account_, "both", "INBOX", 2)})}));
  const std::string rows =
      "SELECT group_concat(remote_id||':'||total_count,' ') FROM (SELECT remote_id,total_count FROM "
      "folders WHERE account_id=" +
      std::to_string(account_) + " ORDER BY id)";
  const std::string before = text(db(), rows);
  EXPECT_EQ(before, "INBOX:1 Old:2 Old/Sub:0");

  auto receiver = store().subscribe_changes();
  auto after = apply_server_folders(store(), account_, {folder("INBOX")});
  ASSERT_TRUE(after.has_value()) << after.error().debug_string();
  // The listing named one folder, yet three come back: the answer is the account's stored folders,
  // not an echo of the listing.
  EXPECT_EQ(after->size(), 3u);
  EXPECT_EQ(text(db(), rows), before);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages"), 2);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message_folders"), 1);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages_fts_map"), 2);
  EXPECT_FALSE(receiver.try_recv().has_value()) << "the listed folder did not change";
}

TEST_F(ServerFoldersTest, ListChecks) {
  std::vector<support::RemoteFolder> chain;
  // f0 has no parent and f255 is the 256th folder of the chain, the greatest depth accepted. The
  // next folder, f256, makes it 257 and is refused below with the same message as a cycle.
  for (int i = 0; i < 256; ++i) {
    chain.push_back(
        folder("f" + std::to_string(i), i == 0 ? std::nullopt : std::optional("f" + std::to_string(i - 1))));
  }
  QP_ASSERT_OK(apply_server_folders(store(), account_, chain));
  chain.push_back(folder("f256", "f255"));
  struct Case {
    std::vector<support::RemoteFolder> list;
    std::string_view message;
  };
  auto tabbed = folder("x");
  tabbed.name = "a\tb";
  // U+0085 is a control character outside ASCII, two bytes in UTF-8. A check of single bytes below
  // 0x20 would find the tab but miss this one.
  auto nel = folder("x");
  nel.name = "a\u0085b";
  auto foreign = folder("x");
  foreign.remote.account_id = LocalId::from_row(account_ + 100);
  const std::vector<Case> cases = {
      {chain, "Cyclic or overly deep server folders"},
      {{folder("self", "self")}, "Cyclic or overly deep server folders"},
      {{folder("orphan", "missing")}, "Server folder parent is missing"},
      {{folder("dup"), folder("dup")}, "Invalid or duplicate server folder"},
      {{tabbed}, "Invalid or duplicate server folder"},
      {{nel}, "Invalid or duplicate server folder"},
      {{foreign}, "Remote reference crosses an account boundary or is invalid"},
  };
  for (const auto& c : cases) {
    auto refused = apply_server_folders(store(), account_, c.list);
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
  }
  auto long_name = folder("long");
  long_name.name = std::string(10000, 'n');
  // Takes f256 off again, so that the chain is back at its permitted depth and the 10000-character
  // name is the one unusual thing in the listing. A long name is accepted.
  chain.pop_back();
  chain.push_back(long_name);
  QP_ASSERT_OK(apply_server_folders(store(), account_, chain));
}

TEST_F(ServerFoldersTest, SharedFolderSettingAndLocalFolders) {
  auto shared = folder("shared");
  shared.is_shared = true;
  shared.owner = "Boss@Example.org";
  // The setting is a JSON boolean, in any of its written forms; anything else is refused.
  struct Case {
    std::string stored;
    std::optional<int> subscribed;
  };
  const std::vector<Case> cases = {
      {"false", 0},        {" false\n", 0},         {"true", 1}, {"\t true ", 1}, {"\"false\"", std::nullopt},
      {"0", std::nullopt}, {"False", std::nullopt},
  };
  const std::string key = "mail.shared_sync." + std::to_string(account_) + ".boss@example.org";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    exec(db(), "INSERT OR REPLACE INTO settings VALUES('" + key + "','" + c.stored + "')");
    // The folder row is removed so that the listing inserts it anew and takes its subscription
    // from the setting just written, not from the case before.
    exec(db(), "DELETE FROM folders WHERE remote_id='shared'");
    auto applied = apply_server_folders(store(), account_, {shared});
    if (!c.subscribed) {
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error().kind(), StoreErrorKind::Json);
      continue;
    }
    QP_ASSERT_OK(applied);
    EXPECT_EQ(scalar(db(), "SELECT is_subscribed FROM folders WHERE remote_id='shared'"), *c.subscribed);
  }

  const auto local = add_account("local");
  // Even an empty listing is refused for a local account, so the refusal depends on the kind of
  // account and not on what is listed.
  auto refused = apply_server_folders(store(), local, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Server sync cannot overwrite Local Folders");
}

TEST_F(ServerFoldersTest, PruningRemovesOnlyEmptyUnlistedFoldersAndNeverLocalFolders) {
  const auto local = add_account("local");
  add_folder(local, "local-archive");
  auto refused = remote::prune_removed_folders(store(), local, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StoreError::invalid("Server sync cannot prune Local Folders"));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM folders WHERE account_id=" + std::to_string(local)), 1);

  const auto inbox = add_folder(account_, "INBOX", "inbox");
  const auto old = add_folder(account_, "Old");
  const auto sub = add_folder(account_, "Old/Sub");
  const auto full = add_folder(account_, "Full");
  // Old has no mail of its own but does have a child, so it can go only after Old/Sub has gone.
  // Full holds a message and INBOX is listed, which leaves two of the four folders to prune.
  exec(db(), "UPDATE folders SET parent_id=" + std::to_string(old) + " WHERE id=" + std::to_string(sub));
  QP_ASSERT_OK(apply(account_, {element(full, {envelope(account_, "kept", "Full", 1)})}));

  // Queued work of the account postpones pruning.
  exec(db(), "INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) VALUES(7," +
                 std::to_string(account_) + ",'\"SetFlags\"','{}','pending',0)");
  QP_ASSERT_OK(remote::prune_removed_folders(store(), account_, {"INBOX"}));
  // With an operation still pending the call succeeds and removes nothing; waiting is not an error
  // for the caller.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM folders WHERE account_id=" + std::to_string(account_)), 4);

  exec(db(), "UPDATE local_ops SET state='done'");
  auto receiver = store().subscribe_changes();
  QP_ASSERT_OK(remote::prune_removed_folders(store(), account_, {"INBOX"}));
  // The child goes first and its parent in the next pass; a folder that still holds mail stays.
  auto change = receiver.try_recv();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->scope, ChangeScope::Folders);
  EXPECT_EQ(change->kind, ChangeKind::Removed);
  // Both removals arrive in one notice, in the order in which they happened, although they took
  // two passes inside the one call.
  EXPECT_EQ(change->ids, (std::vector<LocalId>{LocalId::from_row(sub), LocalId::from_row(old)}));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM folders WHERE account_id=" + std::to_string(account_)), 2);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM folders WHERE id IN(" + std::to_string(inbox) + "," +
                             std::to_string(full) + ")"),
            2);
  EXPECT_FALSE(receiver.try_recv());
}

TEST_F(ServerFoldersTest, JmapIdUpgradeWaitsForPendingWork) {
  // The first value is the form that marks an id as current, the second the prefix given to ids
  // without it: mb1 becomes j1:3:acc:mb1.
  const support::ServerIdUpgrade upgrade{"j1:", "j1:3:acc:"};
  QP_ASSERT_OK(apply_server_folders(store(), account_, {folder("mb1")}));
  // An operation that has failed still counts as pending work here, since it may name a message by
  // its old id. Only its removal lets the upgrade go on.
  exec(db(), "INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES(" +
                 std::to_string(account_) + ",'\"SetFlags\"','{}','failed',0)");
  auto refused = apply_server_folders(store(), account_, {folder("j1:3:acc:mb1")}, upgrade);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Finish pending mail work before the JMAP ID upgrade");
  exec(db(), "DELETE FROM local_ops");
  QP_ASSERT_OK(apply_server_folders(store(), account_, {folder("j1:3:acc:mb1")}, upgrade));
  EXPECT_EQ(text(db(), "SELECT group_concat(remote_id) FROM folders"), "j1:3:acc:mb1");
}

// An id that starts with the current form in other letter case counts as upgraded: it starts no upgrade
// (so pending work does not hold the listing back) and is never prefixed.
TEST_F(ServerFoldersTest, JmapIdUpgradeTakesTheCurrentFormInAnyLetterCase) {
  const support::ServerIdUpgrade upgrade{"j1:", "j1:3:acc:"};
  const auto upper = add_folder(account_, "J1:3:acc:Upper");
  QP_ASSERT_OK(apply(account_, {element(upper, {envelope(account_, "J1:3:acc:m1", "J1:3:acc:Upper", 1)})}));
  exec(db(), "INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES(" +
                 std::to_string(account_) + ",'\"SetFlags\"','{}','failed',0)");
  // The failed operation is still there, yet the listing is applied: no stored id needs a prefix,
  // so there is no upgrade that would have to wait.
  QP_ASSERT_OK(apply_server_folders(store(), account_, {folder("j1:3:acc:mb1")}, upgrade));
  exec(db(), "DELETE FROM local_ops");
  // An id in the old form starts a real upgrade, which is why the operation was deleted first. Old
  // is prefixed while the upper-case ids beside it stay as they are.
  add_folder(account_, "Old");
  QP_ASSERT_OK(apply_server_folders(store(), account_, {folder("j1:3:acc:mb1")}, upgrade));
  EXPECT_EQ(text(db(), "SELECT group_concat(remote_id,' ') FROM (SELECT * FROM folders ORDER BY remote_id)"),
            "J1:3:acc:Upper j1:3:acc:Old j1:3:acc:mb1");
  EXPECT_EQ(text(db(), "SELECT group_concat(remote_id) FROM messages"), "J1:3:acc:m1");
}

// The upgrade is the provider's to ask for: the store knows no id form of its own, compares the current
// form as plain text (the underscore is no wildcard), keeps each row's local id and prefixes an id once.
TEST_F(ServerFoldersTest, ServerIdUpgradePrefixesOldIdsOnceInPlace) {
  // As an SQL LIKE pattern x_: would also match xy:Look and leave that id without its prefix.
  // Compared as plain text, it matches x_:Done alone.
  const support::ServerIdUpgrade upgrade{"x_:", "x_:1:"};
  const auto inbox = add_folder(account_, "INBOX", "inbox");
  const auto current = add_folder(account_, "x_:Done");
  const auto lookalike = add_folder(account_, "xy:Look", "", "look-token");
  QP_ASSERT_OK(apply(account_, {element(inbox, {envelope(account_, "m1", "INBOX", 1)}),
                                element(current, {envelope(account_, "x_:m2", "x_:Done", 2)})}));
  // Writes the stored state as one line, folders as id=remote/token with a dash for no token, then
  // the messages' server ids. The local ids are in it because an upgrade must rename rows and not
  // replace them.
  const auto remote_ids = [&] {
    return text(db(),
                "SELECT group_concat(id||'='||remote_id||'/'||ifnull(sync_token,'-'),' ') FROM "
                "(SELECT * FROM folders ORDER BY id)") +
           " | " + text(db(), "SELECT group_concat(remote_id,' ') FROM (SELECT * FROM messages ORDER BY id)");
  };
  const auto id = [](std::int64_t row) { return std::to_string(row); };

  // No upgrade asked for: a listed id that looks qualified changes no stored id.
  QP_ASSERT_OK(apply_server_folders(
      store(), account_, {folder("INBOX"), folder("x_:Done"), folder("xy:Look"), folder("j1:3:acc:New")}));
  EXPECT_EQ(scalar(db(),
                   "SELECT count(*) FROM folders WHERE remote_id IN('INBOX','x_:Done','xy:Look') AND "
                   "sync_token IS NOT NULL"),
            3);
  EXPECT_EQ(text(db(), "SELECT group_concat(remote_id,' ') FROM (SELECT * FROM messages ORDER BY id)"),
            "m1 x_:m2");
  const auto unlisted = scalar(db(), "SELECT id FROM folders WHERE remote_id='j1:3:acc:New'");

  auto receiver = store().subscribe_changes();
  // The listing uses the upgraded ids. INBOX and xy:Look are stored under their old ones, so they
  // are matched only if the stored ids are prefixed before the listing is compared with them. An
  // upgraded folder also loses its sync token, while x_:Done, already current, keeps t1.
  const std::vector<support::RemoteFolder> listed = {folder("x_:1:INBOX"), folder("x_:Done"),
                                                     folder("x_:1:xy:Look")};
  QP_ASSERT_OK(apply_server_folders(store(), account_, listed, upgrade));
  // The folder this listing leaves out is kept, and upgraded with the others.
  EXPECT_EQ(remote_ids(), id(inbox) + "=x_:1:INBOX/- " + id(current) + "=x_:Done/t1 " + id(lookalike) +
                              "=x_:1:xy:Look/- " + id(unlisted) + "=x_:1:j1:3:acc:New/- | x_:1:m1 x_:m2");
  auto change = receiver.try_recv();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->scope, ChangeScope::Folders);
  EXPECT_EQ(change->kind, ChangeKind::Changed);

  // Asked again with the same listing: every id has the current form, nothing changes.
  while (receiver.try_recv()) {
  }
  const std::string upgraded = remote_ids();
  QP_ASSERT_OK(apply_server_folders(store(), account_, listed, upgrade));
  EXPECT_EQ(remote_ids(), upgraded);
  EXPECT_FALSE(receiver.try_recv());
}

TEST_F(ServerFoldersTest, ServerIdUpgradeThatWouldNotHoldIsRefused) {
  add_folder(account_, "INBOX", "inbox", "token");
  // An upgrade holds only if its current form is not empty and its prefix starts with that form.
  // Then an id just prefixed is recognised as current the next time; the empty prefix in the last
  // case fails that rule as well.
  const std::vector<support::ServerIdUpgrade> refused = {
      {"", "p:"},      // every id would count as current
      {"x:", "y:1:"},  // the upgraded ids would be upgraded again on the next listing
      {"x:", ""},
  };
  for (const auto& upgrade : refused) {
    SCOPED_TRACE(upgrade.current_form + " " + upgrade.prefix);
    auto answer = apply_server_folders(store(), account_, {folder("x:1:INBOX")}, upgrade);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), StoreError::invalid("Invalid server ID upgrade"));
    // The id and the token are both as before, so the upgrade is judged before anything is
    // written.
    EXPECT_EQ(text(db(), "SELECT group_concat(remote_id||'/'||sync_token) FROM folders"), "INBOX/token");
  }
}

}  // namespace
}  // namespace quillpost_store::testing
