// A new locally stored message: its thread, row, sidecar and search entry.

#include <gtest/gtest.h>

#include <string>

#include "mail_fixture.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_store/parts/local_storage.hpp"
#include "quillpost_store/parts/message_insertion.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/testing/raw_sql.hpp"

namespace quillpost_store::testing {
namespace {

namespace model = quillpost_contracts::model;

class MessageInsertionTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    account_ = add_account();
    folder_ = add_folder(account_, "INBOX", "inbox");
    parsed_ = envelope(account_, "x", "INBOX", 1700000000, "Re: Quarterly REPORT");
    parsed_.importance = model::Importance::High;
    parsed_.message_id = "<a@example.org>";
    for (const std::string fill : {"61", "62", "63"}) {
      std::string hex;
      for (int i = 0; i < 32; ++i) hex += fill;
      exec(db(),
           "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(X'" + hex + "',321,321,1,0)");
    }
  }

  NewMessage message(char fill) {
    NewMessage m;
    m.account_id = account_;
    m.folder_id = folder_;
    m.fingerprint.bytes.fill(static_cast<std::uint8_t>(fill));
    m.size = 321;
    m.received_at = quillpost_contracts::DateTime{1700000000, 123'000'000};
    m.flags.seen = true;
    m.keywords = {"$label1"};
    m.search = SearchDocument{"Re: Quarterly REPORT", "alice", "bob", "figures", ""};
    return m;
  }

  std::string text(const std::string& sql) {
    return quillpost_store::testing::raw_sql(db()).query_value<std::string>(sql).value_or("<error>");
  }

  std::int64_t account_ = 0;
  std::int64_t folder_ = 0;
  quillpost_contracts::support::RemoteMessage parsed_;
};

TEST_F(MessageInsertionTest, WritesThreadRowSidecarAndSearchEntry) {
  auto first = insert_message(db(), message('a'), parsed_);
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  auto explicit_id = message('b');
  explicit_id.id = 9000;
  explicit_id.remote_id = "srv-7";
  auto second = insert_message(db(), explicit_id, parsed_);
  ASSERT_TRUE(second.has_value()) << second.error().debug_string();
  EXPECT_EQ(*second, 9000);

  const std::string row1 = " FROM messages WHERE id=" + std::to_string(*first);
  const std::string row2 = " FROM messages WHERE id=9000";
  // Each message has a thread of its own, its subject lower-cased with the prefix kept.
  EXPECT_EQ(scalar(db(), "SELECT count(DISTINCT thread_id) FROM messages"), 2);
  EXPECT_EQ(text("SELECT t.subject_norm FROM threads t JOIN messages m ON m.thread_id=t.id WHERE m.id=9000"),
            "re: quarterly report");
  EXPECT_EQ(scalar(db(), "SELECT blob_hash=fingerprint AND body_cached=1 AND importance=1 AND seen=1" + row1),
            1);
  EXPECT_EQ(text("SELECT keywords_json" + row1), "[\"$label1\"]");
  // Without a remote id the row's own id names it; the sidecar keeps the precise time and the
  // search document, so the entry can be removed again.
  EXPECT_EQ(text("SELECT remote_id" + row1), std::to_string(*first));
  EXPECT_EQ(text("SELECT remote_id" + row2), "srv-7");
  auto sidecar = load_message_sidecar(db(), *first);
  ASSERT_TRUE(sidecar.has_value());
  ASSERT_TRUE(sidecar->index.has_value());
  EXPECT_EQ(sidecar->index->body, "figures");
  EXPECT_EQ(sidecar->received_at, std::optional(quillpost_contracts::DateTime{1700000000, 123'000'000}));
  EXPECT_EQ(
      scalar(db(), "SELECT count(*) FROM messages_fts_map WHERE message_id=fts_rowid AND message_id=9000"),
      1);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'figures'"), 2);
  QP_ASSERT_OK(remove_from_search_index(db(), *first, *sidecar->index));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'figures'"), 1);

  // A taken id or a remote id already used in the folder fails as SQL.
  auto taken = message('c');
  taken.id = 9000;
  EXPECT_FALSE(insert_message(db(), taken, parsed_).has_value());
}

