// Reads of stored messages by server id and by thread, the offline download batches, the body
// coverage of a search, and the rewrite of a message's content.

#include "quillpost_store/parts/message_queries.hpp"
#include "quillpost_store/parts/mail_sync_reads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "mail/mail_fixture.hpp"

namespace quillpost_store::testing {
namespace {

namespace model = quillpost_contracts::model;

class MessageQueriesTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    account_ = add_account();
    inbox_ = add_folder(account_, "INBOX", "inbox");
    other_ = add_folder(account_, "Work");
  }

  /// Messages m1..mN in the inbox, received at 1000, 2000, ... (newest has the highest number).
  void add_messages(int count, std::int64_t folder = 0, const std::string& prefix = "m") {
    std::vector<support::RemoteMessage> list;
    const std::string remote_folder = folder == other_ ? "Work" : "INBOX";
    for (int i = 1; i <= count; ++i) {
      list.push_back(envelope(account_, prefix + std::to_string(i), remote_folder, 1000 * i,
                              "Subject " + std::to_string(i)));
    }
    auto applied = apply(account_, {element(folder == 0 ? inbox_ : folder, std::move(list))});
    ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
  }

  std::int64_t id(const std::string& remote) { return message_id(account_, remote); }
  void set(const std::string& remote, const std::string& assignments) {
    exec(db(), "UPDATE messages SET " + assignments + " WHERE id=" + std::to_string(id(remote)));
  }
  void same_thread(const std::vector<std::string>& remotes) {
    for (const auto& r : remotes)
      set(r,
          "thread_id=(SELECT thread_id FROM messages WHERE id=" + std::to_string(id(remotes.front())) + ")");
  }

  std::int64_t account_ = 0;
  std::int64_t inbox_ = 0;
  std::int64_t other_ = 0;
};

std::vector<std::int64_t> ids_of(const std::vector<message_rows::MessageRow>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.id.value());
  return out;
}

TEST_F(MessageQueriesTest, FindByRemoteIdDistinguishesRowsWithAndWithoutContent) {
  add_messages(2);
  auto missing = find_message_row_by_remote_id(store(), account_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), StoreError::not_found());
  EXPECT_EQ(find_message_by_remote_id(store(), account_, "nope").error(), StoreError::not_found());
  // Another account's id does not match.
  const auto other_account = add_account();
  EXPECT_EQ(find_message_by_remote_id(store(), other_account, "m1").error(), StoreError::not_found());

  auto row = find_message_row_by_remote_id(store(), account_, "m1");
  ASSERT_TRUE(row.has_value()) << row.error().debug_string();
  EXPECT_EQ(row->id.value(), id("m1"));
  EXPECT_EQ(row->remote.remote_id, "m1");
  // Without stored content there is no full record to give.
  EXPECT_FALSE(find_message_by_remote_id(store(), account_, "m1").has_value());

  quillpost_contracts::identity::Fingerprint address;
  address.bytes.fill(7);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "07";
  exec(db(), "INSERT INTO blobs(hash,refcount,size,stored_size,created_at) VALUES(x'" + hex + "',1,10,10,0)");
  support::RemoteMessage parsed = envelope(account_, "m1", "INBOX", 5000, "ÉCOLE Notes");
  parsed.message_id = "abc@example.org";
  parsed.sent_at = quillpost_contracts::DateTime{4000, 0};
  parsed.cc = {{std::nullopt, "carol@example.org"}};
  parsed.attachments = {model::AttachmentMeta{}};
  parsed.attachments[0].part_id = "2";
  parsed.has_attachments = true;
  QP_ASSERT_OK(apply_message_content(db(), id("m1"), address, 321, 5000, parsed));
  auto full = find_message_by_remote_id(store(), account_, "m1");
  ASSERT_TRUE(full.has_value()) << full.error().debug_string();
  EXPECT_EQ(full->blob_ref, address);
  EXPECT_EQ(full->fingerprint, address);
  EXPECT_EQ(full->size, 321u);
  EXPECT_EQ(full->message_id, std::optional<std::string>("abc@example.org"));
  EXPECT_EQ(full->subject, "ÉCOLE Notes");
  ASSERT_EQ(full->cc.size(), 1u);
  EXPECT_EQ(full->cc[0].email, "carol@example.org");
  EXPECT_TRUE(full->body_cached);
  EXPECT_TRUE(full->has_attachments);
  ASSERT_EQ(full->attachments.size(), 1u);
  EXPECT_EQ(full->sent_at, std::optional(quillpost_contracts::DateTime{4000, 0}));
  EXPECT_EQ(text(db(), "SELECT subject_norm FROM threads WHERE id=(SELECT thread_id FROM messages WHERE id=" +
                           std::to_string(id("m1")) + ")"),
            "école notes");
  EXPECT_EQ(scalar(db(), "SELECT newest_at FROM threads WHERE id=(SELECT thread_id FROM messages WHERE id=" +
                             std::to_string(id("m1")) + ")"),
            5000);
  // The attachment flag is the parsed record's own, whatever its list holds.
  parsed.has_attachments = false;
  QP_ASSERT_OK(apply_message_content(db(), id("m1"), address, 321, 5000, parsed));
  EXPECT_EQ(scalar(db(), "SELECT has_attachments FROM messages WHERE id=" + std::to_string(id("m1"))), 0);
  // The rewrite names a row its caller holds; with no such row there is nothing to write and no refusal.
  QP_ASSERT_OK(apply_message_content(db(), 999999, address, 1, 1, parsed));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE id=999999"), 0);
}

