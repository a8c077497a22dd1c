// The account's kept IMAP sessions against a scripted server: which operations share a connection, when a
// kept session is checked, signed out or replaced, and that a session the server dropped never shows as a
// failure when a new one works.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/when_all.hpp"
#include "session_pool.hpp"
#include "support/session_script.hpp"

namespace {

namespace conn = quillpost_connection;
using quillpost_connection::testing::ScriptedServer;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_imap::testing::SessionScript;
using namespace std::chrono_literals;

// Every first session begins with the greeting and LOGIN (A0001), as "== session" writes it.
constexpr const char* kSelectAndFetch8 = R"(C: A0002 SELECT "INBOX"
S: * OK [UIDVALIDITY 3] UIDs valid
S: A0002 OK Select completed
C: A0003 UID FETCH 8 (UID BODY.PEEK[])
S: * 2 FETCH (UID 8 BODY[] {3}
S: abc)
S: A0003 OK Fetch completed
)";

// The capability check of connect on a server with what the pool needs and nothing it must enable.
constexpr const char* kCheckCapabilities = R"(C: A0002 CAPABILITY
S: * CAPABILITY IMAP4rev1 UNSELECT UIDPLUS
S: A0002 OK Capability completed
)";

// connect signs its checked session out.
constexpr const char* kLogout3 = R"(C: A0003 LOGOUT
S: * BYE Logging out
S: A0003 OK Logout completed
)";

struct ReuseCase {
  const char* name;
  // Steps the client takes in order: "fetch" (message 8 of INBOX), "fetch archive" (message 2 of Archive),
  // "list", "both" (two fetches at once),
  // "wait N" (N seconds pass), "reconnect" (new connection parameters), "connect" (the account's check of
  // its settings and credentials, carol/secret).
  std::vector<std::string> steps;
  std::string script;  // "== session" blocks, one per connection the client must open
  std::string expected;
  std::size_t idle_after = 1;  // sessions kept once the steps are done
  bool unselect = true;        // whether the server announced UNSELECT
};

std::string fetch_then(const std::string& rest) {
  return std::string("== session\n") + kSelectAndFetch8 + rest;
}