// Indexing a message that has an entry already fails on its map row, and the caller's rollback leaves the
// first entry alone: a second entry could never be taken out with the terms the sidecar keeps, and its
// words would keep finding the message. Once the entry is removed the message is indexed again.
TEST_F(MessageInsertionTest, AMessageIndexedAlreadyIsIndexedAgainOnlyAfterItsEntryIsRemoved) {
  auto id = insert_message(db(), message('a'), parsed_);
  ASSERT_TRUE(id.has_value()) << id.error().debug_string();
  const SearchDocument later{"Re: Quarterly REPORT", "alice", "bob", "totals", ""};
  const auto matches = [&](const std::string& word) {
    return scalar(db(),
                  "SELECT count(*) FROM messages_fts f JOIN messages_fts_map m ON f.rowid=m.fts_rowid "
                  "WHERE messages_fts MATCH '" +
                      word + "'");
  };
  exec(db(), "SAVEPOINT caller");
  auto twice = index_message_text(db(), *id, later);
  exec(db(), "ROLLBACK TO caller");
  exec(db(), "RELEASE caller");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind(), StoreErrorKind::Sql);
  EXPECT_EQ(matches("figures"), 1);
  EXPECT_EQ(matches("totals"), 0);

  auto sidecar = load_message_sidecar(db(), *id);
  ASSERT_TRUE(sidecar.has_value() && sidecar->index.has_value());
  QP_ASSERT_OK(remove_from_search_index(db(), *id, *sidecar->index));
  QP_ASSERT_OK(index_message_text(db(), *id, later));
  EXPECT_EQ(matches("figures"), 0);
  EXPECT_EQ(matches("totals"), 1);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages_fts_map WHERE message_id=fts_rowid"), 1);
}

// An import into Local Folders repeated after its answer was lost (a transfer interrupted between the
// import and its record) finds the copy it made before and adds no second one.
TEST_F(MessageInsertionTest, ARepeatedLocalImportAnswersTheEarlierCopy) {
  const auto local = add_account("local");
  const auto archive = add_folder(local, "Archive");
  quillpost_contracts::support::MessageImport item;
  item.raw = std::make_shared<const std::string>("Subject: Kept once\r\n\r\nBody\r\n");
  item.fingerprint = quillpost_contracts::identity::fingerprint_of(item.bytes());
  const SearchDocument terms{"Kept once", "", "", "Body", ""};
  auto changes = store().subscribe_changes();
  auto first = import_local_message(store(), archive, item, parsed_, terms);
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  EXPECT_TRUE(first->is_imported());
  // The new row is announced as one upserted into its folder.
  const auto id = quillpost_contracts::identity::LocalId::from_row(
      scalar(db(), "SELECT id FROM messages WHERE folder_id=" + std::to_string(archive)));
  auto notice = changes.try_recv();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(*notice, (StoreChange{ChangeScope::Messages,
                                  ChangeKind::Upserted,
                                  quillpost_contracts::identity::LocalId::from_row(local),
                                  quillpost_contracts::identity::LocalId::from_row(archive),
                                  {id}}));
  auto again = import_local_message(store(), archive, item, parsed_, terms);
  ASSERT_TRUE(again.has_value()) << again.error().debug_string();
  EXPECT_FALSE(again->is_imported());
  EXPECT_FALSE(changes.try_recv().has_value()) << "the earlier copy is not announced again";
  EXPECT_EQ(again->remote(), first->remote());
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE folder_id=" + std::to_string(archive)), 1);
  EXPECT_EQ(
      scalar(db(),
             "SELECT refcount FROM blobs WHERE hash=(SELECT fingerprint FROM messages WHERE folder_id=" +
                 std::to_string(archive) + ")"),
      1);
}

// Only a row that carries a server id stands for content already in the folder, and a folder of any
// account takes the message for that account.
TEST_F(MessageInsertionTest, ALocalImportMatchesOnlyRowsWithAServerIdAndServesTheFoldersAccount) {
  quillpost_contracts::support::MessageImport item;
  item.raw = std::make_shared<const std::string>("Subject: Twice\r\n\r\nBody\r\n");
  item.fingerprint = quillpost_contracts::identity::fingerprint_of(item.bytes());
  const SearchDocument terms{"Twice", "", "", "Body", ""};
  const std::string in_folder = " FROM messages WHERE folder_id=" + std::to_string(folder_);

  auto first = import_local_message(store(), folder_, item, parsed_, terms);
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  EXPECT_TRUE(first->is_imported());
  EXPECT_EQ(first->remote().account_id, quillpost_contracts::identity::LocalId::from_row(account_));
  EXPECT_EQ(first->remote().remote_id, std::to_string(scalar(db(), "SELECT id" + in_folder)));

  exec(db(), "UPDATE messages SET remote_id=NULL WHERE folder_id=" + std::to_string(folder_));
  auto second = import_local_message(store(), folder_, item, parsed_, terms);
  ASSERT_TRUE(second.has_value()) << second.error().debug_string();
  EXPECT_TRUE(second->is_imported());
  EXPECT_EQ(scalar(db(), "SELECT count(*)" + in_folder), 2);
  EXPECT_EQ(scalar(db(), "SELECT refcount FROM blobs WHERE hash=(SELECT fingerprint" + in_folder +
                             " AND remote_id IS NOT NULL)"),
            2);
}

}  // namespace
}  // namespace quillpost_store::testing
