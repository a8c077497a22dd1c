#pragma once

// A store with one account, its Drafts, Sent and Inbox folders, an identity, and managed
// drafts written the way the draft writer leaves them.

#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/folder_totals.hpp"
#include "quillpost_store/parts/submissions.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "test_support.hpp"

namespace quillpost_store::testing {

struct OutboundWorld {
  std::int64_t account = 0;
  std::int64_t drafts = 0;
  std::int64_t sent = 0;
};

/// Writes the account and its folders. `kind` is the account kind.
inline OutboundWorld make_world(Database& db, const std::string& kind = "imap") {
  OutboundWorld w;
  exec(db, "INSERT INTO accounts(kind,display_name,email,colour,settings_json,created_at) VALUES('" + kind +
               "','A','me@example.org','#000','{}',0)");
  w.account = db.last_insert_rowid();
  const auto a = std::to_string(w.account);
  exec(db,
       "INSERT INTO identities(account_id,name,email,is_default) VALUES(" + a + ",'Me','me@example.org',1)");
  exec(db, "INSERT INTO folders(account_id,name,full_path,role,remote_id) VALUES(" + a +
               ",'Drafts','Drafts','drafts','Drafts')");
  w.drafts = db.last_insert_rowid();
  exec(db, "INSERT INTO folders(account_id,name,full_path,role,remote_id) VALUES(" + a +
               ",'Sent','Sent','sent','Sent')");
  w.sent = db.last_insert_rowid();
  return w;
}

/// A fresh store holding the world of `make_world`, with a connection of the test's own.
class OutboundStoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = open_store(dir_.path());
    ASSERT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
    db_ = open_prepared(store_->database_path());
    world_ = make_world(db_);
  }

 protected:
  TempDir dir_;
  std::optional<Store> store_;
  Database db_;
  OutboundWorld world_;
};

/// A managed draft at `revision` whose bytes are `body` (stored as a real blob with the row's
/// one reference), uploaded when `remote_id` is given.
inline std::int64_t add_draft(Store& store, Database& db, const OutboundWorld& w, const std::string& body,
                              std::uint32_t revision = 1, std::optional<std::string> remote_id = "d-1") {
  std::vector<std::uint8_t> bytes(body.begin(), body.end());
  auto blob = blobs::put_blob(store, bytes);
  EXPECT_TRUE(blob.has_value());
  const auto a = std::to_string(w.account);
  exec(db, "INSERT INTO threads(account_id,subject_norm,newest_at) VALUES(" + a + ",'hello',0)");
  const auto thread = db.last_insert_rowid();
  auto inserted = quillpost_store::testing::raw_sql(db).execute(
      "INSERT INTO "
      "messages(account_id,folder_id,remote_id,thread_id,fingerprint,blob_hash,size,received_at,from_json,"
      "to_json,cc_json,bcc_json,reply_to_json,attachments_json,subject,snippet,seen,draft,body_cached,"
      "sidecar_json) VALUES(?1,?2,?3,?4,?5,?5,?6,0,"
      "'[{\"name\":\"Me\",\"email\":\"me@example.org\"}]','[{\"name\":null,\"email\":\"you@example.org\"}]','"
      "[]','[]','[]','[]','Hello','',1,1,1,?7)",
      w.account, w.drafts, remote_id, thread, BlobParam{std::span<const std::uint8_t>(blob->bytes)},
      static_cast<std::int64_t>(bytes.size()),
      "{\"received_at\":\"2026-01-01T00:00:00Z\",\"index\":{\"subject\":\"Hello\",\"from_text\":\"Me "
      "me@example.org\","
      "\"to_text\":\" "
      "you@example.org\",\"body\":\"\",\"attachment_names\":\"\"},\"draft\":{\"version\":1,\"revision\":" +
          std::to_string(revision) + "}}");
  EXPECT_TRUE(inserted.has_value()) << inserted.error().debug_string();
  const auto id = db.last_insert_rowid();
  exec(db, "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) VALUES(" +
               std::to_string(id) + ",'Hello','Me me@example.org',' you@example.org','','')");
  exec(db, "INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES(" + std::to_string(id) + "," +
               std::to_string(id) + ")");
  return id;
}

/// The folder totals of the account as text; `expect_totals_match_recount` compares them with
/// a full recount.
inline std::string folder_totals_text(Database& db, std::int64_t account) {
  return text(db,
              "SELECT group_concat(id||':'||total_count||'/'||unread_count,' ') FROM (SELECT * FROM folders "
              "WHERE account_id=" +
                  std::to_string(account) + " ORDER BY id)");
}
inline void expect_totals_match_recount(Database& db, std::int64_t account) {
  const auto kept = folder_totals_text(db, account);
  ASSERT_TRUE(recount_folder_totals(db, account).has_value());
  EXPECT_EQ(kept, folder_totals_text(db, account));
}

/// A send request for the draft from the account's identity.
inline SubmissionRequest send_request(std::int64_t draft, const std::vector<std::uint8_t>& mime,
                                      std::uint32_t revision = 1) {
  SubmissionRequest r;
  r.draft_id = draft;
  r.expected_revision = revision;
  r.mime = mime;
  r.envelope.from = "me@example.org";
  r.envelope.to = {"you@example.org"};
  return r;
}

}  // namespace quillpost_store::testing
