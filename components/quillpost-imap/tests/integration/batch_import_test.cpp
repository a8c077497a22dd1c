// Batched imports and interrupted moves and copies against the real Dovecot of tests/servers: a batch is
// stored once however often it is asked for, and an operation cut off at any of its commands (before the
// server saw the command, or after it acted but before the client heard) and then repeated leaves every
// message exactly once where it was asked to go. The cuts come from a relay in front of the server's
// plaintext listener, as a killed process would leave the connection.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cut_proxy.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/mail_servers.hpp"

#include "imap_integration_support.hpp"

namespace {

using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::fingerprint_of;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_contracts::support::Credentials;
using quillpost_contracts::support::MessageImport;
using quillpost_imap::testing::CutProxy;
using quillpost_imap::testing::unique;

constexpr LocalId kImportAccount = LocalId::from_row(9);

// A message whose lines end in CRLF, or in a bare LF (stored by Dovecot with CRLF).
std::string message_of_lines(const std::string& subject, std::size_t body_lines, bool bare_lf = false) {
  const std::string eol = bare_lf ? "\n" : "\r\n";
  std::string m = "From: Erin <erin@example.test>" + eol + "To: Dave <dave@example.test>" + eol +
                  "Subject: " + subject + eol + "Message-ID: <" + subject + "@example.test>" + eol + eol;
  for (std::size_t i = 0; i < body_lines; ++i) m += "Line " + std::to_string(i) + " of " + subject + eol;
  return m;
}

// The bytes as Dovecot hands them back: every bare LF preceded by CR.
std::string crlf(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) out.push_back('\r');
    out.push_back(bytes[i]);
  }
  return out;
}

MessageImport seen_import_of(std::string raw) {
  MessageImport item;
  item.fingerprint = fingerprint_of(raw);
  item.raw = std::make_shared<const std::string>(std::move(raw));
  item.meta.received_at = quillpost_contracts::DateTime{1'765'000'000, 0};
  item.meta.flags.seen = true;
  return item;
}

class BatchImport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
  }
  void SetUp() override {
    const auto why = quillpost_test_support::mail_servers_unusable(env_);
    if (!why.empty()) GTEST_SKIP() << why;
  }

  // A provider signed in as dave; through `proxy` (plaintext) when given, else straight to IMAPS.
  std::shared_ptr<quillpost_imap::ImapProvider> provider(CutProxy* proxy = nullptr, bool moves = true,
                                                         bool multiappend = true) {
    auto p = std::make_shared<quillpost_imap::ImapProvider>(kImportAccount);
    auto probe = rt_.block_on(p->connect(Credentials::password("dave@example.test", "dave-secret"),
                                         quillpost_test_support::test_account_settings(env_, "dave")));
    EXPECT_TRUE(probe.has_value()) << probe.error().display_text();
    if (proxy != nullptr) {
      auto params = p->copy_connection_params();
      params->imap_host = "127.0.0.1";
      params->imap_port = proxy->port();
      params->imap_connection_type = quillpost_connection::ConnectionType::Plain;
      p->replace_connection_params(*params);
    }
    p->set_server_moves(moves && p->server_moves());
    p->set_server_appends(multiappend && p->server_multiappend(), p->server_literal_plus());
    return p;
  }

  RemoteRef folder(quillpost_imap::ImapProvider& p, const std::string& name) {
    auto created = rt_.block_on(p.create_folder(std::nullopt, name));
    EXPECT_TRUE(created.has_value()) << created.error().display_text();
    return created->remote;
  }

  // The digests of the folder's messages, counted (their bytes as the server gives them).
  std::map<Fingerprint, int> digests(quillpost_imap::ImapProvider& p, const RemoteRef& f) {
    std::map<Fingerprint, int> seen;
    auto listed = rt_.block_on(p.sync_folder(f, std::nullopt, quillpost_contracts::model::SyncWindow::all()));
    EXPECT_TRUE(listed.has_value()) << listed.error().display_text();
    if (!listed) return seen;
    for (const auto& m : listed->messages) {
      auto raw = rt_.block_on(p.fetch_raw_message(m.remote));
      EXPECT_TRUE(raw.has_value());
      if (raw) ++seen[fingerprint_of(**raw)];
    }
    return seen;
  }

  static std::map<Fingerprint, int> once_each(const std::vector<std::string>& raws) {
    std::map<Fingerprint, int> out;
    for (const auto& r : raws) out[fingerprint_of(crlf(r))] = 1;
    return out;
  }

  static inline std::map<std::string, std::string> env_;
  quillpost_platform::Runtime rt_;
};

std::vector<std::string> batch_of(const std::string& prefix, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(message_of_lines(prefix + "-" + std::to_string(i), 3 + i % 5, i % 4 == 1));
  return out;
}

std::vector<MessageImport> imports_of(const std::vector<std::string>& raws) {
  std::vector<MessageImport> out;
  for (const auto& r : raws) out.push_back(seen_import_of(r));
  return out;
}

