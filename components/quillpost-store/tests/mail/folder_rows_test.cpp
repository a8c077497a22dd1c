/*
 * Checks how folders are named, created, renamed, deleted and switched for syncing in a store, and
 * how trash and collaboration operations are turned into JSON text and back. The folder tests call
 * the store functions on a fresh account and then look at the returned errors or the rows. The
 * payload tests need no store: they compare exact text, read it back, and feed the reader altered
 * text that it must refuse. Together they fix the stored format: which members may be missing, in
 * what order they stand, and which version goes with which members.
 */
#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillpost_store/parts/folder_operations.hpp"
#include "quillpost_store/parts/folder_rows.hpp"
#include "quillpost_store/parts/local_op_payloads.hpp"
#include "quillpost_store/parts/stored_json.hpp"

namespace quillpost_store::testing {
namespace {

class FolderRowsTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    account_ = add_account();
  }
  std::int64_t account_ = 0;
};

TEST_F(FolderRowsTest, NameRule) {
  // Refused are empty and blank names, the slash that separates path levels, and control
  // characters. Two cases go beyond ASCII: U+0085 is a control character, and U+3000 is a wide
  // space, so a name made only of it is blank.
  for (const char* refused : {"", "   ", "a/b", "a\tb", "a\nb", "a\x7f", "a\u0085b", "\u3000"}) {
    EXPECT_FALSE(is_valid_folder_name(refused)) << refused;
  }
  // A leading space is allowed as long as something visible follows.
  for (const char* accepted : {" leading", "Ümlaut", "emoji 📁"})
    EXPECT_TRUE(is_valid_folder_name(accepted)) << accepted;
}

TEST_F(FolderRowsTest, CreateRenameAndDeleteKeepPathsAndIds) {
  auto a = create_folder(store(), account_, std::nullopt, "Ä");
  ASSERT_TRUE(a.has_value()) << a.error().debug_string();
  // A folder created here has no id from a server, so its own row id doubles as its remote_id.
  EXPECT_EQ(a->remote.remote_id, a->id.to_string());
  auto b = create_folder(store(), account_, a->id.value(), "B").value();
  auto c = create_folder(store(), account_, b.id.value(), "C").value();
  auto bee = create_folder(store(), account_, a->id.value(), "Bee").value();
  EXPECT_EQ(c.full_path, "Ä/B/C");
  // B already exists under the same parent; the name would give the same path a second time.
  EXPECT_EQ(create_folder(store(), account_, a->id.value(), "B").error(),
            StoreError::conflict("Folder already exists"));
  // The parent exists but the account id does not match it, and the answer is not found rather
  // than a conflict.
  EXPECT_EQ(create_folder(store(), account_ + 50, a->id.value(), "X").error(), StoreError::not_found());

  QP_ASSERT_OK(rename_folder(store(), b.id.value(), "X"));
  // Renaming B to X must rewrite the paths below it, so "Ä/B/C" becomes "Ä/X/C". Bee is there to
  // catch a bare prefix match: "Ä/B" also begins "Ä/Bee", which would then turn into "Ä/Xee".
  EXPECT_EQ(get_folder(store(), c.id.value())->full_path, "Ä/X/C");
  EXPECT_EQ(get_folder(store(), bee.id.value())->full_path, "Ä/Bee");
  // Renaming a folder to the name it already has succeeds; it does not clash with itself.
  QP_ASSERT_OK(rename_folder(store(), b.id.value(), "X"));

  // The renamed folder still contains C, so it is refused, while Bee has no children and can go.
  EXPECT_EQ(delete_empty_folder(store(), b.id.value()).error(), StoreError::conflict("Folder is not empty"));
  QP_ASSERT_OK(delete_empty_folder(store(), bee.id.value()));
  auto next = create_folder(store(), account_, std::nullopt, "Later").value();
  // Bee had the highest id when it was deleted, and SQLite's default numbering would hand that id
  // out again. The new folder must get a higher one, since an id also serves as the remote_id.
  EXPECT_GT(next.id, bee.id);
}

TEST_F(FolderRowsTest, SharedSyncSwitchCoversTheOwnersFolders) {
  // Both folders belong to one owner and already have a sync token, so the test can see whether a
  // switch reaches the second folder and what becomes of the tokens.
  exec(db(), "INSERT INTO folders(account_id,name,full_path,remote_id,is_shared,owner,sync_token) VALUES(" +
                 std::to_string(account_) + ",'s1','s1','s1',1,'Boss@X.org','tok'),(" +
                 std::to_string(account_) + ",'s2','s2','s2',1,'Boss@X.org','tok')");
  const auto first = scalar(db(), "SELECT min(id) FROM folders");
  // Only the first folder is named, but the sum below shows that its sibling is unsubscribed too.
  QP_ASSERT_OK(set_shared_folder_sync(store(), first, false));
  EXPECT_EQ(scalar(db(), "SELECT sum(is_subscribed) FROM folders"), 0);
  // The choice is also stored as a setting for the account and owner. The owner is in lower case
  // in the key, although the folder rows hold capitals.
  EXPECT_EQ(text(db(), "SELECT value_json FROM settings WHERE key='mail.shared_sync." +
                           std::to_string(account_) + ".boss@x.org'"),
            "false");
  QP_ASSERT_OK(set_shared_folder_sync(store(), first, true));
  // After switching off and on again, both folders are subscribed and their old tokens are gone.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM folders WHERE is_subscribed=1 AND sync_token IS NULL"), 2);
}

