// Offline body downloads from the real Dovecot through a loopback relay that watches the client's commands
// and can cut the connection at a chosen one, over POP3 and over IMAP: each body is stored before the next
// one is asked for, every body that arrived whole before a break is stored, byte for byte as the server
// holds it, and the next downloads fetch only the ones the break took.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../../quillpost-imap/tests/integration/cut_proxy.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_pop3/pop3_provider.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_sync/actor/sync_status.hpp"
#include "quillpost_sync/mail/offline_bodies.hpp"
#include "quillpost_sync/mail/sync_account_mail.hpp"
#include "real_server_fixture.hpp"

namespace quillpost_sync::real {
namespace {

using quillpost_imap::testing::CutProxy;

class BodyDownloadCutTest : public RealServerTest {
 protected:
  auto status_channel() const {
    return quillpost_platform::watch_channel<actor::SyncStatus>(
        actor::make_status(LocalId::from_row(account_), actor::kSyncing));
  }

  // A message of about 20 KB whose body names it.
  static std::string body_message(const std::string& id) {
    std::string raw = raw_message(id, "Cut " + id);
    for (int line = 0; line < 250; ++line)
      raw += "Line " + std::to_string(line) + " of " + id + " in the body\r\n";
    return raw;
  }

  // The account's provider through the relay, signed in, and every message kept for offline use.
  void connect(std::shared_ptr<qc::provider::AccountProvider> provider,
               const qc::support::AccountSettings& settings, const std::string& user) {
    auto probe = runtime_.block_on(provider->connect(
        qc::support::Credentials::password(user + "@example.test", user + "-secret"), settings));
    ASSERT_TRUE(probe.has_value()) << probe.error().display_text();
    provider_ = std::move(provider);
    qs::mail_download::MailDownloadPolicy policy;
    policy.download_on_open = false;
    policy.window = qc::model::SyncWindow::all();
    auto db = qs::testing::open_prepared(store_->database_path());
    qs::testing::exec(db,
                      "INSERT OR REPLACE INTO settings(key, value_json) VALUES('internal.mail_download.v1." +
                          std::to_string(account_) + "', '" + qc::json::to_json_text(policy) + "')");
  }

  void sync_headers() {
    auto env = SyncEnvironment::of(runtime_);
    auto [status, receiver] = status_channel();
    auto synced = runtime_.block_on(mail::sync_account_mail(env, *store_, account_, provider_, &status));
    ASSERT_TRUE(synced.has_value()) << actor::describe_sync_error(synced.error());
  }

  std::expected<std::uint64_t, SyncError> download() {
    auto env = SyncEnvironment::of(runtime_);
    auto [status, receiver] = status_channel();
    return runtime_.block_on(mail::download_offline_bodies(env, *store_, account_, provider_, &status));
  }

  // The planted messages whose body is stored, each checked against the bytes planted (the server hands
  // them back as given).
  std::vector<std::string> stored_bodies() {
    std::vector<std::string> stored;
    for (const auto& [id, raw] : planted_) {
      const std::string address = stored_body_address(account_, id + "@example.test");
      if (address.empty()) continue;
      EXPECT_EQ(address, qc::identity::fingerprint_to_hex(qc::identity::fingerprint_of(raw)))
          << id << " is stored as other bytes than the server's";
      stored.push_back(id);
    }
    return stored;
  }

  // How many of the account's messages have their body stored, this test's or not.
  std::size_t cached_bodies() {
    auto db = qs::testing::open_prepared(store_->database_path());
    return static_cast<std::size_t>(qs::testing::scalar(
        db, "SELECT count(*) FROM messages WHERE body_cached=1 AND account_id=" + std::to_string(account_)));
  }

  void plant(qc::provider::MailProvider& other, const RemoteRef& folder, const std::string& id) {
    const std::string raw = body_message(id);
    import(other, folder, raw);
    planted_[id] = raw;
  }