TEST_F(MessageQueriesTest, ThreadReadsFilterAndOrder) {
  add_messages(6);
  same_thread({"m1", "m2", "m3", "m4", "m5", "m6"});
  exec(db(), "UPDATE messages SET body_cached=1 WHERE account_id=" + std::to_string(account_));
  set("m2", "draft=1");
  set("m3", "junk=1");
  set("m4", "deleted=1");
  set("m5", "body_cached=0");
  // m6 was sent before m1 arrived: the sent time orders it first.
  set("m6", "sent_at=500");

  auto history = list_thread_history(store(), id("m1"));
  ASSERT_TRUE(history.has_value()) << history.error().debug_string();
  EXPECT_EQ(ids_of(*history), (std::vector<std::int64_t>{id("m6"), id("m1"), id("m2"), id("m5")}));
  // A discarded message leaves the history.
  set("m2", "sidecar_json=json_set(coalesce(sidecar_json,'{}'),'$.discarded',1)");
  EXPECT_EQ(ids_of(*list_thread_history(store(), id("m1"))),
            (std::vector<std::int64_t>{id("m6"), id("m1"), id("m5")}));
  EXPECT_TRUE(list_thread_history(store(), 987654)->empty());

  auto context = list_thread_context(store(), id("m1"), 20);
  ASSERT_TRUE(context.has_value()) << context.error().debug_string();
  EXPECT_EQ(*context, (std::vector<std::int64_t>{id("m1"), id("m6")}));
  EXPECT_EQ(*list_thread_context(store(), id("m1"), 1), (std::vector<std::int64_t>{id("m1")}));

  set("m1", "sent_at=7000");
  set("m6", "sent_at=8000");
  auto samples = list_style_samples(store(), account_, 200);
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(*samples, (std::vector<std::int64_t>{id("m6"), id("m1")}));

  struct Bad {
    const char* what;
    std::expected<std::vector<std::int64_t>, StoreError> result;
    StoreError error;
  };
  const Bad bad[] = {
      {"context 0", list_thread_context(store(), id("m1"), 0),
       StoreError::invalid("Thread context limit is out of range")},
      {"context 21", list_thread_context(store(), id("m1"), 21),
       StoreError::invalid("Thread context limit is out of range")},
      {"samples 0", list_style_samples(store(), account_, 0),
       StoreError::invalid("Style sample limit is out of range")},
      {"samples 201", list_style_samples(store(), account_, 201),
       StoreError::invalid("Style sample limit is out of range")},
  };
  for (const auto& b : bad) {
    ASSERT_FALSE(b.result.has_value()) << b.what;
    EXPECT_EQ(b.result.error(), b.error) << b.what;
  }
}