TEST(TrashOperationPayload, MembersFollowTheOperation) {
  TrashOperation op{LocalId::from_row(5), RemoteRef{LocalId::from_row(2), "Old", std::nullopt}, true, false,
                    std::nullopt};
  // The false move_to_trash and the unset rename_to are left out, whereas the missing revision is
  // written as null.
  EXPECT_EQ(write_trash_operation(op),
            "{\"version\":1,\"root\":\"5\",\"folder\":{\"account_id\":\"2\",\"remote_id\":\"Old\",\"remote_"
            "rev\":null},"
            "\"delete_root\":true}");
  EXPECT_EQ(trash_operation_kind(op), "\"DeleteFolder\"");
  op.move_to_trash = true;
  // The version follows the members in use: 1 for the basic form, 2 once move_to_trash is set, and
  // 3 with rename_to, even when both are set.
  EXPECT_EQ(trash_operation_version(op), 2);
  op.rename_to = "New";
  EXPECT_EQ(trash_operation_version(op), 3);
  // A new name outranks delete_root, which is still true here, in choosing the kind.
  EXPECT_EQ(trash_operation_kind(op), "\"RenameFolder\"");
  EXPECT_EQ(read_trash_operation(write_trash_operation(op)).value(), op);
  TrashOperation empty{LocalId::from_row(9), RemoteRef{LocalId::from_row(2), "Trash", std::nullopt}, false,
                       false, std::nullopt};
  // With neither a new name nor delete_root, the operation counts as emptying the trash.
  EXPECT_EQ(trash_operation_kind(empty), "\"EmptyTrash\"");
  EXPECT_EQ(trash_operation_version(empty), 1);
  // The root and folder members are required, so a version alone is a Json error.
  EXPECT_EQ(read_trash_operation("{\"version\":1}").error().kind(), StoreErrorKind::Json);
}

TEST(TrashOperationPayload, ReadsOnlyItsOwnMembers) {
  const std::string folder = R"("folder":{"account_id":"2","remote_id":"Trash","remote_rev":null})";
  // delete_root may be missing and is then read as false, but an unknown member such as note is
  // refused, not skipped.
  auto without_root_flag = read_trash_operation(R"({"version":1,"root":"9",)" + folder + "}");
  ASSERT_TRUE(without_root_flag.has_value()) << without_root_flag.error().debug_string();
  EXPECT_FALSE(without_root_flag->delete_root);
  auto with_note =
      read_trash_operation(R"({"version":1,"root":"9",)" + folder + R"(,"delete_root":false,"note":"x"})");
  ASSERT_FALSE(with_note.has_value());
  EXPECT_EQ(with_note.error().kind(), StoreErrorKind::Json);
}

