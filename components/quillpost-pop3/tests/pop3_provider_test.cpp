// The POP3 provider against scripted servers: connect and its TOP probe, the Inbox synchronisation in
// batches with its checkpoint, whole-message retrieval, the migration inventory, and the operations that
// POP3 refuses without any connection.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "quillpost_platform/runtime.hpp"
#include "quillpost_pop3/pop3_checkpoint.hpp"
#include "quillpost_pop3/pop3_inventory.hpp"
#include "quillpost_pop3/pop3_provider.hpp"
#include "support/pop3_script.hpp"

namespace {

namespace asio = boost::asio;
namespace pop3 = quillpost_pop3;
using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::SyncWindow;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;
using quillpost_contracts::support::MailChanges;
using quillpost_pop3::testing::describe;
using quillpost_pop3::testing::Pop3Script;
using quillpost_pop3::testing::Steps;

constexpr LocalId kAccount = LocalId::from_row(3);

template <class T>
std::string outcome(const std::expected<T, ProviderError>& r) {
  return r ? "ok" : describe(r.error());
}

// Sorts like the inventory map: zero-padded ids.
std::string id(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "m%04d", n);
  return buf;
}

std::vector<std::string> ids(int count) {
  std::vector<std::string> out;
  for (int n = 1; n <= count; ++n) out.push_back(id(n));
  return out;
}

AccountSettings settings(std::uint16_t port) {
  AccountSettings s;
  s.kind = AccountKind::Pop3;
  s.email = "u@example.test";
  s.display_name = "U";
  s.endpoints = {{"pop3_url", "pop3://127.0.0.1:" + std::to_string(port)},
                 {"smtp_url", "smtp://127.0.0.1:1"},
                 {"allow_unencrypted", "true"}};
  return s;
}

RemoteRef inbox(LocalId account = kAccount) { return RemoteRef{account, "INBOX", std::nullopt}; }

// A TOP answer for message `number` whose Received: date is `received`.
void top(Pop3Script& script, int number, const std::string& subject,
         const std::string& received = "Sun, 14 Dec 2025 10:00:00 +0000") {
  script.c("TOP " + std::to_string(number) + " 0")
      .s("+OK")
      .s("Received: by mx; " + received)
      .s("Subject: " + subject)
      .s(".");
}

// The session of connect: sign-in, inventory, TOP probe of the first id (when any) and QUIT.
Steps connect_session(const std::vector<std::string>& maildrop) {
  Pop3Script s;
  s.signed_in().inventory(maildrop);
  if (!maildrop.empty()) top(s, 1, "probe");
  s.quit();
  return s.steps;
}

class Pop3ProviderScripted : public ::testing::Test {
 protected:
  pop3::Pop3ProviderLimits limits() {
    pop3::Pop3ProviderLimits l;
    l.pop3.transport.clock = &clock_;
    return l;
  }

  // Runs `after_connect` on a provider that connected through the first session of `sessions`.
  template <class T, class F>
  T with_connected(std::vector<Steps> sessions, F after_connect) {
    return quillpost_pop3::testing::play<T>(sessions, clock_, [&](std::uint16_t port) -> asio::awaitable<T> {
      return run<T>(port, after_connect);
    });
  }

  template <class T, class F>
  asio::awaitable<T> run(std::uint16_t port, F after_connect) {
    pop3::Pop3Provider provider(kAccount, {}, limits());
    auto probe = co_await provider.connect(Credentials::password("u", "p"), settings(port));
    if (!probe) {
      ADD_FAILURE() << describe(probe.error());
      co_return T{};
    }
    co_return co_await after_connect(provider);
  }

  // What connecting a new provider to the server on `port` answers.
  asio::awaitable<std::string> connect_outcome(std::uint16_t port) {
    pop3::Pop3Provider provider(kAccount, {}, limits());
    co_return outcome(co_await provider.connect(Credentials::password("u", "p"), settings(port)));
  }

