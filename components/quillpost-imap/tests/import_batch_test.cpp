// Batched imports and moves without MOVE against a scripted server: what is sent in one command or
// without waiting, how earlier copies are found (bytes as given or with CRLF line ends), what each message
// answers when the server refuses a group or the connection breaks, and that a repeated move copies only
// what the target lacks.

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

boost::asio::awaitable<std::string> move_two(quillpost_imap::ImapProvider* p) {
  std::vector<RemoteRef> messages;
  messages.push_back(ref(R"(["INBOX",4,9])"));
  messages.push_back(ref(R"(["INBOX",4,5])"));
  auto r = co_await p->move_messages(std::move(messages), ref("Trash"));
  if (!r) co_return "failed: " + r.error().display_text();
  std::string out = "moved";
  for (const auto& m : *r) out += " " + m.remote_id;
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

// Source INBOX (UIDVALIDITY 4) holds 9 ("abc") and 5 ("hello"); the target Trash has UIDVALIDITY 11.
std::string move_script(const std::string& trash_search, const std::string& rest) {
  return std::string(R"(== session
C: A0002 SELECT "INBOX"
S: * OK [UIDVALIDITY 4] UIDs valid
S: A0002 OK Select completed
C: A0003 UID FETCH 9,5 (UID RFC822.SIZE)
S: * 2 FETCH (UID 9 RFC822.SIZE 3)
S: * 1 FETCH (UID 5 RFC822.SIZE 5)
S: A0003 OK Fetch completed
C: A0004 SELECT "Trash"
S: * OK [UIDVALIDITY 11] UIDs valid
S: A0004 OK Select completed
C: A0005 UID SEARCH LARGER 2 SMALLER 4
)") + trash_search +
         rest;
}

constexpr const char* kStoreAndExpunge = R"(C: A0013 UID STORE 9,5 +FLAGS.SILENT (\Deleted)
S: A0013 OK Store completed
C: A0014 UID EXPUNGE 9,5
S: A0014 OK Expunge completed
)";

// The target holds UID 100 of the size of source 9 ("abc") with `target_body`: both are read and compared,
// then `copy` runs and, by default, both sources are expunged.
std::string compare_script(const std::string& target_body, const std::string& copy,
                           const std::string& rest = kStoreAndExpunge) {
  return move_script(R"(S: * SEARCH 100
S: A0005 OK Search completed
C: A0006 UID SEARCH LARGER 4 SMALLER 6
S: * SEARCH
S: A0006 OK Search completed
)",
                     R"(C: A0007 SELECT "INBOX"
S: * OK [UIDVALIDITY 4] UIDs valid
S: A0007 OK Select completed
C: A0008 UID FETCH 9 (UID BODY.PEEK[])
S: * 2 FETCH (UID 9 BODY[] {3}
S: abc)
S: A0008 OK Fetch completed
C: A0009 SELECT "Trash"
S: * OK [UIDVALIDITY 11] UIDs valid
S: A0009 OK Select completed
C: A0010 UID FETCH 100 (UID BODY.PEEK[])
S: * 1 FETCH (UID 100 BODY[] {3}
S: )" + target_body + R"()
S: A0010 OK Fetch completed
C: A0011 SELECT "INBOX"
S: * OK [UIDVALIDITY 4] UIDs valid
S: A0011 OK Select completed
)" + copy + rest);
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
  };
}