// The cases of a session kept between operations on the folders.
std::vector<ReuseCase> selection_cases() {
  return {
      {"two_fetches_share_one_sign_in_and_the_selection",
       {"fetch", "fetch"},
       fetch_then(R"(C: A0004 UID FETCH 8 (UID BODY.PEEK[])
S: * 2 FETCH (UID 8 BODY[] {3}
S: def)
S: A0004 OK Fetch completed
)"),
       "abc def"},
      // A kept session's view of its folder is the one its SELECT gave: a message added since may be
      // missing from it, so a fetch that does not find the message selects the folder again and asks once
      // more; a kept session that saw another UIDVALIDITY selects the folder again before it asks.
      {"a_message_the_kept_session_does_not_see_is_asked_for_after_a_select",
       {"fetch", "fetch"},
       fetch_then(R"(C: A0004 UID FETCH 8 (UID BODY.PEEK[])
S: A0004 OK Fetch completed
C: A0005 SELECT "INBOX"
S: * 3 EXISTS
S: * OK [UIDVALIDITY 3] UIDs valid
S: A0005 OK Select completed
C: A0006 UID FETCH 8 (UID BODY.PEEK[])
S: * 2 FETCH (UID 8 BODY[] {3}
S: def)
S: A0006 OK Fetch completed
)"),
       "abc def"},
      {"a_kept_session_of_another_uidvalidity_selects_again_before_it_asks",
       {"fetch archive", "fetch archive"},
       std::string("== session\n") + R"(C: A0002 SELECT "Archive"
S: * OK [UIDVALIDITY 4] UIDs valid
S: A0002 OK Select completed
C: A0003 SELECT "Archive"
S: * OK [UIDVALIDITY 5] UIDs valid
S: A0003 OK Select completed
C: A0004 UID FETCH 2 (UID BODY.PEEK[])
S: * 1 FETCH (UID 2 BODY[] {3}
S: new)
S: A0004 OK Fetch completed
)",
       "Item not found new"},
      // The server ends each session once its script is done; the client, which does not know, keeps it.
      {"a_fetch_in_another_folder_opens_a_session_of_its_own_and_both_are_kept",
       {"fetch", "fetch archive"},
       fetch_then(R"(== session
C: A0002 SELECT "Archive"
S: * OK [UIDVALIDITY 5] UIDs valid
S: A0002 OK Select completed
C: A0003 UID FETCH 2 (UID BODY.PEEK[])
S: * 1 FETCH (UID 2 BODY[] {3}
S: old)
S: A0003 OK Fetch completed
)"),
       "abc old",
       2},
      {"a_refused_select_leaves_no_folder_selected_and_its_session_serves_the_next",
       {"fetch", "fetch archive", "fetch archive"},
       fetch_then(R"(== session
C: A0002 SELECT "Archive"
S: A0002 NO Mailbox is locked
C: A0003 SELECT "Archive"
S: * OK [UIDVALIDITY 5] UIDs valid
S: A0003 OK Select completed
C: A0004 UID FETCH 2 (UID BODY.PEEK[])
S: * 1 FETCH (UID 2 BODY[] {3}
S: old)
S: A0004 OK Fetch completed
)"),
       "abc Network unavailable: IMAP operation failed; check the account connection and retry old",
       2},
      {"an_unselected_session_selects_again",
       {"fetch", "list", "fetch"},
       fetch_then(R"(C: A0004 UNSELECT
S: A0004 OK Unselect completed
C: A0005 LIST "" "*"
S: * LIST (\HasNoChildren) "/" "INBOX"
S: A0005 OK List completed
)") + R"(C: A0006 SELECT "INBOX"
S: * OK [UIDVALIDITY 3] UIDs valid
S: A0006 OK Select completed
C: A0007 UID FETCH 8 (UID BODY.PEEK[])
S: * 2 FETCH (UID 8 BODY[] {3}
S: def)
S: A0007 OK Fetch completed
)",
       "abc 1 folder def"},
      {"selected_session_is_unselected_for_a_listing",
       {"fetch", "list"},
       fetch_then(R"(C: A0004 UNSELECT
S: A0004 OK Unselect completed
C: A0005 LIST "" "*"
S: * LIST (\HasNoChildren) "/" "INBOX"
S: A0005 OK List completed
)"),
       "abc 1 folder"},
      {"selected_session_without_unselect_is_signed_out",
       {"fetch", "list"},
       fetch_then(R"(C: A0004 LOGOUT
S: * BYE Logging out
S: A0004 OK Logout completed
== session
C: A0002 LIST "" "*"
S: * LIST (\HasNoChildren) "/" "INBOX"
S: A0002 OK List completed
)"),
       "abc 1 folder",
       1,
       false},
      {"dropped_between_operations_is_replaced",
       {"fetch", "fetch"},
       fetch_then("== session\n") + kSelectAndFetch8,
       "abc abc"},
      {"a_kept_session_that_breaks_while_it_answers_is_not_asked_again",
       {"fetch", "fetch"},
       fetch_then(R"(C: A0004 UID FETCH 8 (UID BODY.PEEK[])
S: * 2 FETCH (UID 8 BODY[] {3}
)"),
       "abc Network unavailable: IMAP operation failed; check the account connection and retry",
       0},
  };
}

