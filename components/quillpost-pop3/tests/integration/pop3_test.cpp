// The POP3 provider against the real Dovecot and Postfix of tests/servers (CTest fixture "mailservers"):
// the user erin's Inbox is filled over IMAP (or by mail sent from the POP3 account itself) and read over
// POP3 with implicit TLS and with STLS. Messages carry unique subjects, so repeated runs do not disturb
// each other.

#include <gtest/gtest.h>
#include "quillpost_test_support/mail_servers.hpp"

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_pop3/pop3_checkpoint.hpp"
#include "quillpost_pop3/pop3_provider.hpp"

namespace {

namespace pop3 = quillpost_pop3;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::SyncWindow;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;
using quillpost_contracts::support::MessageImport;
using quillpost_contracts::support::RemoteMessage;

// References passed to the POP3 provider carry this account. The IMAP helper that fills the Inbox
// uses row 12, so the two accounts stay distinct.
constexpr LocalId kAccount = LocalId::from_row(11);
const Credentials kErin = Credentials::password("erin@example.test", "erin-secret");

// The generator is seeded once per process, and the number lies between 0 and 999,999,999. The
// tests never empty the maildrop, so a subject has to stand out among messages left by earlier
// runs.
std::string unique(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  return prefix + std::to_string(rng() % 1'000'000'000);
}

// The subject also becomes the left part of the Message-ID, so it must not contain spaces. The
// body line "..dot" travels over POP3 as "...dot", since a leading dot is doubled on the wire; a
// client that fails to remove it returns different bytes.
std::string message(const std::string& subject) {
  return "From: Carol <carol@example.test>\r\nTo: Erin <erin@example.test>\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
         "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
         "charset=utf-8\r\n\r\nHello.\r\n..dot\r\n";
}

// The server settings are read once for the suite, but their usability is checked before each
// test. A fatal failure in SetUp keeps the test body from running, so unusable servers show as
// failures with the reason.
class RealPop3 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
  }
  void SetUp() override {
    const auto why = quillpost_test_support::mail_servers_unusable(env_);
    ASSERT_TRUE(why.empty()) << why;
  }

  AccountSettings settings(const std::string& pop3_url) {
    AccountSettings s = quillpost_test_support::test_account_settings(env_, "erin");
    s.kind = AccountKind::Pop3;
    // Replaces the whole endpoint map, so nothing set by the shared test account remains beside
    // these two URLs.
    s.endpoints = {{"pop3_url", pop3_url},
                   {"smtp_url", "smtp+starttls://localhost:" + env_.at("SUBMISSION_PORT")}};
    return s;
  }
  AccountSettings implicit_tls() { return settings("pop3s://localhost:" + env_.at("POP3S_PORT")); }