TEST_F(MessageQueriesTest, DownloadBatchIsNewestUncachedWithinWindowAndRoom) {
  add_messages(5);
  set("m5", "body_cached=1");
  // No policy and no budget: every uncached message, newest first, up to the batch size.
  auto batch = next_body_download_batch(store(), account_, 3);
  ASSERT_TRUE(batch.has_value()) << batch.error().debug_string();
  EXPECT_EQ(ids_of(*batch), (std::vector<std::int64_t>{id("m4"), id("m3"), id("m2")}));

  // A budget leaves room for 150 bytes: the 400-byte message and the one whose deferred body
  // needs 200 bytes are skipped even though its own size fits.
  exec(db(), "INSERT INTO desktop_content_policy VALUES(1,1000)");
  exec(db(), "UPDATE content_usage SET bytes=850 WHERE id=1");
  set("m4", "size=400");
  exec(db(), "INSERT INTO mobile_deferred_bodies(message_id,required_bytes) VALUES(" +
                 std::to_string(id("m3")) + ",200)");
  batch = next_body_download_batch(store(), account_, 200);
  ASSERT_TRUE(batch.has_value()) << batch.error().debug_string();
  EXPECT_EQ(ids_of(*batch), (std::vector<std::int64_t>{id("m2"), id("m1")}));

  // Over budget: nothing but empty bodies fit.
  exec(db(), "UPDATE content_usage SET bytes=5000 WHERE id=1");
  set("m1", "size=0");
  EXPECT_EQ(ids_of(*next_body_download_batch(store(), account_, 200)), (std::vector<std::int64_t>{id("m1")}));
  exec(db(), "UPDATE content_usage SET bytes=0 WHERE id=1");

  // A stored window of 30 days leaves out mail received long ago (all of these).
  exec(db(), "INSERT INTO settings(key,value_json) VALUES('internal.mail_download.v1." +
                 std::to_string(account_) + "','{\"download_on_open\":false,\"window\":{\"Days\":30}}')");
  EXPECT_TRUE(next_body_download_batch(store(), account_, 10)->empty());
  set("m2", "received_at=unixepoch()-86400");
  EXPECT_EQ(ids_of(*next_body_download_batch(store(), account_, 10)), (std::vector<std::int64_t>{id("m2")}));

  EXPECT_EQ(next_body_download_batch(store(), account_, 0).error(),
            StoreError::invalid("Invalid body batch size"));
  EXPECT_EQ(next_body_download_batch(store(), account_, 201).error(),
            StoreError::invalid("Invalid body batch size"));
  exec(db(),
       "UPDATE settings SET value_json='{\"window\":\"All\"}' WHERE key LIKE 'internal.mail_download.v1.%'");
  EXPECT_EQ(next_body_download_batch(store(), account_, 10).error(),
            StoreError::invalid("Invalid saved download policy"));
  const auto local = add_account("local");
  EXPECT_EQ(next_body_download_batch(store(), local, 10).error(),
            StoreError::invalid("This account has no mail download policy"));
}