  // A POP3 account through `proxy` whose Inbox holds only `count` messages of this test, planted over IMAP,
  // with their headers synchronised.
  void pop3_account_with(CutProxy& proxy, const std::string& user, int count) {
    auto settings = quillpost_test_support::test_account_settings(ports_, user);
    settings.kind = qc::model::AccountKind::Pop3;
    settings.endpoints = {{"pop3_url", "pop3://127.0.0.1:" + std::to_string(proxy.port())},
                          {"smtp_url", "smtp+starttls://localhost:" + ports_.at("SUBMISSION_PORT")},
                          {"allow_unencrypted", "true"}};
    account_ = add_account(settings, user + "-secret");
    auto other = second_client(user, account_);
    const RemoteRef inbox{LocalId::from_row(account_), "INBOX", std::nullopt};
    auto listed = runtime_.block_on(other->sync_folder(inbox, std::nullopt, qc::model::SyncWindow::all()));
    ASSERT_TRUE(listed.has_value()) << listed.error().display_text();
    std::vector<RemoteRef> old;
    for (const auto& m : listed->messages) old.push_back(m.remote);
    if (!old.empty()) {
      ASSERT_TRUE(runtime_.block_on(other->delete_messages(old, true)).has_value());
    }
    for (int i = 0; i < count; ++i) plant(*other, inbox, unique("pop3-" + user));
    ASSERT_NO_FATAL_FAILURE(
        connect(std::make_shared<quillpost_pop3::Pop3Provider>(LocalId::from_row(account_)), settings, user));
    ASSERT_NO_FATAL_FAILURE(sync_headers());
    ASSERT_TRUE(stored_bodies().empty());
  }

  // An IMAP account through `proxy` with a folder of its own holding `count` messages of this test.
  void imap_account_with(CutProxy& proxy, const std::string& user, int count) {
    auto settings = quillpost_test_support::test_account_settings(ports_, user);
    settings.endpoints["imap_url"] = "imap://127.0.0.1:" + std::to_string(proxy.port());
    settings.endpoints["allow_unencrypted"] = "true";
    account_ = add_account(settings, user + "-secret");
    auto other = second_client(user, account_);
    auto created = runtime_.block_on(other->create_folder(std::nullopt, unique("Bodies")));
    ASSERT_TRUE(created.has_value()) << created.error().display_text();
    for (int i = 0; i < count; ++i) plant(*other, created->remote, unique("imap-" + user));
    ASSERT_NO_FATAL_FAILURE(
        connect(std::make_shared<quillpost_imap::ImapProvider>(LocalId::from_row(account_)), settings, user));
    ASSERT_NO_FATAL_FAILURE(sync_headers());
    ASSERT_TRUE(stored_bodies().empty());
  }