  // Puts `raw` into erin's Inbox over IMAP.
  void deliver(const std::string& raw) {
    quillpost_imap::ImapProvider imap(LocalId::from_row(12));
    auto s = quillpost_test_support::test_account_settings(env_, "erin");
    auto connected = rt_.block_on(imap.connect(kErin, s));
    ASSERT_TRUE(connected.has_value()) << connected.error().display_text();
    MessageImport item;
    item.fingerprint = quillpost_contracts::identity::fingerprint_of(raw);
    item.raw = std::make_shared<const std::string>(raw);
    // This arrival time falls in December 2025, a year before the Date header of the message, so a
    // test can tell which of the two a provider reports.
    item.meta.received_at = quillpost_contracts::DateTime{1'765'000'000, 0};
    auto r = rt_.block_on(imap.import_message(RemoteRef{LocalId::from_row(12), "INBOX", std::nullopt}, item));
    ASSERT_TRUE(r.has_value()) << r.error().display_text();
  }

  // Every header summary of the maildrop, walking the checkpoints to the end.
  std::vector<RemoteMessage> sync_all(pop3::Pop3Provider& p) {
    std::vector<RemoteMessage> all;
    std::optional<std::string> checkpoint;
    for (int pass = 0; pass < 100; ++pass) {
      auto r = rt_.block_on(
          p.sync_folder(RemoteRef{kAccount, "INBOX", std::nullopt}, checkpoint, SyncWindow::all()));
      EXPECT_TRUE(r.has_value()) << r.error().display_text();
      if (!r) break;
      if (r->messages.empty()) break;
      for (auto& m : r->messages) all.push_back(std::move(m));
      checkpoint = r->checkpoint;
    }
    return all;
  }

  // The result points into the given list, so the list must outlive it and stay unchanged. Returns
  // null when no subject matches exactly.
  static const RemoteMessage* find(const std::vector<RemoteMessage>& list, const std::string& subject) {
    for (const auto& m : list)
      if (m.subject == subject) return &m;
    return nullptr;
  }

  static inline std::map<std::string, std::string> env_;
  quillpost_platform::Runtime rt_;
};

// The message is delivered once and looked for in both rounds, so the second round also shows that
// reading over the first connection left it in the maildrop.
TEST_F(RealPop3, ReadsTheInboxOverImplicitTlsAndStls) {
  const std::string subject = unique("pop3-read-");
  const std::string raw = message(subject);
  deliver(raw);

  for (const auto& s : {implicit_tls(), settings("pop3+starttls://localhost:" + env_.at("POP3_PORT"))}) {
    pop3::Pop3Provider p(kAccount);
    auto probe = rt_.block_on(p.connect(kErin, s));
    ASSERT_TRUE(probe.has_value()) << probe.error().display_text();
    ASSERT_EQ(probe->identities.size(), 1u);
    EXPECT_EQ(probe->identities[0].email, "erin@example.test");

    const auto all = sync_all(p);
    const RemoteMessage* found = find(all, subject);
    ASSERT_NE(found, nullptr) << "delivered message not synchronised";
    EXPECT_EQ(found->folder.remote_id, "INBOX");
    // The size is that of the message itself, without the extra dot that the transfer adds.
    EXPECT_EQ(found->size, raw.size());
    EXPECT_FALSE(found->flags.seen);

    // The whole message comes back byte for byte, dot-unstuffed.
    auto bytes = rt_.block_on(p.fetch_raw_message(found->remote));
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display_text();
    EXPECT_EQ(**bytes, raw);

    // Without Received: fields the Date header is the arrival time.
    auto state = rt_.block_on(p.refresh_message_state(found->remote));
    ASSERT_TRUE(state.has_value()) << state.error().display_text();
    // 1,797,242,400 is 14 December 2026, 10:00:00 UTC, the message's Date header and not the time
    // given at the IMAP import.
    EXPECT_EQ(state->received_at, (quillpost_contracts::DateTime{1'797'242'400, 0}));

    // Two references are asked for and one does not exist. The unknown one is left out of the
    // answer instead of failing the call, hence the single result.
    auto headers = rt_.block_on(p.fetch_headers(RemoteRef{kAccount, "INBOX", std::nullopt},
                                                {found->remote, RemoteRef{kAccount, "gone", std::nullopt}}));
    ASSERT_TRUE(headers.has_value()) << headers.error().display_text();
    ASSERT_EQ(headers->size(), 1u);
    EXPECT_EQ(headers->front().subject, subject);

    auto page =
        rt_.block_on(p.migration_inventory_page(RemoteRef{kAccount, "INBOX", std::nullopt}, std::nullopt));
    ASSERT_TRUE(page.has_value()) << page.error().display_text();
    EXPECT_NE(std::find(page->items.begin(), page->items.end(), found->remote), page->items.end());
  }
}

// A refused password has to appear as the general sign-in text. Verifying correct settings returns
// a rewritten copy, which is compared with the input below.
TEST_F(RealPop3, RefusesAWrongPasswordAndRewritesVerifiedSettings) {
  pop3::Pop3Provider p(kAccount);
  auto refused = rt_.block_on(p.connect(Credentials::password("erin@example.test", "wrong"), implicit_tls()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display_text(), "Sign in required");

  AccountSettings s = implicit_tls();
  s.endpoints["allow_unencrypted"] = "true";
  auto verified = rt_.block_on(p.verify_settings(kErin, s));
  ASSERT_TRUE(verified.has_value()) << verified.error().display_text();
  EXPECT_EQ(verified->endpoints.at("pop3_url"), "pop3s://localhost:" + env_.at("POP3S_PORT"));
  EXPECT_EQ(verified->endpoints.count("allow_unencrypted"), 0u) << "both servers are encrypted";
  auto identity = rt_.block_on(p.migration_identity());
  ASSERT_TRUE(identity.has_value());
  // The identity is made of the protocol, host, port and user name, joined by colons.
  EXPECT_EQ(*identity, "pop3:localhost:" + env_.at("POP3S_PORT") + ":erin@example.test");
}

TEST_F(RealPop3, SendsThroughTheAccountsSmtpServer) {
  pop3::Pop3Provider p(kAccount);
  auto probe = rt_.block_on(p.connect(kErin, implicit_tls()));
  ASSERT_TRUE(probe.has_value()) << probe.error().display_text();
  const std::string subject = unique("pop3-sent-");
  // Erin is both sender and recipient on the envelope, so the message lands in the maildrop that
  // this test reads. The From header still names Carol; delivery follows the envelope.
  quillpost_contracts::support::SmtpEnvelope envelope;
  envelope.from = "erin@example.test";
  envelope.to = {"erin@example.test"};
  auto receipt = rt_.block_on(p.send_message(message(subject), envelope, true));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().display_text();
  EXPECT_FALSE(receipt->remote.has_value()) << "a POP3 account keeps no copy on the server";

  // Postfix hands the message to Dovecot by LMTP; it appears in the maildrop shortly after.
  const RemoteMessage* found = nullptr;
  // Declared outside the loop because found points into it. The list is replaced only while found
  // is null, so the pointer never refers to an old list.
  std::vector<RemoteMessage> all;
  // Up to 50 attempts with pauses of 200 ms give the delivery about 10 seconds, plus the time the
  // synchronisations take.
  for (int attempt = 0; attempt < 50 && found == nullptr; ++attempt) {
    all = sync_all(p);
    found = find(all, subject);
    if (found == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(found, nullptr) << "the sent message did not arrive";
}

}  // namespace