const std::vector<ReuseCase>& cases() {
  static const std::vector<ReuseCase> all = [] {
    std::vector<ReuseCase> out = selection_cases();
    std::vector<ReuseCase> more = {
        {"idle_session_is_checked_with_noop",
         {"fetch", "wait 31", "fetch"},
         fetch_then(R"(C: A0004 NOOP
S: A0004 OK NOOP completed
C: A0005 UID FETCH 8 (UID BODY.PEEK[])
S: * 2 FETCH (UID 8 BODY[] {3}
S: xyz)
S: A0005 OK Fetch completed
)"),
         "abc xyz"},
        {"failed_noop_check_opens_a_new_session",
         {"fetch", "wait 31", "fetch"},
         fetch_then(R"(C: A0004 NOOP
S: * BYE Disconnected for inactivity
)") + "== session\n" +
             kSelectAndFetch8,
         "abc abc"},
        {"unused_session_is_signed_out",
         {"fetch", "wait 301", "fetch"},
         fetch_then(R"(C: A0004 LOGOUT
S: * BYE Logging out
S: A0004 OK Logout completed
)") + "== session\n" +
             kSelectAndFetch8,
         "abc abc"},
        {"new_parameters_sign_out_kept_sessions",
         {"fetch", "reconnect", "fetch"},
         fetch_then(R"(C: A0004 LOGOUT
S: * BYE Logging out
S: A0004 OK Logout completed
)") + "== session\n" +
             kSelectAndFetch8,
         "abc abc"},
        {"operations_at_once_never_share_a_session",
         {"both"},
         fetch_then("== session\n") + kSelectAndFetch8,
         "abc+abc",
         2},
        {"checked_session_is_signed_out_and_operations_sign_in_again",
         {"connect", "fetch", "fetch"},
         std::string("== session\n") + kCheckCapabilities + kLogout3 + "== session\n" + kSelectAndFetch8 +
             R"(C: A0004 UID FETCH 8 (UID BODY.PEEK[])
S: * 2 FETCH (UID 8 BODY[] {3}
S: def)
S: A0004 OK Fetch completed
)",
         "connected abc def"},
        {"checked_session_with_condstore_is_signed_out_and_the_next_one_enables_it",
         {"connect", "list"},
         std::string("== session\n") + R"(C: A0002 CAPABILITY
S: * CAPABILITY IMAP4rev1 UNSELECT UIDPLUS CONDSTORE QRESYNC
S: A0002 OK Capability completed
)" + kLogout3 +
             R"(== session
C: A0002 ENABLE CONDSTORE
S: * ENABLED CONDSTORE
S: A0002 OK Enabled
C: A0003 LIST "" "*"
S: * LIST (\HasNoChildren) "/" "INBOX"
S: A0003 OK List completed
C: A0004 STATUS "INBOX" (UIDVALIDITY HIGHESTMODSEQ)
S: * STATUS "INBOX" (UIDVALIDITY 3 HIGHESTMODSEQ 9)
S: A0004 OK Status completed
)",
         "connected 1 folder"},
    };
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }();
  return all;
}

RemoteRef message8() { return RemoteRef{LocalId::from_row(1), R"(["INBOX",3,8])", std::nullopt}; }

boost::asio::awaitable<std::string> fetch_text(quillpost_imap::ImapProvider* provider,
                                               RemoteRef message = message8()) {
  auto r = co_await provider->fetch_raw_message(std::move(message));
  co_return r ? **r : r.error().display_text();
}

boost::asio::awaitable<std::string> run_steps(quillpost_imap::ImapProvider* provider,
                                              quillpost_platform::ManualClock* clock, std::uint16_t port,
                                              std::vector<std::string> steps) {
  std::string out;
  const auto add = [&out](const std::string& s) { out += (out.empty() ? "" : " ") + s; };
  for (const auto& step : steps) {
    if (step == "fetch") {
      add(co_await fetch_text(provider));
    } else if (step == "fetch archive") {
      const RemoteRef archived{LocalId::from_row(1), R"(["Archive",5,2])", std::nullopt};
      add(co_await fetch_text(provider, archived));
    } else if (step == "list") {
      auto r = co_await provider->list_folders();
      add(r ? std::to_string(r->size()) + " folder" : r.error().display_text());
    } else if (step == "both") {
      auto [a, b] = co_await quillpost_platform::when_all(fetch_text(provider), fetch_text(provider));
      add(a + "+" + b);
    } else if (step.rfind("wait ", 0) == 0) {
      clock->advance(std::chrono::seconds(std::stoi(step.substr(5))));
    } else if (step == "connect") {
      quillpost_contracts::support::AccountSettings settings;
      settings.kind = quillpost_contracts::model::AccountKind::Imap;
      settings.email = "carol";
      settings.endpoints = {{"imap_url", "imap://127.0.0.1:" + std::to_string(port)},
                            {"smtp_url", "smtp://127.0.0.1:25"},
                            {"allow_unencrypted", "true"}};
      auto r = co_await provider->connect(
          quillpost_contracts::support::Credentials::password("carol", "secret"), settings);
      add(r ? "connected" : r.error().display_text());
    } else if (step == "reconnect") {
      provider->replace_connection_params({"carol", "secret", "127.0.0.1", "127.0.0.1", port, port,
                                           conn::ConnectionType::Plain, conn::ConnectionType::Plain});
    }
  }
  co_return out;
}