TEST_F(MessageQueriesTest, DownloadBatchAfterACursorTakesTheMessagesThatFollowIt) {
  add_messages(6);
  // m3 and m4 were received at the same time: the id orders them, as in the batch itself.
  set("m3", "received_at=(SELECT received_at FROM messages WHERE id=" + std::to_string(id("m4")) + ")");
  auto whole = next_body_download_batch(store(), account_, 200);
  ASSERT_TRUE(whole.has_value()) << whole.error().debug_string();
  ASSERT_EQ(whole->size(), 6u);
  const auto cursor_at = [&](std::size_t i) {
    return BodyBatchCursor{(*whole)[i].received_at.unix_seconds, (*whole)[i].id.value()};
  };
  // Batches of two, each after the last row of the one before, give the whole batch once, in order,
  // while nothing of it has been cached yet.
  std::vector<std::int64_t> paged;
  std::optional<BodyBatchCursor> after;
  for (int round = 0; round < 4; ++round) {
    auto batch = next_body_download_batch(store(), account_, 2, after);
    ASSERT_TRUE(batch.has_value()) << batch.error().debug_string();
    if (batch->empty()) break;
    for (auto id : ids_of(*batch)) paged.push_back(id);
    after = BodyBatchCursor{batch->back().received_at.unix_seconds, batch->back().id.value()};
  }
  EXPECT_EQ(paged, ids_of(*whole));
  // After the tied pair's first row comes its second; after the last row, nothing.
  const auto tied = std::find_if(whole->begin(), whole->end(), [&](const auto& row) {
    return row.received_at.unix_seconds == (*whole)[2].received_at.unix_seconds;
  });
  const auto first_tied = static_cast<std::size_t>(tied - whole->begin());
  auto after_tie = next_body_download_batch(store(), account_, 1, cursor_at(first_tied));
  ASSERT_TRUE(after_tie.has_value());
  EXPECT_EQ(ids_of(*after_tie), (std::vector<std::int64_t>{(*whole)[first_tied + 1].id.value()}));
  EXPECT_TRUE(next_body_download_batch(store(), account_, 200, cursor_at(5))->empty());
  // The other filters still hold after a cursor.
  set("m1", "body_cached=1");
  EXPECT_TRUE(next_body_download_batch(store(), account_, 200, cursor_at(4))->empty());
}

TEST_F(MessageQueriesTest, SearchCoverageCountsListedFoldersAndLinks) {
  add_messages(4);
  add_messages(2, other_, "w");
  set("m1", "body_cached=1");
  set("m2", "size=77");
  set("m4", "pending_purge=NULL, sidecar_json=json_set(coalesce(sidecar_json,'{}'),'$.discarded',1)");
  // w1 lies in Work but is filed into the inbox too.
  exec(db(), "INSERT INTO message_folders(message_id,folder_id) VALUES(" + std::to_string(id("w1")) + "," +
                 std::to_string(inbox_) + ")");

  auto coverage = search_coverage(store(), account_, {inbox_}, 0, 26);
  ASSERT_TRUE(coverage.has_value()) << coverage.error().debug_string();
  EXPECT_EQ(coverage->total, 4u);  // m1, m2, m3 and the linked w1
  EXPECT_EQ(coverage->cached, 1u);
  EXPECT_EQ(coverage->uncached, 3u);
  ASSERT_EQ(coverage->missing.size(), 3u);
  EXPECT_EQ(coverage->missing[0].id, id("m2"));
  EXPECT_EQ(coverage->missing[0].size, 77u);

  auto after = search_coverage(store(), account_, {inbox_}, id("m2"), 1);
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->missing.size(), 1u);
  EXPECT_EQ(after->missing[0].id, id("m3"));

  auto counts_only = search_coverage(store(), account_, {inbox_, other_}, 0, 0);
  ASSERT_TRUE(counts_only.has_value());
  EXPECT_EQ(counts_only->total, 5u);
  EXPECT_TRUE(counts_only->missing.empty());

  const StoreError bounds = StoreError::invalid("Invalid search coverage bounds");
  EXPECT_EQ(search_coverage(store(), account_, {inbox_}, -1, 1).error(), bounds);
  EXPECT_EQ(search_coverage(store(), account_, {inbox_}, 0, 27).error(), bounds);
  EXPECT_EQ(search_coverage(store(), account_, std::vector<std::int64_t>(501, inbox_), 0, 1).error(), bounds);
}

