/*
 * Gives each test its own mail store and lets it decide what the server holds and when time
 * passes. SetUp opens the store and adds the account first, because the fake provider needs the
 * row id that the store hands out. Tests then pass env(), store() and the provider to the engine,
 * drive it with run() or a spawned actor, and read the outcome back through SQL helpers. TempDir
 * and imap_settings() also serve tests that build their own store without the fixture.
 */
#pragma once
// A store in a temporary directory with one IMAP account, a fake provider serving that account,
// a runtime and a manual clock.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/watch.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/sync_environment.hpp"
#include "quillpost_test_support/fake_provider.hpp"

namespace quillpost_sync::testing {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using quillpost_test_support::FakeProvider;

// Owns the directory for its lifetime: whatever keeps files open inside it should be gone before
// this object is.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and it
    // creates the directory under the resulting unique name.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillpost-sync-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The window is all() because raw_message() gives every message the same fixed date in 2024, which
// a limited window could leave out.
inline qc::support::AccountSettings imap_settings(std::string email = "me@example.org") {
  qc::support::AccountSettings s;
  s.kind = qc::model::AccountKind::Imap;
  s.email = std::move(email);
  s.display_name = "Me";
  s.colour = "#112233";
  s.sync_window = qc::model::SyncWindow::all();
  s.endpoints = {{"imap_host", "imap.example.org"}, {"smtp_host", "smtp.example.org"}};
  return s;
}

class SyncTest : public ::testing::Test {
 protected:
  // An ASSERT that fails here makes GoogleTest skip the test body, so tests can use store_ and
  // fake_ without checking them.
  void SetUp() override {
    auto opened = qs::open_store(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_string();
    store_.emplace(std::move(*opened));
    auto added = qs::add_account(*store_, imap_settings(), std::nullopt);
    ASSERT_TRUE(added.has_value()) << added.error().debug_string();
    account_ = added->id.value();
    FakeProvider::Options options;
    // The provider must carry the id of the stored account, otherwise the two would describe
    // different accounts.
    options.account_id = qc::identity::LocalId::from_row(account_);
    options.calendar = false;
    options.contacts = false;
    options.tasks = false;
    fake_ = FakeProvider::create(options);
  }

  // The environment holds plain pointers to the fixture's pool and clock, so it must not outlive
  // the test.
  SyncEnvironment env() {
    return SyncEnvironment{runtime_.executor(), &runtime_.blocking_pool(), &clock_, {}};
  }
  const qs::Store& store() const { return *store_; }
  qc::identity::LocalId account_id() const { return qc::identity::LocalId::from_row(account_); }

  // Blocks the test's thread until the task ends. A task that sleeps on clock_ would therefore
  // hang here unless another thread advances the clock; such tests spawn the work and advance the
  // clock themselves.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  /// The first column of the first row of `sql` with ?1 bound to the account.
  std::int64_t count(const std::string& sql) {
    auto reader = qs::reader_connection(*store_);
    EXPECT_TRUE(reader.has_value());
    auto v = quillpost_store::testing::raw_sql(reader->db()).query_value<std::int64_t>(sql, account_);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().debug_string()) << " in " << sql;
    // Only EXPECT fits in a function that returns a value, so a failed query is recorded and -1
    // comes back, a number no COUNT can yield.
    return v.value_or(-1);
  }
  std::string text(const std::string& sql) {
    auto reader = qs::reader_connection(*store_);
    EXPECT_TRUE(reader.has_value());
    auto v = quillpost_store::testing::raw_sql(reader->db()).query_value<std::string>(sql, account_);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().debug_string()) << " in " << sql;
    // An empty result may be a real value or a failed query; the failed one has already marked the
    // test as failed.
    return v.value_or("");
  }
  // Unlike count() and text(), this binds no account to ?1, so the id has to be written into the
  // SQL. A failure ends this helper but not the test that called it.
  void exec(const std::string& sql) {
    auto done = qs::run_write_transaction(
        *store_, [&](qs::Database& db, qs::PendingChanges&) -> std::expected<void, qs::StoreError> {
          auto r = quillpost_store::testing::raw_sql(db).execute_batch(sql);
          if (!r) return std::unexpected(r.error());
          return {};
        });
    ASSERT_TRUE(done.has_value()) << done.error().debug_string();
  }

  /// Messages of the account in the store (any folder).
  std::int64_t stored_messages() { return count("SELECT COUNT(*) FROM messages WHERE account_id=?1"); }
  /// Messages stored in the folder with this server name.
  std::int64_t stored_in(const std::string& folder) {
    // A message can belong to a folder through its own folder_id or through a message_folders row.
    // The two conditions are joined with OR instead of a table join, so a message that meets both
    // counts once.
    return count(
        "SELECT COUNT(*) FROM messages m WHERE m.account_id=?1 AND (m.folder_id IN (SELECT id FROM folders "
        "WHERE account_id=?1 AND remote_id='" +
        folder +
        "') OR EXISTS(SELECT 1 FROM message_folders mf JOIN "
        "folders f ON f.id=mf.folder_id WHERE mf.message_id=m.id AND f.remote_id='" +
        folder + "'))");
  }

  static std::string raw_message(const std::string& subject, const std::string& body = "Hello there.") {
    return "From: Alice <alice@example.org>\r\nTo: me@example.org\r\nSubject: " + subject +
           "\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + subject +
           "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body +
           "\r\n";
  }

  // Declared so that the runtime goes first: coroutines it still holds refer to everything above it.
  TempDir dir_;
  quillpost_platform::ManualClock clock_;
  // Empty until SetUp, since a Store comes only from open_store. It is declared after dir_ and so
  // closes before the directory is removed.
  std::optional<qs::Store> store_;
  std::int64_t account_ = 0;
  // Shared with the engine, so a test can add folders or change the byte count while an actor is
  // running.
  std::shared_ptr<FakeProvider> fake_;
  std::pair<actor::StatusSender, actor::StatusReceiver> channel_ =
      quillpost_platform::watch_channel<actor::SyncStatus>(actor::SyncStatus{});
  // Refers into channel_ and must stay declared after it.
  actor::StatusSender& status_ = channel_.first;
  quillpost_platform::Runtime runtime_{quillpost_platform::Runtime::Options{2, 8}};
};

}  // namespace quillpost_sync::testing
