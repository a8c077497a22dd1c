// Reads of the folder and mail actions: a folder's message ids, an account's settings and the
// pictures stored for a message body.

#include "quillpost_store/parts/mail_action_reads.hpp"

#include <gtest/gtest.h>

#include "mail/mail_fixture.hpp"
#include "quillpost_store/parts/message_images.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

namespace quillpost_store::testing {
namespace {

using quillpost_contracts::identity::Fingerprint;

// Three messages arrive in the inbox and the other folder stays empty. Tests that need reads,
// memberships or pictures add them with raw SQL.
class MailActionReadsTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    account_ = add_account();
    inbox_ = add_folder(account_, "INBOX", "inbox");
    other_ = add_folder(account_, "Other");
    auto applied = apply(
        account_, {element(inbox_, {envelope(account_, "a", "INBOX", 1), envelope(account_, "b", "INBOX", 2),
                                    envelope(account_, "c", "INBOX", 3)})});
    ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
  }
  std::int64_t account_ = 0;
  std::int64_t inbox_ = 0;
  std::int64_t other_ = 0;
};

TEST_F(MailActionReadsTest, FolderMessageIdsAreTheVisibleOnes) {
  const auto a = message_id(account_, "a");
  const auto b = message_id(account_, "b");
  const auto c = message_id(account_, "c");
  exec(db(), "UPDATE messages SET seen=1 WHERE id=" + std::to_string(b));
  // c keeps the inbox as its home folder and gets the other folder as an extra membership, so it
  // must be listed for both.
  exec(db(), "INSERT INTO message_folders(message_id,folder_id) VALUES(" + std::to_string(c) + "," +
                 std::to_string(other_) + ")");
  EXPECT_EQ(folder_message_ids(store(), inbox_, false).value(), (std::vector<std::int64_t>{a, b, c}));
  // The last argument asks for unread messages, so b, marked seen above, drops out.
  EXPECT_EQ(folder_message_ids(store(), inbox_, true).value(), (std::vector<std::int64_t>{a, c}));
  EXPECT_EQ(folder_message_ids(store(), other_, false).value(), (std::vector<std::int64_t>{c}));

  // Messages on their way out, and discarded drafts, are not acted on again.
  exec(db(), "INSERT INTO local_ops(account_id,kind,payload_json,created_at) VALUES(" +
                 std::to_string(account_) + ",'\"Delete\"','[]',0)");
  // last_insert_rowid is evaluated before this UPDATE runs and gives the id of the operation just
  // inserted. Another insert on this connection in between would make a point at the wrong row.
  exec(db(), "UPDATE messages SET pending_purge=" + std::to_string(db().last_insert_rowid()) +
                 " WHERE id=" + std::to_string(a));
  exec(db(), "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.discarded',1) WHERE id=" +
                 std::to_string(b));
  // a is left out for its pending purge and b for its discarded mark, which leaves c.
  EXPECT_EQ(folder_message_ids(store(), inbox_, false).value(), (std::vector<std::int64_t>{c}));

  // The marker is a settings key ending in the account's id. load_account_settings, tested below,
  // treats the same marker as a missing account.
  exec(db(), "INSERT INTO settings(key,value_json) VALUES('internal.account_removal." +
                 std::to_string(account_) + "','1')");
  // An account being removed still lists its messages: the action on them is what refuses.
  EXPECT_EQ(folder_message_ids(store(), inbox_, false).value(), (std::vector<std::int64_t>{c}));
}

TEST_F(MailActionReadsTest, FolderMessageIdsRefuseTheOutboxAVirtualFolderAndAMissingOne) {
  const auto outbox = add_folder(account_, "Outbox", "outbox");
  const auto unified = add_folder(account_, "All");
  // The folder is created as an ordinary one and made virtual afterwards, so the flag is what
  // causes the refusal and not the name.
  exec(db(), "UPDATE folders SET is_virtual=1 WHERE id=" + std::to_string(unified));
  const std::vector<std::pair<std::int64_t, StoreError>> cases = {
      {outbox, StoreError::forbidden()}, {unified, StoreError::forbidden()}, {9999, StoreError::not_found()}};
  for (const auto& [folder, error] : cases) {
    auto ids = folder_message_ids(store(), folder, false);
    ASSERT_FALSE(ids.has_value()) << folder;
    EXPECT_EQ(ids.error(), error) << folder;
  }
}

TEST_F(MailActionReadsTest, FolderActionsAreLimited) {
  // The recursion yields 1 to 9997. With the three messages from SetUp that makes exactly 10000,
  // the largest number still accepted.
  exec(db(),
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<9997) "
       "INSERT INTO messages(account_id,folder_id,received_at,from_json) SELECT " +
           std::to_string(account_) + "," + std::to_string(inbox_) + ",0,'[]' FROM n");
  EXPECT_EQ(folder_message_ids(store(), inbox_, false).value().size(), 10000u);
  // The 10001st message. The whole action is refused; the list is not cut to the first 10000.
  exec(db(), "INSERT INTO messages(account_id,folder_id,received_at,from_json) VALUES(" +
                 std::to_string(account_) + "," + std::to_string(inbox_) + ",0,'[]')");
  EXPECT_EQ(folder_message_ids(store(), inbox_, false).error(),
            StoreError::invalid("Folder action exceeds 10000 messages; select smaller batches"));
}