  std::int64_t account_ = 0;
  std::shared_ptr<qc::provider::AccountProvider> provider_;
  std::map<std::string, std::string> planted_;  // Message-ID (without its domain) -> raw message
};

bool is_retr(const std::string& line) { return line.rfind("RETR ", 0) == 0; }

bool is_body_fetch(const std::string& line) {
  return line.find(" UID FETCH ") != std::string::npos && line.find("BODY.PEEK[]") != std::string::npos;
}

// The relay counts the stored bodies each time a body is asked for: the one before is always stored by then,
// over POP3 and over IMAP.
TEST_F(BodyDownloadCutTest, EachBodyIsStoredBeforeTheNextIsAskedFor) {
  struct Case {
    const char* name;
    bool pop3;
    const char* user;
  };
  for (const Case& c : {Case{"POP3", true, "frank"}, Case{"IMAP", false, "grace"}}) {
    SCOPED_TRACE(c.name);
    planted_.clear();
    CutProxy proxy(static_cast<std::uint16_t>(std::stoi(ports_.at(c.pop3 ? "POP3_PORT" : "IMAP_PORT"))));
    if (c.pop3) {
      ASSERT_NO_FATAL_FAILURE(pop3_account_with(proxy, c.user, 5));
    } else {
      ASSERT_NO_FATAL_FAILURE(imap_account_with(proxy, c.user, 5));
    }
    std::mutex mutex;
    std::vector<std::size_t> stored_when_asked;
    const bool pop3 = c.pop3;
    proxy.arm_matching(
        [&](const std::string& line) {
          if (pop3 ? is_retr(line) : is_body_fetch(line)) {
            const std::size_t stored = cached_bodies();
            std::lock_guard lock(mutex);
            stored_when_asked.push_back(stored);
          }
          return false;
        },
        {false});
    auto downloaded = download();
    ASSERT_TRUE(downloaded.has_value()) << actor::describe_sync_error(downloaded.error());
    // The mailbox may hold messages of other tests beside this test's.
    ASSERT_GE(*downloaded, 5u);
    EXPECT_EQ(stored_bodies().size(), 5u);
    std::vector<std::size_t> expected(*downloaded);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
    std::lock_guard lock(mutex);
    EXPECT_EQ(stored_when_asked, expected);
  }
}

// POP3 fetches one message a session: the fifth RETR never reaches the server. The four bodies before it
// are stored, the pass fails, and the next one fetches only the other eight.
TEST_F(BodyDownloadCutTest, APop3LinkThatBreaksKeepsTheBodiesThatArrivedBeforeIt) {
  CutProxy proxy(static_cast<std::uint16_t>(std::stoi(ports_.at("POP3_PORT"))));
  ASSERT_NO_FATAL_FAILURE(pop3_account_with(proxy, "frank", 12));

  std::atomic<int> retrieved = 0;
  proxy.arm_matching([&](const std::string& line) { return is_retr(line) && ++retrieved == 5; }, {false});
  auto cut = download();
  ASSERT_FALSE(cut.has_value()) << "the break ends the downloads";
  EXPECT_TRUE(cut.error().is_provider(qc::provider::ProviderErrorKind::Network))
      << actor::describe_sync_error(cut.error());
  EXPECT_EQ(proxy.matched_cuts(), 1u);
  EXPECT_EQ(stored_bodies().size(), 4u) << "the bodies that arrived before the break";

  proxy.disarm();
  auto rest = download();
  ASSERT_TRUE(rest.has_value()) << actor::describe_sync_error(rest.error());
  EXPECT_EQ(*rest, 8u) << "only the bodies the break took are fetched again";
  EXPECT_EQ(stored_bodies().size(), 12u);
}

// IMAP: the fourth body's FETCH loses its tagged answer after the body came, so it is not taken; the three
// before it are stored, and the next downloads fetch the other nine.
TEST_F(BodyDownloadCutTest, AnImapLinkThatBreaksKeepsTheBodiesThatArrivedBeforeIt) {
  CutProxy proxy(static_cast<std::uint16_t>(std::stoi(ports_.at("IMAP_PORT"))));
  ASSERT_NO_FATAL_FAILURE(imap_account_with(proxy, "grace", 12));

  std::atomic<int> fetched = 0;
  proxy.arm_matching([&](const std::string& line) { return is_body_fetch(line) && ++fetched == 4; }, {true});
  auto cut = download();
  ASSERT_FALSE(cut.has_value()) << "the break ends the downloads";
  EXPECT_TRUE(cut.error().is_provider(qc::provider::ProviderErrorKind::Network))
      << actor::describe_sync_error(cut.error());
  EXPECT_EQ(proxy.matched_cuts(), 1u);
  // The mailbox may hold messages of other tests beside this test's: the first three asked for, whichever.
  EXPECT_EQ(cached_bodies(), 3u) << "the bodies that arrived before the break";

  proxy.disarm();
  proxy.wait_until_settled();
  for (int pass = 0; pass < 10 && stored_bodies().size() < 12u; ++pass) {
    auto rest = download();
    ASSERT_TRUE(rest.has_value()) << actor::describe_sync_error(rest.error());
  }
  EXPECT_EQ(stored_bodies().size(), 12u);
}

}  // namespace
}  // namespace quillpost_sync::real