// With and without MULTIAPPEND: a batch (bare-LF messages among them) is stored once, and asking again
// finds every message where the first call put it.
TEST_F(BatchImport, ABatchIsStoredOnceHoweverOftenItIsAskedFor) {
  for (const bool multiappend : {true, false}) {
    SCOPED_TRACE(multiappend ? "MULTIAPPEND" : "pipelined APPENDs");
    auto p = provider(nullptr, true, multiappend);
    if (multiappend) {
      ASSERT_TRUE(p->server_multiappend()) << "the test Dovecot announces MULTIAPPEND";
    }
    const auto f = folder(*p, unique("Batch"));
    const auto raws = batch_of(unique("batch"), 150);  // two groups of appends
    auto first = rt_.block_on(p->import_messages(f, imports_of(raws)));
    ASSERT_TRUE(first.has_value()) << first.error().display_text();
    ASSERT_EQ(first->size(), raws.size());
    for (const auto& a : *first) {
      ASSERT_TRUE(a.has_value()) << a.error().display_text();
      EXPECT_TRUE(a->is_imported());
    }
    auto again = rt_.block_on(p->import_messages(f, imports_of(raws)));
    ASSERT_TRUE(again.has_value()) << again.error().display_text();
    for (std::size_t i = 0; i < raws.size(); ++i) {
      ASSERT_TRUE((*again)[i].has_value()) << (*again)[i].error().display_text();
      EXPECT_FALSE((*again)[i]->is_imported());
      EXPECT_EQ((*again)[i]->remote(), (*first)[i]->remote());
    }
    // One at a time, as the transfer engine asks, the answer is the same.
    auto single = rt_.block_on(p->import_message(f, seen_import_of(raws[1])));
    ASSERT_TRUE(single.has_value()) << single.error().display_text();
    EXPECT_EQ(single->remote(), (*first)[1]->remote());
    EXPECT_EQ(digests(*p, f), once_each(raws));
  }
}

// Cuts the connection at every command of an operation in turn, both before the server sees it and after
// it acted, repeats the operation on a new provider, and checks that each message is exactly once at its
// destination and (for a move) gone from its source.
class CutTrials : public BatchImport {
 protected:
  struct Setup {
    RemoteRef source, target;
    std::vector<std::string> raws;
    std::vector<RemoteRef> refs;
  };

  Setup prepare(quillpost_imap::ImapProvider& direct, std::size_t n) {
    Setup s;
    s.source = folder(direct, unique("CutSource"));
    s.target = folder(direct, unique("CutTarget"));
    s.raws = batch_of(unique("cut"), n);
    auto stored = rt_.block_on(direct.import_messages(s.source, imports_of(s.raws)));
    EXPECT_TRUE(stored.has_value());
    if (stored) {
      for (const auto& a : *stored) s.refs.push_back(a->remote());
    }
    return s;
  }

  // Runs `op` through the relay cut at command k (before / after), then once more straight; true when the
  // cut was reached (false: the operation needs fewer commands).
  bool cut_and_repeat(std::size_t k, bool after, bool moves, bool multiappend,
                      const std::function<void(quillpost_imap::ImapProvider&, bool repeat)>& op) {
    CutProxy proxy(static_cast<std::uint16_t>(std::stoi(env_.at("IMAP_PORT"))));
    {
      auto relayed = provider(&proxy, moves, multiappend);
      proxy.arm(k, after);
      op(*relayed, false);
    }
    proxy.wait_until_settled();
    const bool reached = proxy.cut();
    SCOPED_TRACE("cut " + std::string(after ? "after" : "before") + " command " + std::to_string(k) + ": " +
                 proxy.cut_command());
    auto fresh = provider(nullptr, moves, multiappend);
    op(*fresh, true);
    return reached;
  }
};

// A move copies every message and then deletes the sources one by one. Cut anywhere and repeated, the
// target holds each message once; a repeat that meets a source already deleted stops there (NotFound), so
// the sources after it may stay, each once.
TEST_F(CutTrials, AMoveCutAtAnyCommandAndRepeatedLeavesOneCopy) {
  for (const bool after : {false, true}) {
    for (std::size_t k = 1;; ++k) {
      SCOPED_TRACE(std::string(after ? "after" : "before") + " command " + std::to_string(k));
      auto direct = provider();
      const Setup s = prepare(*direct, 3);
      const bool reached =
          cut_and_repeat(k, after, true, true, [&](quillpost_imap::ImapProvider& p, bool repeat) {
            auto moved = rt_.block_on(p.move_messages(s.refs, s.target));
            if (!repeat) return;
            if (!moved) {
              EXPECT_EQ(moved.error().kind(), ProviderErrorKind::NotFound) << moved.error().display_text();
            }
          });
      EXPECT_EQ(digests(*direct, s.target), once_each(s.raws));
      for (const auto& [digest, count] : digests(*direct, s.source)) {
        EXPECT_EQ(count, 1);
        EXPECT_TRUE(once_each(s.raws).contains(digest));
      }
      if (!reached) break;
    }
  }
}

TEST_F(CutTrials, ACopyOrBatchImportCutAtAnyCommandAndRepeatedLeavesOneCopy) {
  for (const bool multiappend : {true, false}) {
    for (const bool after : {false, true}) {
      for (std::size_t k = 1;; ++k) {
        SCOPED_TRACE(std::string(multiappend ? "MULTIAPPEND" : "APPENDs") + (after ? ", after" : ", before") +
                     " command " + std::to_string(k));
        auto direct = provider();
        const Setup s = prepare(*direct, 3);
        const bool reached =
            cut_and_repeat(k, after, true, multiappend, [&](quillpost_imap::ImapProvider& p, bool repeat) {
              auto copied = rt_.block_on(p.copy_messages({s.refs[0]}, s.target));
              auto imported = rt_.block_on(p.import_messages(s.target, imports_of({s.raws[1], s.raws[2]})));
              if (!repeat) return;
              EXPECT_TRUE(copied.has_value()) << copied.error().display_text();
              ASSERT_TRUE(imported.has_value()) << imported.error().display_text();
              for (const auto& a : *imported) EXPECT_TRUE(a.has_value()) << a.error().display_text();
            });
        EXPECT_EQ(digests(*direct, s.target), once_each(s.raws));
        EXPECT_EQ(digests(*direct, s.source), once_each(s.raws));
        if (!reached) break;
      }
    }
  }
}

}  // namespace
