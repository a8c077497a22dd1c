// Messages moved from the real Dovecot of tests/servers (CTest fixture "mailservers") into Local Folders
// and back, through the IMAP and the Local Folders providers, compared by fingerprint.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_local/local_provider.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_test_support/mail_servers.hpp"

namespace quillpost_core::testing {
namespace {

namespace support = quillpost_contracts::support;
using quillpost_contracts::identity::fingerprint_of;
using quillpost_contracts::identity::fingerprint_to_hex;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

/// 1,000 by default; QP_ROUND_TRIP_MESSAGES sets another count for a quicker run.
int message_count() {
  const char* set = std::getenv("QP_ROUND_TRIP_MESSAGES");
  // atoi gives 0 for text that is no number, so "abc", "0" and "-5" all fall back to 1000 while
  // "250" gives 250.
  const int count = set ? std::atoi(set) : 0;
  return count > 0 ? count : 1000;
}

// Appends a random number below 1,000,000,000 to the prefix. The engine is seeded once per
// process, so runs differ; this matters because the test's server folder stays behind and a fixed
// name would meet it again.
std::string unique(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  return prefix + std::to_string(rng() % 1'000'000'000);
}

support::MessageImport staged(std::string raw) {
  support::MessageImport item;
  // The fingerprint has to be taken before the next line moves the text away. It is computed from
  // the bytes given here, so each leg of the trip imports with the fingerprint of what was really
  // fetched.
  item.fingerprint = fingerprint_of(raw);
  item.raw = std::make_shared<const std::string>(std::move(raw));
  item.meta.received_at = quillpost_contracts::DateTime{1'765'000'000, 0};
  return item;
}

// Pairs a provider on the core's own Local Folders with an IMAP provider on a running server, so a
// test can carry messages between the two.
class LocalRoundTrip : public CoreFixture {
 protected:
  static void SetUpTestSuite() {
    // Read once for the suite into a static map. An empty map is not an error here; SetUp turns it
    // into a failure of the test.
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
  }

  void SetUp() override {
    ASSERT_FALSE(env_.empty()) << "mail servers not running (fixture mailservers)";
    // The core must be open before the next step, which takes the store, the blocking pool and the
    // Local Folders id from it.
    open_or_fail();
    local_ = std::make_shared<quillpost_local::LocalProvider>(
        quillpost_store::make_local_storage(core().store()), core().blocking_pool(), core().local_folders());
    // The server account needs no store row: only its references name it.
    server_account_ = LocalId::from_row(core().local_folders().value() + 1);
    server_ = std::make_shared<quillpost_imap::ImapProvider>(server_account_);
    auto probe = run(server_->connect(support::Credentials::password("alice@example.test", "alice-secret"),
                                      quillpost_test_support::test_account_settings(env_, "alice")));
    ASSERT_TRUE(probe) << probe.error().display_text();
  }

  static inline std::map<std::string, std::string> env_;
  std::shared_ptr<quillpost_local::LocalProvider> local_;
  std::shared_ptr<quillpost_imap::ImapProvider> server_;
  LocalId server_account_;
};

// Sends generated messages from server to Local Folders and back, deleting each source copy only
// after its import has succeeded. An ASSERT that fails midway therefore leaves the messages on the
// side they came from.
TEST_F(LocalRoundTrip, AThousandMessagesGoToLocalFoldersAndBackUnchanged) {
  auto made = run(server_->create_folder(std::nullopt, unique("RoundTrip")));
  ASSERT_TRUE(made) << made.error().display_text();
  const RemoteRef server_folder = made->remote;
  auto kept = run(local_->create_folder(std::nullopt, unique("Kept")));
  ASSERT_TRUE(kept) << kept.error().display_text();

  const int kMessages = message_count();
  const auto started = std::chrono::steady_clock::now();
  // Prints the time since `started`, not since the previous step; the length of a step is the
  // difference of two lines.
  auto lap = [&started](const char* step) {
    std::cout << step << " after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       started)
                     .count()
              << " ms" << std::endl;
  };
  // The messages start on the server; their fingerprints are what must survive.
  std::multiset<std::string> expected;
  std::vector<RemoteRef> on_server;
  for (int i = 0; i < kMessages; ++i) {
    std::string raw =
        "From: Ann <ann@example.test>\r\nTo: Alice <alice@example.test>\r\nSubject: Round trip " +
        std::to_string(i) + "\r\nMessage-ID: <" + unique("rt") +
        "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nBody " + std::to_string(i) +
        "\r\n";
    // Must come before the import below, which moves `raw` away.
    expected.insert(fingerprint_to_hex(fingerprint_of(raw)));
    auto stored = run(server_->import_message(server_folder, staged(std::move(raw))));
    ASSERT_TRUE(stored) << i << ": " << stored.error().display_text();
    on_server.push_back(stored->remote());
  }

  lap("on the server");
  // Into Local Folders: fetched, imported with the server's bytes, then gone from the server.
  std::vector<RemoteRef> on_local;
  auto fetched = run(server_->fetch_raw_messages(on_server));
  ASSERT_TRUE(fetched) << fetched.error().display_text();
  // The batch fetch has two levels of result: one for the call and one for each message. The size
  // is compared first, as a short answer would otherwise go unnoticed in the loop.
  ASSERT_EQ(fetched->size(), on_server.size());
  for (auto& raw : *fetched) {
    ASSERT_TRUE(raw) << raw.error().display_text();
    // The first star opens the result, the second the text it points to. The fetched bytes are
    // imported, not the text generated above.
    auto imported = run(local_->import_message(kept->remote, staged(**raw)));
    ASSERT_TRUE(imported) << imported.error().display_text();
    EXPECT_TRUE(imported->is_imported());
    on_local.push_back(imported->remote());
  }
  // Deletes in batches of 100, with the end clamped to the list: 250 messages go as 100, 100 and
  // 50.
  for (std::size_t at = 0; at < on_server.size(); at += 100) {
    std::vector<RemoteRef> batch(
        on_server.begin() + static_cast<std::ptrdiff_t>(at),
        on_server.begin() + static_cast<std::ptrdiff_t>(std::min(at + 100, on_server.size())));
    auto deleted = run(server_->delete_messages(std::move(batch), true));
    ASSERT_TRUE(deleted) << deleted.error().display_text();
  }
  lap("in Local Folders");
  // Without a checkpoint the sync lists the whole folder. The checkpoint it returns is the base
  // for the later sync that must see the removals.
  auto listed = run(local_->sync_folder(kept->remote, std::nullopt, {}));
  ASSERT_TRUE(listed) << listed.error().display_text();
  EXPECT_EQ(listed->messages.size(), static_cast<std::size_t>(kMessages));

  // And back: read from the store, imported on the server, removed from Local Folders.
  std::vector<RemoteRef> back;
  // The way back goes message by message: read, import, then delete locally.
  for (const RemoteRef& ref : on_local) {
    auto raw = run(local_->fetch_raw_message(ref));
    ASSERT_TRUE(raw) << raw.error().display_text();
    auto stored = run(server_->import_message(server_folder, staged(**raw)));
    ASSERT_TRUE(stored) << stored.error().display_text();
    back.push_back(stored->remote());
    auto removed = run(local_->delete_messages({ref}, true));
    ASSERT_TRUE(removed) << removed.error().display_text();
  }
  // Relative to the full listing, the folder now has no new messages and kMessages removed ones. A
  // deletion that was not recorded would show up in the count.
  auto emptied = run(local_->sync_folder(kept->remote, listed->checkpoint, {}));
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->messages.empty());
  EXPECT_EQ(emptied->removed.size(), static_cast<std::size_t>(kMessages));

  lap("back on the server");
  std::multiset<std::string> arrived;
  auto returned = run(server_->fetch_raw_messages(back));
  ASSERT_TRUE(returned) << returned.error().display_text();
  for (const auto& raw : *returned) {
    ASSERT_TRUE(raw) << raw.error().display_text();
    // Computed from the bytes the server hands out at the end, so the comparison covers both
    // imports and both fetches.
    arrived.insert(fingerprint_to_hex(fingerprint_of(**raw)));
  }
  EXPECT_EQ(arrived, expected);

  for (std::size_t at = 0; at < back.size(); at += 100) {
    std::vector<RemoteRef> batch(back.begin() + static_cast<std::ptrdiff_t>(at),
                                 back.begin() + static_cast<std::ptrdiff_t>(std::min(at + 100, back.size())));
    // EXPECT rather than ASSERT, so that one failed batch does not keep the remaining ones from
    // being deleted.
    EXPECT_TRUE(run(server_->delete_messages(std::move(batch), true)));
  }
  // The emptied folder stays: the server account of this test keeps its Trash as the provider left it.
}

}  // namespace
}  // namespace quillpost_core::testing
