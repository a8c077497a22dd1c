// Batched imports against a scripted server: what is sent in one command or without waiting, how earlier
// copies are found (bytes as given or with CRLF line ends), and what each message answers when the server
// refuses a group or the connection breaks.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "support/imap_test_support.hpp"
#include "support/session_script.hpp"

namespace {

namespace conn = quillpost_connection;
using quillpost_connection::testing::ScriptedServer;
using quillpost_contracts::identity::fingerprint_of;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::MessageImport;
using quillpost_imap::testing::ref;
using quillpost_imap::testing::SessionScript;

MessageImport item(std::string raw, std::vector<std::string> keywords = {}) {
  MessageImport m;
  m.fingerprint = fingerprint_of(raw);
  m.raw = std::make_shared<const std::string>(std::move(raw));
  m.meta.received_at = quillpost_contracts::DateTime{1'765'000'000, 0};
  m.meta.keywords = std::move(keywords);
  return m;
}

std::string protocol(const std::string& text) { return ProviderError::protocol(text).display_text(); }

struct BatchCase {
  const char* name;
  bool multiappend = false;
  bool literal_plus = false;
  bool moves = false;
  bool esearch = false;
  std::function<boost::asio::awaitable<std::string>(quillpost_imap::ImapProvider*)> call;
  std::string script;
  std::string expected;
};

boost::asio::awaitable<std::string> import_all(quillpost_imap::ImapProvider* p,
                                               std::vector<MessageImport> items) {
  auto r = co_await p->import_messages(ref("Inbox2"), std::move(items));
  if (!r) co_return "failed: " + r.error().display_text();
  std::string out;
  for (const auto& a : *r) {
    if (!out.empty()) out += " | ";
    if (!a) {
      out += a.error().display_text();
    } else {
      out += (a->is_imported() ? "imported " : "present ") + a->remote().remote_id;
    }
  }
  co_return out;
}

constexpr const char* kSelectInbox2 = R"(C: A0002 SELECT "Inbox2"
S: * OK [UIDVALIDITY 9] UIDs valid
S: A0002 OK Select completed
)";
constexpr const char* kDate = R"("06-Dec-2025 05:46:40 +0000")";

std::string import_script(const std::string& rest) {
  return std::string("== session\n") + kSelectInbox2 + rest;
}

// Imports: what goes in one command or without waiting, how earlier copies are found and what each
// message answers.
std::vector<BatchCase> import_cases() {
  const auto d = std::string(kDate);
  return {
      {"multiappend_sends_what_is_missing_in_one_command", true, true, false, true,
       [](quillpost_imap::ImapProvider* p) {
         std::vector<MessageImport> items;
         items.push_back(item("Subject: one"));
         items.push_back(item("Subject: two"));  // already there, as UID 4
         items.push_back(item("Subject: three"));
         items.push_back(item("Subject: one"));  // given twice
         auto wrong = item("Subject: six");
         wrong.fingerprint = fingerprint_of("other");
         items.push_back(std::move(wrong));
         items.push_back(item("Subject: four", {"bad keyword"}));
         return import_all(p, std::move(items));
       },
       import_script(R"(C: A0003 UID SEARCH RETURN (ALL) LARGER 11 SMALLER 13
C: A0004 UID SEARCH RETURN (ALL) LARGER 12 SMALLER 14
C: A0005 UID SEARCH RETURN (ALL) LARGER 13 SMALLER 15
S: * ESEARCH (TAG "A0004") UID
S: * ESEARCH (TAG "A0003") UID ALL 4
S: A0003 OK Search completed
S: * ESEARCH (TAG "A0005") UID
S: A0005 OK Search completed
S: A0004 OK Search completed
C: A0006 UID FETCH 4 (UID BODY.PEEK[])
S: * 3 FETCH (UID 4 BODY[] {12}
S: Subject: two)
S: A0006 OK Fetch completed
C: A0007 APPEND "Inbox2" () )" +
                     d + R"( {12+}
C: Subject: one () )" +
                     d + R"( {14+}
C: Subject: three
S: A0007 OK [APPENDUID 9 5:6] Append completed
)"),
       R"(imported ["Inbox2",9,5] | present ["Inbox2",9,4] | imported ["Inbox2",9,6] | present ["Inbox2",9,5] | )" +
           protocol("Import fingerprint does not match MIME bytes") + " | " +
           protocol("Invalid IMAP keyword")},
      {"without_multiappend_appends_go_out_without_waiting_for_answers", false, false, false, false,
       [](quillpost_imap::ImapProvider* p) {
         std::vector<MessageImport> items;
         items.push_back(item("Subject: one"));
         items.push_back(item("Subject: three"));
         return import_all(p, std::move(items));
       },
       import_script(R"(C: A0003 UID SEARCH LARGER 11 SMALLER 13
S: * SEARCH
S: A0003 OK Search completed
C: A0004 UID SEARCH LARGER 13 SMALLER 15
S: * SEARCH
S: A0004 OK Search completed
C: A0005 APPEND "Inbox2" () )" +
                     d + R"( {12}
S: + go ahead
C: Subject: one
C: A0006 APPEND "Inbox2" () )" +
                     d + R"( {14}
S: + go ahead
C: Subject: three
S: A0005 OK [APPENDUID 9 5] Append completed
S: A0006 OK [APPENDUID 9 6] Append completed
)"),
       R"(imported ["Inbox2",9,5] | imported ["Inbox2",9,6])"},
      {"connection_lost_after_the_first_answer_leaves_the_rest_unknown", false, true, false, false,
       [](quillpost_imap::ImapProvider* p) {
         std::vector<MessageImport> items;
         items.push_back(item("Subject: one"));
         items.push_back(item("Subject: three"));
         return import_all(p, std::move(items));
       },
       import_script(R"(C: A0003 UID SEARCH LARGER 11 SMALLER 13
S: * SEARCH
S: A0003 OK Search completed
C: A0004 UID SEARCH LARGER 13 SMALLER 15
S: * SEARCH
S: A0004 OK Search completed
C: A0005 APPEND "Inbox2" () )" +
                     d + R"( {12+}
C: Subject: one
C: A0006 APPEND "Inbox2" () )" +
                     d + R"( {14+}