class SessionReuse : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(SessionReuse, OpensOnlyTheSessionsTheScriptHolds) {
  const ReuseCase& c = GetParam();
  const SessionScript script = SessionScript::parse(c.name, c.script);
  quillpost_platform::ManualClock clock;
  quillpost_platform::Runtime rt;
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Two operations started at once each open a session: the server answers neither before both are open
  // (on a busy machine the second could otherwise start after the first had finished and kept its session).
  const bool at_once = std::find(c.steps.begin(), c.steps.end(), "both") != c.steps.end();
  ScriptedServer server(script.sessions, seed, at_once ? 2 : 1);
  quillpost_imap::ImapProviderLimits limits;
  limits.imap.transport.clock = &clock;
  {
    quillpost_imap::ImapProvider provider(LocalId::from_row(1), conn::TrustAnchors::built_in(), limits);
    provider.replace_connection_params({"carol", "secret", "127.0.0.1", "127.0.0.1", server.port(),
                                        server.port(), conn::ConnectionType::Plain,
                                        conn::ConnectionType::Plain});
    provider.set_server_unselect(c.unselect);
    EXPECT_EQ(rt.block_on(run_steps(&provider, &clock, server.port(), c.steps)), c.expected);
    EXPECT_EQ(provider.session_pool()->idle_count(), c.idle_after);
  }
  // Sign-outs of the dropped provider go to a server whose script has ended; they are not checked.
  for (const auto& problem : server.problems()) ADD_FAILURE() << problem;
  for (const auto& problem : server.unplayed()) ADD_FAILURE() << problem;
}

INSTANTIATE_TEST_SUITE_P(Scripted, SessionReuse, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// With reuse off, every operation signs in and drops its connection without LOGOUT, as before reuse.
TEST(SessionReuseOff, EveryOperationSignsIn) {
  const SessionScript script =
      SessionScript::parse("off", fetch_then("") + "== session\n" + kSelectAndFetch8);
  quillpost_platform::ManualClock clock;
  quillpost_platform::Runtime rt;
  ScriptedServer server(script.sessions, std::random_device{}());
  quillpost_imap::ImapProviderLimits limits;
  limits.imap.transport.clock = &clock;
  limits.reuse.idle_kept = 0;
  quillpost_imap::ImapProvider provider(LocalId::from_row(1), conn::TrustAnchors::built_in(), limits);
  provider.replace_connection_params({"carol", "secret", "127.0.0.1", "127.0.0.1", server.port(),
                                      server.port(), conn::ConnectionType::Plain,
                                      conn::ConnectionType::Plain});
  EXPECT_EQ(provider.session_pool(), nullptr);
  EXPECT_EQ(rt.block_on(run_steps(&provider, &clock, server.port(), {"fetch", "fetch"})), "abc abc");
  for (const auto& problem : server.problems()) ADD_FAILURE() << problem;
  EXPECT_EQ(server.sessions_played(), 2u);
}

}  // namespace