TEST_F(MailActionReadsTest, AccountSettingsOfAccountsThatStay) {
  exec(db(),
       "UPDATE accounts SET "
       "settings_json='{\"kind\":\"Imap\",\"email\":\"a@example.org\",\"display_name\":\"A\","
       "\"colour\":\"#000000\",\"sync_window\":\"All\",\"endpoints\":{}}' WHERE id=" +
           std::to_string(account_));
  auto settings = load_account_settings(store(), account_);
  ASSERT_TRUE(settings.has_value()) << settings.error().debug_string();
  EXPECT_EQ(settings->email, "a@example.org");
  EXPECT_EQ(load_account_settings(store(), account_ + 100).error(), StoreError::not_found());
  exec(db(), "INSERT INTO settings(key,value_json) VALUES('internal.account_removal." +
                 std::to_string(account_) + "','1')");
  // The row and its settings are still there, yet the marker alone makes the account count as
  // missing.
  EXPECT_EQ(load_account_settings(store(), account_).error(), StoreError::not_found());
  // The marker has to go first, or the next load would answer not_found and never reach the broken
  // JSON.
  exec(db(), "DELETE FROM settings");
  // A number where the kind's name belongs is valid JSON for SQLite but does not fit the settings,
  // so the error is of kind Json.
  exec(db(), "UPDATE accounts SET settings_json='{\"kind\":1}'");
  EXPECT_EQ(load_account_settings(store(), account_).error().kind(), StoreErrorKind::Json);
}

TEST_F(MailActionReadsTest, ImagesOfTheCurrentBodyOnly) {
  const auto m = message_id(account_, "a");
  const auto hash = [](std::uint8_t b) {
    Fingerprint f;
    f.bytes.fill(b);
    return f;
  };
  // The span points into the given fingerprint and owns nothing. The temporaries passed below live
  // until the end of the full expression, which includes the execute call.
  const auto param = [](const Fingerprint& f) { return BlobParam{std::span<const std::uint8_t>(f.bytes)}; };
  for (std::uint8_t b : {1, 2, 3, 4}) {
    QP_ASSERT_OK(quillpost_store::testing::raw_sql(db()).execute(
        "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(?1,1,1,1,0)", param(hash(b))));
  }
  // Blob 1 becomes the cached body. The pictures below are stored for that body, and a reader must
  // name its hash to get them.
  QP_ASSERT_OK(quillpost_store::testing::raw_sql(db()).execute(
      "UPDATE messages SET blob_hash=?1,body_cached=1 WHERE id=?2", param(hash(1)), m));
  // Inserted as 9, then 7, so the expected order of 7 before 9 proves sorting by source hash and
  // not by insertion.
  for (std::uint8_t source : {9, 7}) {
    QP_ASSERT_OK(quillpost_store::testing::raw_sql(db()).execute(
        "INSERT INTO "
        "message_images(message_id,source_hash,message_blob_hash,image_blob_hash,media_type,created_at) "
        "VALUES(?1,?2,?3,?4,'image/png',0)",
        m, param(hash(source)), param(hash(1)), param(hash(3))));
  }
  auto images = list_message_images(store(), m, hash(1));
  ASSERT_TRUE(images.has_value()) << images.error().debug_string();
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0], (MessageImage{hash(7), hash(3), "image/png"}));
  EXPECT_EQ((*images)[1].source_hash, hash(9));

  // Blob 2 exists but is not this message's body. A caller that started from another body gets a
  // conflict, not an empty list.
  EXPECT_EQ(list_message_images(store(), m, hash(2)).error(),
            StoreError::conflict("Message body changed during image loading"));
  EXPECT_EQ(list_message_images(store(), m + 1000, hash(1)).error(), StoreError::not_found());

  QP_ASSERT_OK(drop_message_images(store(), m, {hash(7)}));
  EXPECT_EQ(list_message_images(store(), m, hash(1)).value().size(), 1u);
  // The dropped row gave its reference on the picture back.
  std::string picture;
  for (int i = 0; i < 32; ++i) picture += "03";
  // The count was set to 1 by hand although two rows use the picture, so dropping one of them
  // gives 1 - 1 = 0.
  EXPECT_EQ(scalar(db(), "SELECT refcount FROM blobs WHERE hash=x'" + picture + "'"), 0);

  // The body's hash is unchanged here. Losing the cached mark alone is enough for the conflict.
  exec(db(), "UPDATE messages SET body_cached=0 WHERE id=" + std::to_string(m));
  EXPECT_EQ(list_message_images(store(), m, hash(1)).error(),
            StoreError::conflict("Message body changed during image loading"));
}

}  // namespace
}  // namespace quillpost_store::testing