  quillpost_platform::ManualClock clock_{
      std::chrono::system_clock::time_point(std::chrono::seconds(1'765'800'000))};
};

TEST_F(Pop3ProviderScripted, ConnectChecksSettingsBeforeAnyConnection) {
  quillpost_platform::Runtime rt;
  pop3::Pop3Provider provider(kAccount, {}, limits());
  struct Row {
    std::string name;
    AccountSettings settings;
    std::string expected;
  };
  AccountSettings imap = settings(1);
  imap.kind = AccountKind::Imap;
  AccountSettings host_only = settings(1);
  host_only.endpoints.erase("pop3_url");
  host_only.endpoints["pop3_host"] = "127.0.0.1";
  AccountSettings no_smtp = settings(1);
  no_smtp.endpoints.erase("smtp_url");
  AccountSettings capital_true = settings(1);
  capital_true.endpoints["allow_unencrypted"] = "True";
  const std::vector<Row> rows = {
      {"imap", imap, "Protocol: Invalid data or provider response: POP3 provider requires a POP3 account"},
      {"host_only", host_only, "Protocol: Invalid data or provider response: Missing POP3 server"},
      {"no_smtp", no_smtp, "Protocol: Invalid data or provider response: Missing SMTP server"},
      {"capital_true", capital_true,
       "UnencryptedConnection: " + ProviderError::unencrypted_connection("mail").display_text()},
  };
  for (const auto& row : rows)
    EXPECT_EQ(outcome(rt.block_on(provider.connect(Credentials::password("u", "p"), row.settings))),
              row.expected)
        << row.name;
  auto identity = rt.block_on(provider.migration_identity());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(*identity, std::nullopt);
  EXPECT_EQ(outcome(rt.block_on(provider.send_message("x", {}, false))), "Auth: Sign in required");
}

TEST_F(Pop3ProviderScripted, ConnectProbesTopAndStoresTheServer) {
  // An empty maildrop sends no TOP; the identity names the server and user.
  const auto identity = with_connected<std::string>({connect_session({})}, [](pop3::Pop3Provider& p) {
    return [](pop3::Pop3Provider* p) -> asio::awaitable<std::string> {
      auto id = co_await p->migration_identity();
      co_return id&&* id ? **id : "none";
    }(&p);
  });
  EXPECT_EQ(identity.rfind("pop3:127.0.0.1:", 0), 0u) << identity;
  EXPECT_EQ(identity.substr(identity.size() - 2), ":u");

  // A server that refuses TOP cannot serve the account.
  const auto refused = quillpost_pop3::testing::play<std::string>(
      {Pop3Script().signed_in().inventory({"a"}).c("TOP 1 0").s("-ERR no TOP").steps}, clock_,
      [this](std::uint16_t port) { return connect_outcome(port); });
  EXPECT_EQ(refused, "Unsupported: Not supported: POP3 header-only TOP retrieval");
}

// One sync session over `maildrop`: the TOP answers of the ids taken, from `first` (1-based), `count` of
// them.
Steps sync_session(const std::vector<std::string>& maildrop, int first, int count) {
  Pop3Script s;
  s.signed_in().inventory(maildrop);
  for (int n = first; n < first + count; ++n) top(s, n, "subject " + std::to_string(n));
  s.quit();
  return s.steps;
}

struct Delivered {
  std::vector<std::string> ids;
  std::optional<pop3::Checkpoint> checkpoint;
  std::string error;
};

asio::awaitable<Delivered> sync_once(pop3::Pop3Provider* p, std::optional<std::string> checkpoint) {
  const RemoteRef folder = inbox();
  auto r = co_await p->sync_folder(folder, std::move(checkpoint), SyncWindow::all());
  Delivered d;
  if (!r) {
    d.error = describe(r.error());
    co_return d;
  }
  for (const auto& m : r->messages) d.ids.push_back(m.remote.remote_id);
  d.checkpoint = pop3::decode_checkpoint(r->checkpoint);
  co_return d;
}

TEST_F(Pop3ProviderScripted, SyncWalksAnUnchangedMaildropInBatchesOfOneHundred) {
  const auto maildrop = ids(250);
  const auto calls = with_connected<std::vector<Delivered>>(
      {connect_session(maildrop), sync_session(maildrop, 1, 100), sync_session(maildrop, 101, 100),
       sync_session(maildrop, 201, 50), sync_session(maildrop, 251, 0)},
      [](pop3::Pop3Provider& p) {
        return [](pop3::Pop3Provider* p) -> asio::awaitable<std::vector<Delivered>> {
          std::vector<Delivered> out;
          std::optional<std::string> checkpoint;
          for (int i = 0; i < 4; ++i) {
            auto d = co_await sync_once(p, checkpoint);
            if (d.checkpoint) checkpoint = pop3::encode_checkpoint(*d.checkpoint);
            out.push_back(std::move(d));
          }
          co_return out;
        }(&p);
      });
  ASSERT_EQ(calls.size(), 4u);
  const std::vector<std::size_t> sizes = {100, 100, 50, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].error, "");
    EXPECT_EQ(calls[i].ids.size(), sizes[i]) << "call " << i;
    ASSERT_TRUE(calls[i].checkpoint.has_value());
    EXPECT_EQ(calls[i].checkpoint->folder, "INBOX");
    EXPECT_EQ(calls[i].checkpoint->days, std::nullopt);
  }
  EXPECT_EQ(calls[0].ids.front(), id(1));
  EXPECT_EQ(calls[1].ids.front(), id(101));
  EXPECT_EQ(calls[2].ids.back(), id(250));
  EXPECT_EQ(calls[3].checkpoint->after, std::optional<std::string>(id(250)));
}

TEST_F(Pop3ProviderScripted, NewMailDuringAWalkDoesNotSendItBackToTheStart) {
  // A message arrives after the first batch: the walk goes on after its position (ids are stable) and
  // delivers the new one in its place; once a walk has reached the end, a changed maildrop starts over.
  auto before = ids(150);
  auto after = ids(151);
  auto later = after;
  later.insert(later.begin(), "a0000");  // sorts before every id the walk has passed
  const auto calls = with_connected<std::vector<Delivered>>(
      {connect_session(before), sync_session(before, 1, 100), sync_session(after, 101, 51),
       sync_session(later, 1, 100)},
      [](pop3::Pop3Provider& p) {
        return [](pop3::Pop3Provider* p) -> asio::awaitable<std::vector<Delivered>> {
          std::vector<Delivered> out;
          std::optional<std::string> checkpoint;
          for (int i = 0; i < 3; ++i) {
            auto d = co_await sync_once(p, checkpoint);
            if (d.checkpoint) checkpoint = pop3::encode_checkpoint(*d.checkpoint);
            out.push_back(std::move(d));
          }
          co_return out;
        }(&p);
      });
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].ids.size(), 51u);
  EXPECT_EQ(calls[1].ids.back(), id(151));
  EXPECT_EQ(calls[2].ids.size(), 100u);
  EXPECT_EQ(calls[2].ids.front(), "a0000");
}