namespace {

// Several bodies in one request: each message gets what fetching it alone would answer, in input order
// (a UID the server does not answer is gone; another folder's message comes from its own SELECT; a
// reference of an older UIDVALIDITY is gone without being asked for).
TEST(BatchedBodies, EachMessageGetsItsOwnAnswer) {
  const SessionScript script = SessionScript::parse("batch", R"(== session
C: A0002 SELECT "Archive"
S: * OK [UIDVALIDITY 5] UIDs valid
S: A0002 OK Select completed
C: A0003 UID FETCH 4 (UID BODY.PEEK[])
S: * 1 FETCH (UID 4 BODY[] {4}
S: arch)
S: A0003 OK Fetch completed
C: A0004 SELECT "INBOX"
S: * OK [UIDVALIDITY 3] UIDs valid
S: A0004 OK Select completed
C: A0005 UID FETCH 8,9,12 (UID BODY.PEEK[])
S: * 5 FETCH (UID 12 FLAGS (\Seen))
S: * 2 FETCH (UID 9 BODY[] {3}
S: nin)
S: * 1 FETCH (UID 8 BODY[] {3}
S: eig)
S: A0005 OK Fetch completed
)");
  quillpost_platform::ManualClock clock;
  quillpost_platform::Runtime rt;
  ScriptedServer server(script.sessions, std::random_device{}());
  quillpost_imap::ImapProviderLimits limits;
  limits.imap.transport.clock = &clock;
  quillpost_imap::ImapProvider provider(LocalId::from_row(1), conn::TrustAnchors::built_in(), limits);
  provider.replace_connection_params({"carol", "secret", "127.0.0.1", "127.0.0.1", server.port(),
                                      server.port(), conn::ConnectionType::Plain,
                                      conn::ConnectionType::Plain});
  const auto ref = [](const char* id) { return RemoteRef{LocalId::from_row(1), id, std::nullopt}; };
  auto answers = rt.block_on(provider.fetch_raw_messages(
      {ref(R"(["INBOX",3,9])"), ref(R"(["INBOX",3,12])"), ref(R"(["Archive",5,4])"), ref(R"(["INBOX",2,8])"),
       ref(R"(["INBOX",3,8])"), ref("\x01"), ref(R"(["INBOX",3,9])")}));
  ASSERT_TRUE(answers.has_value());
  std::vector<std::string> got;
  for (const auto& a : *answers) got.push_back(a ? **a : a.error().display_text());
  const std::vector<std::string> expected = {
      "nin",
      quillpost_contracts::provider::ProviderError::protocol("IMAP server omitted MIME body").display_text(),
      "arch",
      quillpost_contracts::provider::ProviderError::not_found().display_text(),
      "eig",
      quillpost_contracts::provider::ProviderError::protocol("Invalid IMAP reference").display_text(),
      "nin"};
  EXPECT_EQ(got, expected);
  // A message asked for twice is fetched once, and both answers hold the one buffer the response filled.
  ASSERT_TRUE((*answers)[0] && (*answers)[6]);
  EXPECT_EQ((*answers)[0]->get(), (*answers)[6]->get());
  for (const auto& problem : server.problems()) ADD_FAILURE() << problem;
}

}  // namespace

