/*
 * Each test gets a fresh store plus db_, a separate connection to the same database file, so it
 * can act through the store's functions or raw SQL and check the resulting rows. The steps build
 * on each other: add_account returns the id that add_folder and envelope take, element wraps
 * envelopes for one folder id, apply passes the batch to the delta code, and message_id finds a
 * row by its server id.
 */
#pragma once

// A store in a temporary directory with helpers that write accounts, folders and server
// envelopes the way the sync engine hands them over.

#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/support/mail_changes.hpp"
#include "quillpost_contracts/support/remote_folder.hpp"
#include "quillpost_platform/broadcast.hpp"
#include "quillpost_store/parts/mail_delta.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/testing/account_settings.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "test_support.hpp"

namespace quillpost_store::testing {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
namespace support = quillpost_contracts::support;

class MailStoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = open_store(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_string();
    store_.emplace(std::move(*opened));
    // Comes after the store is in place, since the path is read from it.
    db_ = open_prepared(store_->database_path());
  }

  Store& store() { return *store_; }
  Database& db() { return db_; }
  /// Closes the store and opens it again: its connections are new ones.
  void reopen_store() {
    // The old store is destroyed before the second open, so the two never overlap. db_ is left as
    // it is and keeps its earlier connection.
    store_.reset();
    auto opened = open_store(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_string();
    store_.emplace(std::move(*opened));
  }

  std::int64_t add_account(const std::string& kind = "imap") {
    exec(db_, "INSERT INTO accounts(kind,display_name,email,colour,settings_json,created_at) VALUES('" +
                  kind + "','A','a@example.org','#000','" + readable_settings_json() + "',0)");
    // SQLite keeps this id per connection, so it must be read from the connection that ran the
    // insert, before another insert.
    return db_.last_insert_rowid();
  }

  /// A server folder row as a folder list would have written it.
  std::int64_t add_folder(std::int64_t account, const std::string& remote_id, const std::string& role = "",
                          std::optional<std::string> token = std::nullopt) {
    // The remote id also serves as name and full path. An empty role and an absent token are
    // stored as NULL.
    auto done = quillpost_store::testing::raw_sql(db_).execute(
        "INSERT INTO folders(account_id,name,full_path,role,remote_id,sync_token) VALUES(?1,?2,?2,?3,?2,?4)",
        account, remote_id, role.empty() ? std::optional<std::string>() : std::optional<std::string>(role),
        token);
    EXPECT_TRUE(done.has_value());
    return db_.last_insert_rowid();
  }

  // Builders, public so that tables of cases can use them.
  static support::RemoteMessage envelope(std::int64_t account, const std::string& remote_id,
                                         const std::string& folder_remote, std::int64_t received,
                                         const std::string& subject = "Hello") {
    support::RemoteMessage m;
    m.remote = RemoteRef{LocalId::from_row(account), remote_id, std::nullopt};
    m.folder = RemoteRef{LocalId::from_row(account), folder_remote, std::nullopt};
    // The quarter second lets tests tell the precise time from whole seconds: 1000 becomes
    // 1000.25.
    m.received_at = quillpost_contracts::DateTime{received, 250'000'000};
    m.subject = subject;
    m.snippet = "snippet of " + subject;
    m.from = {{std::string("Alice"), "alice@example.org"}};
    m.to = {{std::nullopt, "bob@example.org"}};
    m.size = 100;
    return m;
  }

  // The tokens chain batches for a folder: one added without a token takes its first batch with no
  // expected token and gets "t1", so the next batch expects "t1" and brings, say, "t2".
  static FolderDeltaBatch element(std::int64_t folder, std::vector<support::RemoteMessage> messages,
                                  std::vector<std::string> removed = {},
                                  std::optional<std::string> expected = std::nullopt,
                                  std::string token = "t1") {
    FolderDeltaBatch b;
    b.folder_id = LocalId::from_row(folder);
    b.delta.messages = std::move(messages);
    b.delta.removed = std::move(removed);
    b.delta.checkpoint = std::move(token);
    b.expected_token = std::move(expected);
    return b;
  }

  std::expected<MailDeltaOutcome, StoreError> apply(std::int64_t account,
                                                    std::vector<FolderDeltaBatch> batch) {
    return apply_server_mail_delta(*store_, account, batch, true, std::nullopt, false);
  }

  std::int64_t message_id(std::int64_t account, const std::string& remote_id) {
    // The ids are joined into the SQL text, so remote_id must hold no single quote.
    return scalar(db_, "SELECT id FROM messages WHERE account_id=" + std::to_string(account) +
                           " AND remote_id='" + remote_id + "'");
  }

  // Declared first and so destroyed last, after the connection and the store that use files in it.
  TempDir dir_;
  std::optional<Store> store_;
  Database db_;
};

}  // namespace quillpost_store::testing