TEST_F(Pop3ProviderScripted, CutoffDropsOldMailButMovesThePosition) {
  // The window is 30 days back from the clock's day; message 2 arrived the second before its cutoff.
  const std::int64_t now = 1'765'800'000;
  const std::int64_t cutoff = (now - 30 * 86'400) / 86'400 * 86'400;
  const auto rfc2822 = [](std::int64_t t) {
    std::time_t tt = t;
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", std::gmtime(&tt));
    return std::string(buf);
  };
  Pop3Script s;
  s.signed_in().inventory({"a", "b", "c"});
  top(s, 1, "at cutoff", rfc2822(cutoff));
  top(s, 2, "just before", rfc2822(cutoff - 1));
  top(s, 3, "recent", rfc2822(now - 3600));
  s.quit();
  const auto d =
      with_connected<Delivered>({connect_session({"a", "b", "c"}), s.steps}, [](pop3::Pop3Provider& p) {
        return [](pop3::Pop3Provider* p) -> asio::awaitable<Delivered> {
          const RemoteRef folder = inbox();
          auto r = co_await p->sync_folder(folder, std::nullopt, SyncWindow::last_days(30));
          Delivered d;
          if (!r) co_return d;
          for (const auto& m : r->messages) d.ids.push_back(m.remote.remote_id);
          d.checkpoint = pop3::decode_checkpoint(r->checkpoint);
          co_return d;
        }(&p);
      });
  EXPECT_EQ(d.ids, (std::vector<std::string>{"a", "c"}));
  ASSERT_TRUE(d.checkpoint.has_value());
  EXPECT_EQ(d.checkpoint->after, std::optional<std::string>("c"));
  EXPECT_EQ(d.checkpoint->days, std::optional<std::uint16_t>(30));
  EXPECT_EQ(d.checkpoint->cutoff, std::optional<DateTime>(DateTime{cutoff, 0}));
}

TEST_F(Pop3ProviderScripted, SyncRefusesWithoutConnecting) {
  quillpost_platform::Runtime rt;
  pop3::Pop3Provider provider(kAccount, {}, limits());
  const std::string conflict = "Conflict: Item changed or conflicts with existing data";
  struct Row {
    RemoteRef folder;
    std::optional<std::string> checkpoint;
    SyncWindow window;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {RemoteRef{kAccount, "Inbox", std::nullopt}, std::nullopt, SyncWindow::all(),
       "NotFound: Item not found"},
      {inbox(LocalId::from_row(4)), std::nullopt, SyncWindow::all(), "NotFound: Item not found"},
      {inbox(), std::string(""), SyncWindow::all(), conflict},
      {inbox(), std::string(4097, ' '), SyncWindow::all(), conflict},
      {inbox(), R"({"folder":"INBOX","signature":"s"})", SyncWindow::last_days(30), conflict},
      {inbox(), std::nullopt, SyncWindow::last_days(0),
       "Protocol: Invalid data or provider response: Mail period must be positive"},
      {inbox(), std::nullopt, SyncWindow::all(), "Auth: Sign in required"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(outcome(rt.block_on(provider.sync_folder(row.folder, row.checkpoint, row.window))),
              row.expected);
}

// RETR is read up to the largest message; its length is compared with LIST after QUIT.
TEST_F(Pop3ProviderScripted, RetrievalChecksTheListedSize) {
  const std::vector<std::string> one = {"a"};
  auto retr = [&](const std::vector<std::string>& lines, std::uint64_t listed) {
    Pop3Script s;
    s.signed_in().inventory(one, listed);
    if (listed > pop3::kMaxPop3MessageSize) return s.steps;
    s.c("RETR 1").s("+OK");
    for (const auto& line : lines) s.s(line);
    s.s(".").quit();
    return s.steps;
  };
  // A server that goes on sending past the size it listed is read until the answer's own time runs out.
  Pop3Script endless;
  endless.signed_in().inventory(one, 10);
  endless.c("RETR 1").s("+OK").s("1234567890").s("more").hang();
  Pop3Script connect;
  connect.signed_in().inventory(one);
  top(connect, 1, "probe");
  connect.quit();
  const std::vector<std::pair<Steps, std::string>> rows = {
      {retr({"12345678"}, 10), "ok 10"},
      {retr({"1234567"}, 10),
       "Protocol: Invalid data or provider response: POP3 message size differs from its inventory"},
      // LIST counted the line ends as bare LF: two bytes fewer than the answer on the wire.
      {retr({"12345", "6789"}, 10),
       "Protocol: Invalid data or provider response: POP3 message size differs from its inventory"},
      {retr({}, pop3::kMaxPop3MessageSize + 1), "TooLarge: Message exceeds the limit of 104857600 bytes"},
      {endless.steps, "Network: Network unavailable: POP3 response timed out"},
      // A last line the server began with a doubled dot: one byte longer on the wire than listed.
      {retr({"..x"}, 4), "ok 4"},
  };
  std::vector<Steps> sessions = {connect.steps};
  std::vector<std::string> expected;
  for (const auto& [steps, outcome] : rows) {
    sessions.push_back(steps);
    expected.push_back(outcome);
  }
  const auto results =
      with_connected<std::vector<std::string>>(sessions, [count = rows.size()](pop3::Pop3Provider& p) {
        return [](pop3::Pop3Provider* p, std::size_t count) -> asio::awaitable<std::vector<std::string>> {
          std::vector<std::string> out;
          for (std::size_t i = 0; i < count; ++i) {
            const RemoteRef a{kAccount, "a", std::nullopt};
            auto r = co_await p->fetch_raw_message(a);
            out.push_back(r ? "ok " + std::to_string((*r)->size()) : describe(r.error()));
          }
          co_return out;
        }(&p, count);
      });
  EXPECT_EQ(results, expected);
}

// Whether the maildrop still holds a message is read from its inventory: no RETR, no TOP.
TEST_F(Pop3ProviderScripted, LocatingAMessageReadsOnlyTheInventory) {
  const std::vector<std::string> drop = {"a", "b"};
  Pop3Script connect;
  connect.signed_in().inventory(drop);
  top(connect, 1, "probe");
  connect.quit();
  const auto listing = Pop3Script().signed_in().inventory(drop).quit().steps;
  const auto results =
      with_connected<std::vector<std::string>>({connect.steps, listing, listing}, [](pop3::Pop3Provider& p) {
        return [](pop3::Pop3Provider* p) -> asio::awaitable<std::vector<std::string>> {
          std::vector<std::string> out;
          const std::vector<std::string> asked = {"b", "gone"};
          for (const auto& id : asked) {
            const RemoteRef message{kAccount, id, std::nullopt};
            auto r = co_await p->locate_message(message);
            out.push_back(r ? "held by " + r->at(0).remote_id : describe(r.error()));
          }
          co_return out;
        }(&p);
      });
  EXPECT_EQ(results, (std::vector<std::string>{"held by INBOX", "NotFound: Item not found"}));
}

TEST_F(Pop3ProviderScripted, MigrationPagesOfTwoHundred) {
  const auto maildrop = ids(450);
  auto listing = [&](const std::vector<std::string>& drop) {
    return Pop3Script().signed_in().inventory(drop).quit().steps;
  };
  const auto pages = with_connected<std::vector<std::string>>(
      {connect_session(maildrop), listing(maildrop), listing(maildrop), listing(maildrop), listing(ids(451))},
      [](pop3::Pop3Provider& p) {
        return [](pop3::Pop3Provider* p) -> asio::awaitable<std::vector<std::string>> {
          std::vector<std::string> out;
          std::optional<std::string> cursor;
          std::optional<std::string> first_cursor;
          for (int i = 0; i < 3; ++i) {
            const RemoteRef folder = inbox();
            auto page = co_await p->migration_inventory_page(folder, cursor);
            if (!page) {
              out.push_back(describe(page.error()));
              co_return out;
            }
            out.push_back(std::to_string(page->items.size()) + (page->next_cursor ? " more" : " last"));
            cursor = page->next_cursor;
            if (!first_cursor) first_cursor = cursor;
          }
          // The maildrop changed since the first cursor was written.
          const RemoteRef folder = inbox();
          auto stale = co_await p->migration_inventory_page(folder, first_cursor);
          out.push_back(outcome(stale));
          co_return out;
        }(&p);
      });
  EXPECT_EQ(pages, (std::vector<std::string>{"200 more", "200 more", "50 last",
                                             "Conflict: Item changed or conflicts with existing data"}));
}

TEST_F(Pop3ProviderScripted, RefusedOperationsNeedNoConnection) {
  quillpost_platform::Runtime rt;
  pop3::Pop3Provider provider(kAccount, {}, limits());
  const RemoteRef own{kAccount, "a", std::nullopt};
  const RemoteRef other{LocalId::from_row(9), "a", std::nullopt};
  std::vector<RemoteRef> many(101, own);
  std::vector<std::pair<std::string, std::string>> rows = {
      {outcome(rt.block_on(provider.delete_messages({own}, false))),
       "Unsupported: Not supported: POP3 source deletion"},
      {outcome(rt.block_on(provider.create_folder(std::nullopt, "x"))),
       "Unsupported: Not supported: POP3 server folders"},
      {outcome(rt.block_on(provider.rename_folder(inbox(), "x"))),
       "Unsupported: Not supported: POP3 server folders"},
      {outcome(rt.block_on(provider.delete_folder(inbox()))),
       "Unsupported: Not supported: POP3 server folders"},
      {outcome(rt.block_on(provider.search({}))), "Unsupported: Not supported: POP3 server search"},
      {outcome(rt.block_on(provider.set_flags({own}, {}))), "ok"},
      {outcome(rt.block_on(provider.set_flags({own, other}, {}))), "NotFound: Item not found"},
      {outcome(rt.block_on(provider.fetch_headers(inbox(), many))),
       "Protocol: Invalid data or provider response: POP3 header request exceeds its page limit"},
      {outcome(rt.block_on(provider.fetch_raw_message(other))), "NotFound: Item not found"},
      {outcome(rt.block_on(provider.migration_inventory_page(RemoteRef{kAccount, "Sent", std::nullopt}, {}))),
       "NotFound: Item not found"},
  };
  for (const auto& [got, expected] : rows) EXPECT_EQ(got, expected);
  auto folders = rt.block_on(provider.list_folders());
  ASSERT_TRUE(folders.has_value());
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ(folders->front().remote, inbox());
  EXPECT_EQ(folders->front().name, "Inbox");
}

}  // namespace