namespace {

// A server that ends the session over a message it cannot read (as Dovecot does, with BYE in place of
// the answer): the folder is opened again on a new session and the batch asked for in halves, until
// the one message that ends the session is known; it stays out of the inventory and its checkpoint,
// the others arrive.
TEST(EndedSessions, TheMessageThatEndsTheSessionIsLeftOutOfTheInventory) {
  const SessionScript script = SessionScript::parse("ended", R"(== session
C: A0002 SELECT "INBOX"
S: * OK [UIDVALIDITY 3] UIDs valid
S: A0002 OK Select completed
C: A0003 UID SEARCH ALL
S: * SEARCH 1 2 3
S: A0003 OK Search completed
C: A0004 UID FETCH 1,2,3 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])
S: * 1 FETCH (UID 1 FLAGS () INTERNALDATE "14-Dec-2026 10:00:00 +0000" RFC822.SIZE 100 BODY[HEADER] {14}
S: Subject: one
S: )
S: * 2 FETCH (UID 2 FLAGS () INTERNALDATE "14-Dec-2026 10:00:00 +0000" RFC822.SIZE 100)
S: * BYE FETCH failed: Internal error occurred. Refer to server log for more information.
== session
C: A0002 SELECT "INBOX"
S: * OK [UIDVALIDITY 3] UIDs valid
S: A0002 OK Select completed
C: A0003 UID FETCH 1 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])
S: * 1 FETCH (UID 1 FLAGS () INTERNALDATE "14-Dec-2026 10:00:00 +0000" RFC822.SIZE 100 BODY[HEADER] {14}
S: Subject: one
S: )
S: A0003 OK Fetch completed
C: A0004 UID FETCH 2,3 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])
S: * BYE FETCH failed: Internal error occurred. Refer to server log for more information.
== session
C: A0002 SELECT "INBOX"
S: * OK [UIDVALIDITY 3] UIDs valid
S: A0002 OK Select completed
C: A0003 UID FETCH 2 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])
S: * BYE FETCH failed: Internal error occurred. Refer to server log for more information.
== session
C: A0002 SELECT "INBOX"
S: * OK [UIDVALIDITY 3] UIDs valid
S: A0002 OK Select completed
C: A0003 UID FETCH 3 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])
S: * 3 FETCH (UID 3 FLAGS (\Seen) INTERNALDATE "14-Dec-2026 10:00:00 +0000" RFC822.SIZE 100 BODY[HEADER] {16}
S: Subject: three
S: )
S: A0003 OK Fetch completed
)");
  quillpost_platform::ManualClock clock;
  quillpost_platform::Runtime rt;
  ScriptedServer server(script.sessions, std::random_device{}());
  quillpost_imap::ImapProviderLimits limits;
  limits.imap.transport.clock = &clock;
  quillpost_imap::ImapProvider provider(LocalId::from_row(1), conn::TrustAnchors::built_in(), limits);
  provider.replace_connection_params({"carol", "secret", "127.0.0.1", "127.0.0.1", server.port(),
                                      server.port(), conn::ConnectionType::Plain,
                                      conn::ConnectionType::Plain});
  auto changes =
      rt.block_on(provider.sync_folder(RemoteRef{LocalId::from_row(1), "INBOX", std::nullopt}, std::nullopt,
                                       quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(changes.has_value()) << changes.error().display_text();
  std::vector<std::string> got;
  for (const auto& m : changes->messages) got.push_back(m.remote.remote_id + " " + m.subject);
  EXPECT_EQ(got, (std::vector<std::string>{R"(["INBOX",3,1] one)", R"(["INBOX",3,3] three)"}));
  EXPECT_EQ(changes->unreadable, 1u);
  EXPECT_EQ(
      changes->checkpoint,
      R"({"validity":3,"uid_ranges":[[1,1],[3,3]],"days":null,"folder":null,"anchor":null,"cutoff":null})");
  for (const auto& problem : server.problems()) ADD_FAILURE() << problem;
  EXPECT_EQ(server.sessions_played(), 4u);
}

// The body of a message that ends the session is that message's trouble, not the connection's: fetched
// with others, it alone fails and the others are read on new sessions. A kept session that ends at a fetch
// may only have been dropped while it was idle (a server that restarts says BYE first): the fetch is asked
// once more on a new session.
TEST(EndedSessions, ABodyThatEndsTheSessionFailsAloneAsUnreadable) {
  const SessionScript script = SessionScript::parse("ended bodies", R"(== session
C: A0002 SELECT "INBOX"
S: * OK [UIDVALIDITY 3] UIDs valid
S: A0002 OK Select completed
C: A0003 UID FETCH 1,2 (UID BODY.PEEK[])
S: * BYE FETCH failed: Internal error occurred. Refer to server log for more information.
== session
C: A0002 SELECT "INBOX"
S: * OK [UIDVALIDITY 3] UIDs valid
S: A0002 OK Select completed
C: A0003 UID FETCH 1 (UID BODY.PEEK[])
S: * 1 FETCH (UID 1 BODY[] {3}
S: one)
S: A0003 OK Fetch completed
C: A0004 UID FETCH 2 (UID BODY.PEEK[])
S: * BYE FETCH failed: Internal error occurred. Refer to server log for more information.
== session
C: A0002 SELECT "INBOX"
S: * OK [UIDVALIDITY 3] UIDs valid
S: A0002 OK Select completed
C: A0003 UID FETCH 2 (UID BODY.PEEK[])
S: * BYE FETCH failed: Internal error occurred. Refer to server log for more information.
)");
  quillpost_platform::ManualClock clock;
  quillpost_platform::Runtime rt;
  ScriptedServer server(script.sessions, std::random_device{}());
  quillpost_imap::ImapProviderLimits limits;
  limits.imap.transport.clock = &clock;
  quillpost_imap::ImapProvider provider(LocalId::from_row(1), conn::TrustAnchors::built_in(), limits);
  provider.replace_connection_params({"carol", "secret", "127.0.0.1", "127.0.0.1", server.port(),
                                      server.port(), conn::ConnectionType::Plain,
                                      conn::ConnectionType::Plain});
  const auto ref = [](const char* id) { return RemoteRef{LocalId::from_row(1), id, std::nullopt}; };
  auto answers = rt.block_on(provider.fetch_raw_messages({ref(R"(["INBOX",3,1])"), ref(R"(["INBOX",3,2])")}));
  ASSERT_TRUE(answers.has_value()) << answers.error().display_text();
  ASSERT_EQ(answers->size(), 2u);
  ASSERT_TRUE((*answers)[0].has_value()) << (*answers)[0].error().display_text();
  EXPECT_EQ(*(*answers)[0].value(), "one");
  ASSERT_FALSE((*answers)[1].has_value());
  EXPECT_EQ((*answers)[1].error().display_text(),
            quillpost_contracts::provider::ProviderError::protocol("IMAP server could not read the message")
                .display_text());
  for (const auto& problem : server.problems()) ADD_FAILURE() << problem;
}

}  // namespace