// Moves: without MOVE only what the target lacks is copied; with it the server moves in one command.
std::vector<BatchCase> move_cases() {
  return {
      {"repeated_move_copies_only_what_the_target_lacks", false, false, false, false, move_two,
       compare_script("abc", R"(C: A0012 UID COPY 5 "Trash"
S: A0012 OK [COPYUID 11 5 101] Copy completed
)"),
       R"(moved ["Trash",11,100] ["Trash",11,101])"},
      {"a_target_message_of_the_same_size_with_other_bytes_is_not_a_copy", false, false, false, false,
       move_two, compare_script("xyz", R"(C: A0012 UID COPY 9,5 "Trash"
S: A0012 OK [COPYUID 11 5,9 101:102] Copy completed
)"),
       R"(moved ["Trash",11,102] ["Trash",11,101])"},
      // A copy's answer may lack COPYUID as well: the sources, still in the folder, are read after it, and
      // the copies are found in the target once the sources are expunged (100 is not a copy of 9).
      {"a_copy_answered_without_copyuid_finds_its_copies_in_the_target", false, false, false, false, move_two,
       compare_script("xyz", R"(C: A0012 UID COPY 9,5 "Trash"
S: A0012 OK Copy completed
)",
                      R"(C: A0013 UID FETCH 9,5 (UID RFC822.SIZE BODY.PEEK[HEADER])
S: * 1 FETCH (UID 5 RFC822.SIZE 5 BODY[HEADER] {10}
S: Subject: b)
S: * 2 FETCH (UID 9 RFC822.SIZE 3 BODY[HEADER] {10}
S: Subject: a)
S: A0013 OK Fetch completed
C: A0014 UID STORE 9,5 +FLAGS.SILENT (\Deleted)
S: A0014 OK Store completed
C: A0015 UID EXPUNGE 9,5
S: A0015 OK Expunge completed
C: A0016 SELECT "Trash"
S: * OK [UIDVALIDITY 11] UIDs valid
S: A0016 OK Select completed
C: A0017 UID SEARCH LARGER 2 SMALLER 4
S: * SEARCH 100 102
S: A0017 OK Search completed
C: A0018 UID SEARCH LARGER 4 SMALLER 6
S: * SEARCH 101
S: A0018 OK Search completed
C: A0019 UID FETCH 100,102,101 (UID RFC822.SIZE BODY.PEEK[HEADER])
S: * 1 FETCH (UID 100 RFC822.SIZE 3 BODY[HEADER] {10}
S: Subject: z)
S: * 2 FETCH (UID 101 RFC822.SIZE 5 BODY[HEADER] {10}
S: Subject: b)
S: * 3 FETCH (UID 102 RFC822.SIZE 3 BODY[HEADER] {10}
S: Subject: a)
S: A0019 OK Fetch completed
)"),
       R"(moved ["Trash",11,102] ["Trash",11,101])"},
      {"with_move_the_server_moves_in_one_command", false, false, true, false, move_two,
       R"(== session
C: A0002 SELECT "INBOX"
S: * OK [UIDVALIDITY 4] UIDs valid
S: A0002 OK Select completed
C: A0003 UID FETCH 9,5 (UID RFC822.SIZE BODY.PEEK[HEADER])
S: * 1 FETCH (UID 5 RFC822.SIZE 80 BODY[HEADER] {10}
S: Subject: b)
S: * 2 FETCH (UID 9 RFC822.SIZE 120 BODY[HEADER] {10}
S: Subject: a)
S: A0003 OK Fetch completed
C: A0004 UID MOVE 9,5 "Trash"
S: * OK [COPYUID 11 5,9 100:101] Moved
S: * 2 EXPUNGE
S: * 1 EXPUNGE
S: A0004 OK Move completed
)",
       R"(moved ["Trash",11,101] ["Trash",11,100])"},
      // COPYUID is optional in a MOVE answer: the moved messages are then the newest of the target with
      // the size and header section they had (99 is an older copy of 9, 100 another message of its size).
      {"a_move_answered_without_copyuid_finds_its_messages_in_the_target", false, false, true, false,
       move_two,
       R"(== session
C: A0002 SELECT "INBOX"
S: * OK [UIDVALIDITY 4] UIDs valid
S: A0002 OK Select completed
C: A0003 UID FETCH 9,5 (UID RFC822.SIZE BODY.PEEK[HEADER])
S: * 1 FETCH (UID 5 RFC822.SIZE 80 BODY[HEADER] {10}
S: Subject: b)
S: * 2 FETCH (UID 9 RFC822.SIZE 120 BODY[HEADER] {10}
S: Subject: a)
S: A0003 OK Fetch completed
C: A0004 UID MOVE 9,5 "Trash"
S: * 2 EXPUNGE
S: * 1 EXPUNGE
S: A0004 OK Move completed
C: A0005 SELECT "Trash"
S: * OK [UIDVALIDITY 11] UIDs valid
S: A0005 OK Select completed
C: A0006 UID SEARCH LARGER 79 SMALLER 81
S: * SEARCH 101
S: A0006 OK Search completed
C: A0007 UID SEARCH LARGER 119 SMALLER 121
S: * SEARCH 99 100 102
S: A0007 OK Search completed
C: A0008 UID FETCH 101,99,100,102 (UID RFC822.SIZE BODY.PEEK[HEADER])
S: * 1 FETCH (UID 99 RFC822.SIZE 120 BODY[HEADER] {10}
S: Subject: a)
S: * 2 FETCH (UID 100 RFC822.SIZE 120 BODY[HEADER] {10}
S: Subject: z)
S: * 3 FETCH (UID 101 RFC822.SIZE 80 BODY[HEADER] {10}
S: Subject: b)
S: * 4 FETCH (UID 102 RFC822.SIZE 120 BODY[HEADER] {10}
S: Subject: a)
S: A0008 OK Fetch completed
)",
       R"(moved ["Trash",11,102] ["Trash",11,101])"},
  };
}

const std::vector<BatchCase>& batch_cases() {
  static const std::vector<BatchCase> all = [] {
    auto out = import_cases();
    auto moves = move_cases();
    out.insert(out.end(), moves.begin(), moves.end());
    return out;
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