// The server references of the stored messages: one per real folder that holds a message, virtual folders
// and messages without a server id left out, the receive time the sidecar keeps in full.
TEST_F(MessageQueriesTest, RemoteReferencesNameEachRealFolderOfAMessageOnce) {
  add_messages(3);
  const auto outbox = add_folder(account_, "Outbox", "outbox");
  exec(db(), "UPDATE folders SET is_virtual=1 WHERE id=" + std::to_string(outbox));
  const auto link = [&](const std::string& remote, std::int64_t folder) {
    exec(db(), "INSERT INTO message_folders(message_id,folder_id) VALUES(" + std::to_string(id(remote)) +
                   "," + std::to_string(folder) + ")");
  };
  link("m1", other_);  // a label: a second reference
  link("m2", outbox);  // queued: its home reference only
  link("m2", inbox_);  // a link to its own folder (as a sent message keeps): still one reference there
  set("m3", "remote_id=NULL");
  set("m1", "remote_rev='r7'");

  auto refs = list_remote_message_refs(store(), account_);
  ASSERT_TRUE(refs.has_value()) << refs.error().debug_string();
  std::vector<std::tuple<std::string, std::int64_t, std::optional<std::string>>> got;
  for (const auto& r : *refs) {
    EXPECT_EQ(r.reference.account_id.value(), account_);
    got.emplace_back(r.reference.remote_id, r.folder_id.value(), r.reference.remote_rev);
  }
  std::sort(got.begin(), got.end());
  using Row = std::tuple<std::string, std::int64_t, std::optional<std::string>>;
  const std::vector<Row> expected{Row{"m1", inbox_, "r7"}, Row{"m1", other_, "r7"},
                                  Row{"m2", inbox_, std::nullopt}};
  EXPECT_EQ(got, expected);
  // The sidecar's receive time keeps its fraction of a second.
  for (const auto& r : *refs) {
    if (r.reference.remote_id == "m2") {
      EXPECT_EQ(r.received_at, (quillpost_contracts::DateTime{2000, 250'000'000}));
    }
  }
  EXPECT_TRUE(list_remote_message_refs(store(), add_account())->empty());
}

// Without a sidecar time the stored seconds are taken; a sidecar time that does not read, or a folder id
// below 1, fails the listing.
TEST_F(MessageQueriesTest, RemoteReferencesReadTheirTimesStrictly) {
  add_messages(1);
  set("m1", "sidecar_json=json_set(sidecar_json,'$.received_at',NULL),received_at=777");
  auto plain = list_remote_message_refs(store(), account_);
  ASSERT_TRUE(plain.has_value()) << plain.error().debug_string();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ(plain->front().received_at, (quillpost_contracts::DateTime{777, 0}));

  // The date and time may be separated by a blank.
  set("m1", "sidecar_json=json_set(sidecar_json,'$.received_at','2024-05-06 07:08:09Z')");
  auto spaced = list_remote_message_refs(store(), account_);
  ASSERT_TRUE(spaced.has_value()) << spaced.error().debug_string();
  EXPECT_EQ(spaced->front().received_at, (quillpost_contracts::DateTime{1714979289, 0}));

  set("m1", "sidecar_json=json_set(sidecar_json,'$.received_at','yesterday')");
  auto unreadable = list_remote_message_refs(store(), account_);
  ASSERT_FALSE(unreadable.has_value());
  ASSERT_NE(unreadable.error().sql_error(), nullptr);
  EXPECT_EQ(unreadable.error().sql_error()->condition, SqlCondition::ColumnConversion);

  set("m1", "sidecar_json=NULL");
  exec(db(), "INSERT INTO folders(id,account_id,name,full_path,remote_id) VALUES(0," +
                 std::to_string(account_) + ",'Zero','Zero','Zero')");
  exec(db(), "INSERT INTO message_folders(message_id,folder_id) VALUES(" + std::to_string(id("m1")) + ",0)");
  auto zero = list_remote_message_refs(store(), account_);
  ASSERT_FALSE(zero.has_value());
  ASSERT_NE(zero.error().sql_error(), nullptr);
  EXPECT_EQ(zero.error().sql_error()->condition, SqlCondition::IntegerOutOfRange);
}

}  // namespace
}  // namespace quillpost_store::testing