// The array form gives the members in the order of the record's table, the optional ones at the end left
// out as they may be; a member of the wrong type, null included, is refused in either form.
TEST(TrashOperationPayload, ReadsTheArrayFormAndRefusesWrongTypes) {
  const std::string folder = R"({"account_id":"2","remote_id":"Old","remote_rev":null})";
  const TrashOperation plain{LocalId::from_row(9), RemoteRef{LocalId::from_row(2), "Old", std::nullopt},
                             false, false, std::nullopt};
  // Builds each expected value from plain, so a case states only its three optional members.
  auto with = [&](bool delete_root, bool move, std::optional<std::string> rename) {
    TrashOperation op = plain;
    op.delete_root = delete_root;
    op.move_to_trash = move;
    op.rename_to = std::move(rename);
    return op;
  };
  // The array order is version, root, folder, delete_root, move_to_trash, rename_to. An array may
  // stop after folder, but ["1","9"]-like input that stops earlier is refused. An empty
  // expectation means a Json error is due; null does not stand for a left-out member.
  const std::pair<std::string, std::optional<TrashOperation>> cases[] = {
      {R"([1,"9",)" + folder + "]", plain},
      {R"([1,"9",)" + folder + ",true]", with(true, false, std::nullopt)},
      {R"([2,"9",)" + folder + ",true,true]", with(true, true, std::nullopt)},
      {R"([3,"9",)" + folder + R"(,true,false,"Trash/Old"])", with(true, false, "Trash/Old")},
      {R"([1,"9"])", std::nullopt},
      {R"([1,"9",)" + folder + ",true,null]", std::nullopt},
      {R"([3,"9",)" + folder + ",true,false,null]", std::nullopt},
      {R"({"version":1,"root":"9","folder":)" + folder + R"(,"move_to_trash":null})", std::nullopt},
      {R"({"version":1,"root":"9","folder":)" + folder + R"(,"rename_to":null})", std::nullopt},
      {R"({"version":1,"root":"9","folder":)" + folder + R"(,"delete_root":null})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto read = read_trash_operation(text);
    // The error may only be read when there is no value, so the message checks for that first; the
    // assertion can fail in either direction.
    ASSERT_EQ(read.has_value(), expected.has_value()) << (read ? "" : read.error().debug_string());
    if (expected) {
      EXPECT_EQ(*read, *expected);
    } else {
      EXPECT_EQ(read.error().kind(), StoreErrorKind::Json);
    }
  }
}

TEST(CollaborationPayload, ReadsOnlyItsOwnMembers) {
  // Builds an array of 32 zeros: one to start with and 31 added by the loop.
  std::string blob = "[0";
  for (int i = 1; i < 32; ++i) blob += ",0";
  blob += "]";
  const std::string members = R"("version":1,"item":"7","tasks":false,"delete":false,)"
                              R"("collection":{"account_id":"2","remote_id":"/book/","remote_rev":null},)"
                              R"("blob":)" +
                              blob;
  // The text has no events, send_scheduling_messages or existing, so these three may be left out.
  ASSERT_TRUE(read_stored_json<CollaborationOperation>("{" + members + "}").has_value());
  auto with_note = read_stored_json<CollaborationOperation>("{" + members + R"(,"note":"x"})");
  ASSERT_FALSE(with_note.has_value());
  EXPECT_EQ(with_note.error().kind(), StoreErrorKind::Json);
  // The array form follows the record's table: version, item, tasks, events, send_scheduling_messages,
  // delete, collection, existing, blob.
  const std::string collection = R"({"account_id":"2","remote_id":"/book/","remote_rev":null})";
  auto in_table_order = read_stored_json<CollaborationOperation>(R"([1,"7",false,false,false,false,)" +
                                                                 collection + ",null," + blob + "]");
  ASSERT_TRUE(in_table_order.has_value()) << in_table_order.error().debug_string();
  EXPECT_EQ(in_table_order->item, LocalId::from_row(7));
  EXPECT_EQ(in_table_order->collection.remote_id, "/book/");
  // The same values in alphabetical order of their names. The blob array then stands where the
  // version number belongs, so the reading fails.
  auto in_name_order = read_stored_json<CollaborationOperation>("[" + blob + "," + collection +
                                                                R"(,false,false,null,"7",false,false,1])");
  EXPECT_FALSE(in_name_order.has_value());
}

// Objects are written in name order while arrays are read in table order, so the two orders must
// not be mixed up.
TEST(CollaborationPayload, IsWrittenWithItsMembersInTheOrderOfTheirNames) {
  CollaborationOperation change;
  change.version = 2;
  change.item = quillpost_contracts::identity::LocalId::from_row(7);
  change.events = true;
  change.send_scheduling_messages = true;
  change.collection = {quillpost_contracts::identity::LocalId::from_row(2), "/cal/", std::nullopt};
  change.existing = quillpost_contracts::identity::RemoteRef{
      quillpost_contracts::identity::LocalId::from_row(2), "/cal/a.ics", std::string("e1")};
  const std::string text = write_collaboration_operation(change);
  std::vector<std::string> names;
  for (const char* name : {"\"blob\"", "\"collection\"", "\"delete\"", "\"events\"", "\"existing\"",
                           "\"item\"", "\"send_scheduling_messages\"", "\"tasks\"", "\"version\""})
    names.push_back(name);
  std::size_t at = 0;
  for (const std::string& name : names) {
    // Each search starts at the previous match, so a member written too early is not found and the
    // assertion fails.
    const auto found = text.find(name + ":", at);
    ASSERT_NE(found, std::string::npos) << name << " in order in " << text;
    at = found;
  }
  // The loop proves only the relative order; these two checks also fix blob as the first member
  // and version as the last.
  EXPECT_TRUE(text.starts_with("{\"blob\":[")) << text;
  EXPECT_TRUE(text.ends_with(",\"version\":2}")) << text;
  auto read = read_stored_json<CollaborationOperation>(text);
  ASSERT_TRUE(read.has_value()) << read.error().debug_string();
  EXPECT_EQ(*read, change);
}

}  // namespace
}  // namespace quillpost_store::testing