C: Subject: three
S: A0005 OK [APPENDUID 9 5] Append completed
)"),
       R"(imported ["Inbox2",9,5] | )" +
           protocol("IMAP APPEND status is unknown; retry will check the fingerprint")},
  };
}

// Imports the server refuses in part, and what the search for earlier copies finds in their stored form.
std::vector<BatchCase> more_import_cases() {
  const auto d = std::string(kDate);
  return {
      {"refused_multiappend_goes_again_message_by_message", true, true, false, false,
       [](quillpost_imap::ImapProvider* p) {
         std::vector<MessageImport> items;
         items.push_back(item("Subject: one"));
         items.push_back(item("Subject: three"));
         return import_all(p, std::move(items));
       },
       import_script(R"(C: A0003 UID SEARCH LARGER 11 SMALLER 13
S: * SEARCH
S: A0003 OK Search completed
C: A0004 UID SEARCH LARGER 13 SMALLER 15
S: * SEARCH
S: A0004 OK Search completed
C: A0005 APPEND "Inbox2" () )" +
                     d + R"( {12+}
C: Subject: one () )" +
                     d + R"( {14+}
C: Subject: three
S: A0005 NO [LIMIT] Message too large
C: A0006 APPEND "Inbox2" () )" +
                     d + R"( {12+}
C: Subject: one
C: A0007 APPEND "Inbox2" () )" +
                     d + R"( {14+}
C: Subject: three
S: A0006 OK [APPENDUID 9 5] Append completed
S: A0007 NO [LIMIT] Message too large
)"),
       R"(imported ["Inbox2",9,5] | )" +
           protocol("IMAP APPEND status is unknown; retry will check the fingerprint")},
      {"bare_line_feeds_are_found_in_their_stored_crlf_form", true, true, false, false,
       [](quillpost_imap::ImapProvider* p) {
         std::vector<MessageImport> items;
         items.push_back(item("a\nb"));
         return import_all(p, std::move(items));
       },
       import_script(R"(C: A0003 UID SEARCH LARGER 2 SMALLER 4
S: * SEARCH
S: A0003 OK Search completed
C: A0004 UID SEARCH LARGER 3 SMALLER 5
S: * SEARCH 7
S: A0004 OK Search completed
C: A0005 UID FETCH 7 (UID BODY.PEEK[])
S: * 2 FETCH (UID 7 BODY[] {4}
S: a
S: b)
S: A0005 OK Fetch completed
)"),
       R"(present ["Inbox2",9,7])"},
      {"a_candidate_answered_without_its_uid_fails_the_search_before_any_append", true, true, false, false,
       [](quillpost_imap::ImapProvider* p) {
         std::vector<MessageImport> items;
         items.push_back(item("abc"));
         return import_all(p, std::move(items));
       },
       import_script(R"(C: A0003 UID SEARCH LARGER 2 SMALLER 4
S: * SEARCH 7
S: A0003 OK Search completed
C: A0004 UID FETCH 7 (UID BODY.PEEK[])
S: * 2 FETCH (BODY[] {3}
S: abc)
S: A0004 OK Fetch completed
)"),
       "failed: " + protocol("IMAP server omitted UID")},
  };
}

const std::vector<BatchCase>& batch_cases() {
  static const std::vector<BatchCase> all = [] {
    auto cases = import_cases();
    for (auto& c : more_import_cases()) cases.push_back(std::move(c));
    return cases;
  }();
  return all;
}

class BatchScripts : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchScripts, SendsTheScriptAndAnswersEachMessage) {
  const BatchCase& c = GetParam();
  const SessionScript script = SessionScript::parse(c.name, c.script);
  quillpost_platform::ManualClock clock;
  quillpost_platform::Runtime rt;
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  ScriptedServer server(script.sessions, seed);
  quillpost_imap::ImapProviderLimits limits;
  limits.imap.transport.clock = &clock;
  {
    quillpost_imap::ImapProvider provider(LocalId::from_row(1), conn::TrustAnchors::built_in(), limits);
    provider.replace_connection_params({"carol", "secret", "127.0.0.1", "127.0.0.1", server.port(),
                                        server.port(), conn::ConnectionType::Plain,
                                        conn::ConnectionType::Plain});
    provider.set_server_appends(c.multiappend, c.literal_plus);
    provider.set_server_moves(c.moves);
    provider.set_server_esearch(c.esearch);
    EXPECT_EQ(rt.block_on(c.call(&provider)), c.expected);
  }
  for (const auto& problem : server.problems()) ADD_FAILURE() << problem;
  for (const auto& problem : server.unplayed()) ADD_FAILURE() << problem;
}

INSTANTIATE_TEST_SUITE_P(Scripted, BatchScripts, ::testing::ValuesIn(batch_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
