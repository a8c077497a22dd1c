// Server search, message lookup, message import and the folders of shared accounts, against the stateful
// fake server.

#include <gtest/gtest.h>

#include "provider_fixture.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"

namespace {

using namespace quillpost_jmap_test;
using quillpost_contracts::support::ImportOutcome;
using quillpost_contracts::support::MessageImport;
using quillpost_contracts::support::SearchQuery;

// The prefix is fixed to account u2, the one share_team_account() adds, so callers pass the bare
// mailbox or email id: shared_ref("t-inbox") gives "j1:2:u2:t-inbox".
RemoteRef shared_ref(const std::string& id) { return RemoteRef{kAccount, "j1:2:u2:" + id, std::nullopt}; }

// The subject appears twice, in its own header and in the Message-ID, so two subjects of equal
// length give messages of equal size with different bytes. "moved" and "moveD" rely on this. A
// one-letter subject makes 100 bytes, which keeps it below the 200-byte upload limit one test
// sets.
std::string message_bytes(const std::string& subject) {
  return "From: ann@example.org\r\nTo: jo@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" +
         subject + "@example.org>\r\n\r\nHello there.\r\n";
}

MessageImport import_of(std::string raw) {
  MessageImport item;
  // The fingerprint has to be taken before the next statement moves raw away; swapping the two
  // would hash a moved-from string.
  item.fingerprint = quillpost_contracts::identity::fingerprint_of(raw);
  item.raw = std::make_shared<const std::string>(std::move(raw));
  // A fixed date, so that tests can compare the receivedAt sent and stored with the literal text.
  // The result is dereferenced unchecked, which needs the literal to stay parseable.
  item.meta.received_at = *quillpost_contracts::json::parse_date_time("2026-11-02T08:30:00Z");
  return item;
}

// Adds a shared account and call-log helpers to the provider fixture. The tests arrange accounts
// and mailboxes on jmap_ first, then call connect(), then go through mail().
class JmapSearchImportTest : public JmapProviderTest {
 protected:
  // A second account of the session, shared with the user, with an Inbox of its own.
  void share_team_account() {
    // The last flag is the read-only one: false here, so the rights of the mailbox below count.
    // The account u3 in the folder listing test passes true and grants nothing.
    jmap_.add_mail_account({"u2", "Team", false, false});
    FakeJmap::Mailbox inbox{"t-inbox", "Inbox", std::nullopt, "inbox", "u2"};
    // Exactly three rights are granted. The folder listing test expects the matching abilities to
    // be on and all the other ones it checks to be off, so adding a right here changes what it
    // must expect.
    inbox.rights = Json{{"mayReadItems", true}, {"mayAddItems", true}, {"maySetSeen", true}};
    jmap_.add_mailbox(inbox);
  }

  // Returns the argument objects of the logged requests in the order they were sent. Only the
  // first method call of a request is looked at: [0][0] is its name and [0][1] its arguments, so a
  // method sent as a later call of a batch does not show up.
  std::vector<Json> calls_of(const std::string& method) const {
    std::vector<Json> out;
    for (const auto& call : jmap_.calls())
      if (call["methodCalls"][0][0] == method) out.push_back(call["methodCalls"][0][1]);
    return out;
  }

  // Takes the item by value, so a test can pass the same MessageImport again to repeat an import.
  std::expected<ImportOutcome, ProviderError> import(const RemoteRef& folder, MessageImport item) {
    return run(mail().import_message(folder, std::move(item)));
  }
};

TEST_F(JmapSearchImportTest, CapabilitiesOfferServerSearchAndImport) {
  connect();
  auto capabilities = run(provider_->capabilities());
  EXPECT_TRUE(capabilities.server_search);
  EXPECT_TRUE(capabilities.mail_import);
}

// What each account's Email/query carries, for the folders a search names.
TEST_F(JmapSearchImportTest, SearchSendsOneQueryPerAccountWithTheFolderConditions) {
  share_team_account();
  const Json text = Json{{"text", "report"}};
  // These three build the expected filter from the inside out: a mailbox condition, an OR over the
  // mailboxes of one account, and an AND that joins the text with that OR. Without folders the AND
  // holds the text alone.
  auto in = [](const std::string& id) { return Json{{"inMailbox", id}}; };
  auto any = [](Json conditions) { return Json{{"operator", "OR"}, {"conditions", std::move(conditions)}}; };
  auto all = [](Json conditions) { return Json{{"operator", "AND"}, {"conditions", std::move(conditions)}}; };
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::uint32_t limit;
    std::vector<std::pair<std::string, Json>> queries;  // account, filter
    // The limit expected in the request, which differs from the one asked for once that exceeds
    // the cap: 1000 goes out as 500.
    std::uint32_t sent_limit;
  };
  const std::vector<Case> cases = {
      {"no folders: every account of the session, text alone",
       {},
       20,
       {{"u1", all(Json::array({text}))}, {"u2", all(Json::array({text}))}},
       20},
      {"one folder is still an OR",
       {"j1:2:u1:inbox"},
       20,
       {{"u1", all(Json::array({text, any(Json::array({in("inbox")}))}))}},
       20},
      {"two folders of one account",
       {"j1:2:u1:sent", "j1:2:u1:inbox"},
       20,
       {{"u1", all(Json::array({text, any(Json::array({in("sent"), in("inbox")}))}))}},
       20},
      {"folders of two accounts, in ascending order of the account ids",
       {"j1:2:u2:t-inbox", "j1:2:u1:inbox"},
       20,
       {{"u1", all(Json::array({text, any(Json::array({in("inbox")}))}))},
        {"u2", all(Json::array({text, any(Json::array({in("t-inbox")}))}))}},
       20},
      {"a limit over 500 asks for 500", {"j1:2:u1:inbox"}, 1000, {{"u1", Json()}}, 500},
  };
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One connection serves all the cases, so the log is emptied for each; otherwise the count of
    // queries below would include those of earlier cases.
    jmap_.clear_calls();
    SearchQuery query;
    query.text = "report";
    query.folders = c.folders;
    // The offset goes unchanged into the position of every account's query, also when the search
    // covers two accounts.
    query.offset = 3;
    query.limit = c.limit;
    auto found = run(mail().search(query));
    ASSERT_TRUE(found.has_value()) << found.error().display_text();
    auto queries = calls_of("Email/query");
    // This has to be an ASSERT: the loop indexes c.queries by the position of the sent query and
    // would run past its end if more queries went out than expected.
    ASSERT_EQ(queries.size(), c.queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
      EXPECT_EQ(queries[i]["accountId"], c.queries[i].first);
      // A null filter in the table means the case does not look at the filter, as in the limit
      // case.
      if (!c.queries[i].second.is_null()) {
        EXPECT_EQ(queries[i]["filter"], c.queries[i].second);
      }
      EXPECT_EQ(queries[i]["sort"], Json::parse(R"([{"property":"receivedAt","isAscending":false}])"));
      EXPECT_EQ(queries[i]["position"], 3);
      EXPECT_EQ(queries[i]["limit"], c.sent_limit);
    }
  }
}

// Newest first holds within an account, and the accounts follow one another. The team report of
// December is the newest match, yet it comes after both matches of u1.
TEST_F(JmapSearchImportTest, SearchFindsMatchesNewestFirstAcrossAccounts) {
  share_team_account();
  const std::string old_report = jmap_.add_email("inbox", "Quarterly report", {}, "2026-10-01T10:00:00Z");
  const std::string new_report = jmap_.add_email("sent", "Report draft", {}, "2026-11-01T10:00:00Z");
  jmap_.add_email("inbox", "Lunch", {}, "2026-11-02T10:00:00Z");
  const std::string team_report = jmap_.add_email("t-inbox", "Team report", {}, "2026-12-01T10:00:00Z");
  connect();

  SearchQuery query;
  // Upper case on purpose: it has to match both "Quarterly report" and "Report draft".
  query.text = "REPORT";
  query.limit = 10;
  auto everywhere = run(mail().search(query));
  ASSERT_TRUE(everywhere.has_value()) << everywhere.error().display_text();
  EXPECT_EQ(*everywhere, (std::vector<RemoteRef>{ref(new_report), ref(old_report), shared_ref(team_report)}));

  // The limit covers the whole answer, not each account. The two matches of u1 fill it, so the
  // team report drops out although it is newer.
  query.limit = 2;
  auto cut = run(mail().search(query));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, (std::vector<RemoteRef>{ref(new_report), ref(old_report)}));

  query.limit = 10;
  // Naming one folder leaves out the draft in "sent" and the whole team account; "Lunch" is in the
  // inbox but does not match the text.
  query.folders = {"j1:2:u1:inbox"};
  auto inbox = run(mail().search(query));
  ASSERT_TRUE(inbox.has_value());
  EXPECT_EQ(*inbox, std::vector<RemoteRef>{ref(old_report)});
}

TEST_F(JmapSearchImportTest, SearchRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::uint32_t limit;
    std::optional<ProviderError> error;  // none: an empty answer
    // Compared with whether the fake logged any method call since the log was cleared. It is false
    // in every case here: each one is settled from the query and the session alone.
    bool asks_server;
  };
  const std::vector<Case> cases = {
      {"limit 0 answers nothing without a request", {"j1:2:u1:inbox"}, 0, std::nullopt, false},
      {"a malformed remote id",
       {"j1:9:abc:def"},
       10,
       ProviderError::protocol("Invalid JMAP remote ID"),
       false},
      {"an account the session does not hold",
       {"j1:2:u9:inbox"},
       10,
       ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied),
       false},
  };
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // connect() and earlier cases may have left calls in the log, and the check at the end of the
    // loop needs it to hold this search only.
    jmap_.clear_calls();
    SearchQuery query;
    query.text = "x";
    query.folders = c.folders;
    query.limit = c.limit;
    auto found = run(mail().search(query));
    if (c.error) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error(), *c.error);
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_TRUE(found->empty());
    }
    EXPECT_EQ(!jmap_.methods().empty(), c.asks_server);
  }

  // A failing query ends the search; results of accounts already asked are not answered.
  jmap_.fail_next("Email/query", "serverFail");
  // No folders are named, so the search does go to the server and meets the failure set up above,
  // unlike the cases in the table.
  SearchQuery query;
  query.text = "x";
  query.limit = 10;
  auto failed = run(mail().search(query));
  ASSERT_FALSE(failed.has_value());
  // A serverFail from the method surfaces as a Network error, not as a protocol error.
  EXPECT_EQ(failed.error().kind(), ProviderErrorKind::Network);
}

TEST_F(JmapSearchImportTest, FindMessagesKeepsTheCandidateFoldersThatHoldTheMessage) {
  share_team_account();
  // One keyword of each sort: "$seen" must come back as the seen flag and "work" as the only entry
  // of keywords.
  const std::string id = jmap_.add_email("inbox", "Where am I", {"$seen", "work"});
  connect();
  // A copy inside one account files the same Email in a second mailbox, so afterwards the one id
  // is found in both "inbox" and "sent".
  auto copied = run(mail().copy_messages({ref(id)}, ref("sent")));
  ASSERT_TRUE(copied.has_value()) << copied.error().display_text();

  // Its remote id cannot be decoded. Such a candidate is skipped, and the lookup still succeeds
  // with the others.
  const RemoteRef undecodable{kAccount, "j1:x:u1:inbox", std::nullopt};
  auto found = run(mail().find_messages(
      ref(id), {ref("trash"), ref("sent"), shared_ref("t-inbox"), undecodable, ref("inbox")}));
  ASSERT_TRUE(found.has_value()) << found.error().display_text();
  // The answer keeps the order of the candidates, so "sent" precedes "inbox". The trash does not
  // hold the message, and the team inbox belongs to another JMAP account.
  EXPECT_EQ(found->folders, (std::vector<RemoteRef>{ref("sent"), ref("inbox")}));
  // The fake files the bytes of an added email under the blob id "b" followed by the email id.
  EXPECT_EQ(found->bytes(), jmap_.blob("b" + id));
  EXPECT_TRUE(found->flags.seen);
  EXPECT_EQ(found->keywords, std::vector<std::string>{"work"});

  // A message that does not exist is a not_found error, not a success with an empty folder list.
  auto gone = run(mail().find_messages(ref("m404"), {ref("inbox")}));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), ProviderError::not_found());

  // A candidate of another local account is refused before anything is asked.
  jmap_.clear_calls();
  // The remote id is well formed and names a real folder, so only the local account id can cause
  // the refusal. One such candidate fails the whole call, while an undecodable one is merely
  // skipped.
  const RemoteRef foreign{LocalId::from_row(8), "j1:2:u1:inbox", std::nullopt};
  auto refused = run(mail().find_messages(ref(id), {ref("inbox"), foreign}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied));
  EXPECT_TRUE(jmap_.methods().empty());
}

// A server that takes no state condition on Email/import (it answers invalidArguments naming "ifInState")
// still gets the copy and the draft, each imported once more without the condition.
TEST_F(JmapSearchImportTest, AServerRefusingTheImportConditionStillStoresCopiesAndDrafts) {
  connect();
  jmap_.refuse_import_state_condition();
  jmap_.clear_calls();
  auto copied = import(ref("inbox"), import_of(message_bytes("copied")));
  ASSERT_TRUE(copied.has_value()) << copied.error().display_text();
  ASSERT_TRUE(copied->is_imported());
  auto first = run(mail().save_draft(ref("drafts"), message_bytes("draft v1"), std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  // Passing the earlier draft makes this save a replacement: the new version is stored and the old
  // Email is gone afterwards, as the lookups below confirm.
  auto second = run(mail().save_draft(ref("drafts"), message_bytes("draft v2"), *first));
  ASSERT_TRUE(second.has_value()) << second.error().display_text();

  auto imports = calls_of("Email/import");
  // Three operations with two imports each. Even positions are the conditional first tries and odd
  // ones the repeats without ifInState, so 0 and 1 belong to the copy, 2 and 3 to draft v1, 4 and
  // 5 to draft v2.
  ASSERT_EQ(imports.size(), 6u);
  for (std::size_t i = 0; i < imports.size(); ++i)
    EXPECT_EQ(imports[i].contains("ifInState"), i % 2 == 0) << i;
  // Cuts off the fixed prefix to get the server's own id. It suits references of account u1 only.
  auto id_of = [](const RemoteRef& r) { return r.remote_id.substr(std::string("j1:2:u1:").size()); };
  ASSERT_TRUE(jmap_.email(id_of(copied->remote())).has_value());
  EXPECT_FALSE(jmap_.email(id_of(*first)).has_value());
  auto draft = jmap_.email(id_of(*second));
  ASSERT_TRUE(draft.has_value());
  EXPECT_EQ(draft->subject, "draft v2");
  EXPECT_EQ(draft->keywords, (std::set<std::string>{"$draft"}));
}

TEST_F(JmapSearchImportTest, AnImportIsProvedStoredOnceAndFoundWhenRepeated) {
  connect();
  MessageImport item = import_of(message_bytes("moved"));
  item.meta.flags.seen = true;
  // "Work" has to arrive in lower case. "$Flagged" has to disappear, because the flagged flag is
  // not set and the flags decide about system keywords.
  item.meta.keywords = {"Work", "$Flagged"};
  jmap_.clear_calls();
  auto first = import(ref("inbox"), item);
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  ASSERT_TRUE(first->is_imported());
  // The order matters: read the state, look for an earlier copy, import, then read the new Email
  // back to prove what was stored. The upload falls between the query and the import and is
  // counted apart, as it is no method call.
  EXPECT_EQ(jmap_.methods(),
            (std::vector<std::string>{"Email/get", "Email/query", "Email/import", "Email/get"}));
  EXPECT_EQ(jmap_.uploads(), 1u);

  auto query = calls_of("Email/query")[0];
  const std::size_t size = item.bytes().size();
  // In JMAP minSize is inclusive and maxSize exclusive, so size and size + 1 together select the
  // emails of exactly this size.
  EXPECT_EQ(query["filter"], (Json{{"inMailbox", "inbox"}, {"minSize", size}, {"maxSize", size + 1}}));
  EXPECT_FALSE(query.contains("sort"));
  auto sent = calls_of("Email/import")[0];
  // Conditional on the state read first.
  EXPECT_EQ(sent["ifInState"], "s0");
  ASSERT_EQ(sent["emails"].size(), 1u);
  // "qp" is the creation id under which the client sends its single Email.
  const Json& email = sent["emails"]["qp"];
  EXPECT_EQ(email["mailboxIds"], (Json{{"inbox", true}}));
  // The system keywords follow the flags alone.
  EXPECT_EQ(email["keywords"], (Json{{"$seen", true}, {"work", true}}));
  EXPECT_EQ(email["receivedAt"], "2026-11-02T08:30:00Z");

  const std::string stored_id = first->remote().remote_id.substr(std::string("j1:2:u1:").size());
  auto stored = jmap_.email(stored_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(jmap_.blob(stored->blob_id), item.bytes());
  EXPECT_EQ(stored->received_at, "2026-11-02T08:30:00Z");

  // Repeated (say, after a lost answer): the earlier copy is found and nothing is uploaded.
  auto again = import(ref("inbox"), item);
  ASSERT_TRUE(again.has_value()) << again.error().display_text();
  // The outcome names the copy stored the first time, so a caller that lost the first answer still
  // learns the remote id.
  EXPECT_EQ(*again, ImportOutcome::already_present(first->remote()));
  EXPECT_EQ(jmap_.uploads(), 1u);
  EXPECT_EQ(jmap_.email_count(), 1u);

  // Same size, other bytes: not the same message.
  auto other = import(ref("inbox"), import_of(message_bytes("moveD")));
  ASSERT_TRUE(other.has_value()) << other.error().display_text();
  EXPECT_TRUE(other->is_imported());
  // The first message has the same size and so passes the size filter; it is the content that
  // shows the second one to be new.
  EXPECT_EQ(jmap_.email_count(), 2u);
}

TEST_F(JmapSearchImportTest, ImportsRefusedBeforeAnyRequest) {
  Json session = jmap_.default_session();
  session["capabilities"]["urn:ietf:params:jmap:core"]["maxSizeUpload"] = 200;
  // The new limit is in place before connect(), so that the session the provider works with
  // carries it.
  jmap_.set_session(session);
  connect();
  struct Case {
    const char* name;
    MessageImport item;
    ProviderError error;
  };
  MessageImport wrong_fingerprint = import_of(message_bytes("a"));
  // The message has 100 bytes, well under the limit of 200, so the refusal can only come from the
  // fingerprint.
  wrong_fingerprint.fingerprint = quillpost_contracts::identity::fingerprint_of("something else");
  MessageImport bad_keyword = import_of(message_bytes("b"));
  // Parentheses are not allowed in a JMAP keyword.
  bad_keyword.meta.keywords = {"needs(review)"};
  const std::string head = "Subject: big\r\n\r\n";
  // The head takes 16 bytes, so 185 letters bring the message to 201, the smallest size over the
  // limit. The check below guards this sum should the head change.
  MessageImport too_large = import_of(head + std::string(201 - head.size(), 'x'));
  ASSERT_EQ(too_large.bytes().size(), 201u);
  const std::vector<Case> cases = {
      {"fingerprint of other bytes", wrong_fingerprint,
       ProviderError::protocol("Import fingerprint does not match the MIME bytes")},
      {"one byte over the upload limit", too_large, ProviderError::too_large(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jmap_.clear_calls();
    auto outcome = import(ref("inbox"), c.item);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_TRUE(jmap_.methods().empty());
  }
  EXPECT_EQ(jmap_.uploads(), 0u);

  // A keyword the server cannot hold is found when the Email is built, after the search and the upload: the
  // copy already in the folder is answered, and without one the upload is left unreferenced.
  jmap_.clear_calls();
  auto refused_keyword = import(ref("inbox"), bad_keyword);
  ASSERT_FALSE(refused_keyword.has_value());
  EXPECT_EQ(refused_keyword.error(), ProviderError::protocol("Invalid mail keyword"));
  // The import itself is absent: the keyword stops it after the upload, which appears only in the
  // upload count.
  EXPECT_EQ(jmap_.methods(), (std::vector<std::string>{"Email/get", "Email/query"}));
  EXPECT_EQ(jmap_.uploads(), 1u);
  auto stored = import(ref("inbox"), import_of(message_bytes("b")));
  ASSERT_TRUE(stored.has_value()) << stored.error().display_text();
  // The same bytes are now in the folder under valid metadata, so the search ends the import
  // before the keyword is looked at.
  auto present = import(ref("inbox"), bad_keyword);
  ASSERT_TRUE(present.has_value()) << present.error().display_text();
  EXPECT_EQ(present->remote(), stored->remote());

  // A read-only account imports nothing.
  Json read_only = jmap_.default_session();
  read_only["accounts"]["u1"]["isReadOnly"] = true;
  jmap_.set_session(read_only);
  // Connects again so that the provider takes over the session changed above; the earlier
  // connection was made while the account was writable.
  connect();
  auto refused = import(ref("inbox"), import_of(message_bytes("c")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied));
}

// The upload answer names the account and the size of the bytes sent, and the new blob (RFC 8620 section
// 6.1); one that does not is refused before the bytes are imported.
// An upload is sent once: a connection that the server closes without a word (as a kept-alive one that died
// would) fails the import, and the bytes are not sent a second time.
TEST_F(JmapSearchImportTest, AnUploadIsSentOnce) {
  connect();
  fake_https::Response silent;
  // An empty raw answer together with close ends the connection without a single response byte.
  silent.raw = "";
  silent.close = true;
  jmap_.answer_next("upload", silent);
  // The fake counts the upload even though it does not answer it, so the difference below shows
  // how often the bytes went out.
  const std::size_t before = jmap_.uploads();
  auto imported = import(ref("inbox"), import_of(message_bytes("once")));
  ASSERT_FALSE(imported.has_value());
  EXPECT_TRUE(imported.error().is(quillpost_contracts::provider::ProviderErrorKind::Network))
      << imported.error().display_text();
  EXPECT_EQ(jmap_.uploads(), before + 1);
}

TEST_F(JmapSearchImportTest, UploadAnswersThatDoNotFitTheBytesSentAreRefused) {
  connect();
  const std::string raw = "Subject: v1\r\n\r\nx\r\n";
  const std::string mismatch = "Upload response does not match the message or account";
  const std::string no_blob = "Upload returned no blob ID";
  // An answer that would be accepted. Each case spoils a copy of it, mostly in one field, so that
  // the expected error can be traced to that field.
  const Json good{{"accountId", "u1"}, {"blobId", "up1"}, {"type", "message/rfc822"}, {"size", raw.size()}};
  const auto edited = [&good](const std::function<void(Json&)>& edit) {
    Json answer = good;
    edit(answer);
    return answer;
  };
  struct Case {
    const char* name;
    Json answer;
    std::string text;
  };
  // The size has to be a JSON integer. The message has 18 bytes, and 18.0 or "18" is refused just
  // like 19 or -1.
  const Case cases[] = {
      {"another account", edited([](Json& a) { a["accountId"] = "u2"; }), mismatch},
      {"no account", edited([](Json& a) { a.erase("accountId"); }), mismatch},
      {"another size", edited([&](Json& a) { a["size"] = raw.size() + 1; }), mismatch},
      {"the size as a fraction", edited([&](Json& a) { a["size"] = static_cast<double>(raw.size()); }),
       mismatch},
      {"the size as text", edited([&](Json& a) { a["size"] = std::to_string(raw.size()); }), mismatch},
      {"a negative size", edited([](Json& a) { a["size"] = -1; }), mismatch},
      {"no size", edited([](Json& a) { a.erase("size"); }), mismatch},
      {"not an object", Json::array({good}), mismatch},
      {"an empty blob id", edited([](Json& a) { a["blobId"] = ""; }), no_blob},
      {"no blob id", edited([](Json& a) { a.erase("blobId"); }), no_blob},
      {"a blob id that is not text", edited([](Json& a) { a["blobId"] = 7; }), no_blob},
      {"another account and no blob id", edited([](Json& a) {
         // With both fields wrong the account error is expected, which fixes the order of the
         // checks: account and size first, then the blob id.
         a["accountId"] = "u2";
         a.erase("blobId");
       }),
       mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the answer of the upload address of account u1, so each case overrides the one
    // before.
    jmap_.server().on("POST", "/jmap/upload/u1/", fake_https::Response::json(201, c.answer.dump()));
    jmap_.clear_calls();
    // Goes through save_draft, which uploads in the same way as an import and searches for an
    // earlier copy first.
    auto saved = run(mail().save_draft(ref("drafts"), raw, std::nullopt));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), ProviderError::protocol(c.text)) << saved.error().display_text();
    // The state and the search for an earlier copy come first; nothing is imported.
    EXPECT_EQ(jmap_.methods(), (std::vector<std::string>{"Email/get", "Email/query"}));
  }
}

// An Email/query answer that finds no candidate, whatever the folder holds.
fake_https::Response no_candidates() {
  Json result{
      {"accountId", "u1"}, {"queryState", "q-none"}, {"position", 0}, {"ids", Json::array()}, {"total", 0}};
  // A method response is a triple of name, result and call id; "qp0" stands in the place of the
  // call id.
  return fake_https::Response::json(
      200, Json{{"methodResponses", Json::array({Json::array({"Email/query", result, "qp0"})})}}.dump());
}

TEST_F(JmapSearchImportTest, ServerAnswersToAnImport) {
  const std::string raw = message_bytes("known");
  struct Case {
    const char* name;
    // Prepares the server; answers the id of the Email the outcome must name, if any.
    std::function<std::string(FakeJmap&)> arrange;
    // True means that the outcome counts as imported, false that the message was already in the
    // folder. In both cases the outcome must name the Email returned by arrange.
    std::optional<bool> imported;  // none: the import fails with `error`
    std::optional<ProviderError> error;
    std::string folder = "inbox";
  };
  const std::vector<Case> cases = {
      {"alreadyExists naming an identical Email filed elsewhere: added to the folder",
       [&](FakeJmap& j) {
         // The identical Email sits only in "sent". The provider has to add "inbox" to its
         // mailboxes rather than create a second Email, and this counts as imported.
         std::string existing = j.add_raw_email("sent", raw);
         j.import_already_exists(existing);
         return existing;
       },
       true, std::nullopt},
      {"the same into a folder whose id needs escaping in the patch",
       [&](FakeJmap& j) {
         // Patch paths follow JSON Pointer, where "~" becomes "~0" and "/" becomes "~1", so this
         // id is written "a~1b~0c". Unescaped, the slash would split the path and address
         // something else.
         j.add_mailbox({"a/b~c", "Odd", std::nullopt, std::nullopt});
         std::string existing = j.add_raw_email("sent", raw);
         j.import_already_exists(existing);
         return existing;
       },
       true, std::nullopt, "a/b~c"},
      {"alreadyExists naming an identical Email already in the folder",
       [&](FakeJmap& j) {
         std::string existing = j.add_raw_email("inbox", raw);
         // Without this the size query would find the copy in the inbox and end the import early;
         // the empty answer forces it on to the alreadyExists reply.
         j.answer_next("Email/query", no_candidates());
         j.import_already_exists(existing);
         return existing;
       },
       false, std::nullopt},
      {"alreadyExists naming an Email of another size",
       [](FakeJmap& j) {
         // The Email named by the server is not the one being imported, so it must not be filed in
         // the folder as if it were; the result is a conflict.
         j.import_already_exists(j.add_raw_email("sent", "From: x@y\r\n\r\nshort\r\n"));
         return std::string();
       },
       std::nullopt, ProviderError::conflict()},
      {"the account changed since its state was read",
       [](FakeJmap& j) {
         // Only one failure is armed, so a silent second try would succeed. The expected conflict
         // shows that a changed state, unlike a refused condition, is not retried.
         j.fail_next("Email/import", "stateMismatch");
         return std::string();
       },
       std::nullopt, ProviderError::conflict()},
      {"the server stores other bytes",
       [](FakeJmap& j) {
         // The import succeeds on the server, and the difference only shows when the stored Email
         // is checked. The error tells a caller that is moving a message to keep the source.
         j.rewrite_next_import("From: x@y\r\nSubject: rewritten\r\n\r\nnew\r\n");
         return std::string();
       },
       std::nullopt,
       ProviderError::protocol("Target changed the MIME bytes; do not remove the source message")},
      {"more than 1000 same-size candidates",
       [](FakeJmap& j) {
         // One over the cap of 1000, which ends the import before any upload or import is tried.
         j.report_query_total(1001);
         return std::string();
       },
       std::nullopt, ProviderError::protocol("Too many fingerprint candidates; import was not attempted")},
      {"a candidate page without ids before the total",
       [](FakeJmap& j) {
         // Exactly 1000 is still within the cap, so the ids are read. The folder is empty and the
         // page brings none, and the lookup has to stop there instead of asking for the same
         // position for ever.
         j.report_query_total(1000);
         return std::string();
       },
       std::nullopt, ProviderError::protocol("JMAP fingerprint query made no progress")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own server and provider, so that a failure armed or an email stored by one
    // cannot reach the next.
    FakeJmap jmap;
    auto provider = quillpost_jmap::make_jmap_provider(nullptr, kAccount);
    quillpost_contracts::support::AccountSettings s;
    s.kind = quillpost_contracts::model::AccountKind::Corvane;
    s.endpoints["jmap_session_url"] = jmap.session_url();
    ASSERT_TRUE(run(provider->connect(Credentials::password("jo@example.org", "secret"), s)).has_value());
    const std::string existing = c.arrange(jmap);
    // Counted after arrange has put its emails in place; the successful cases must leave this
    // number unchanged, since they reuse an existing Email.
    const std::size_t emails = jmap.email_count();
    auto outcome = run(provider->mail()->import_message(ref(c.folder), import_of(raw)));
    if (c.imported) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().display_text();
      EXPECT_EQ(outcome->is_imported(), *c.imported);
      EXPECT_EQ(outcome->remote(), ref(existing));
      auto email = jmap.email(existing);
      ASSERT_TRUE(email.has_value());
      EXPECT_TRUE(email->mailboxes.contains(c.folder));
      EXPECT_EQ(jmap.email_count(), emails);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), *c.error);
    }
  }
}

TEST_F(JmapSearchImportTest, SharedAccountsAreListedUnderOneVirtualFolder) {
  share_team_account();
  // A child with mayDelete as its only right, which separates being able to change a folder from
  // being able to read it.
  jmap_.add_mailbox(
      {"t-sub", "Plans", std::string("t-inbox"), std::nullopt, "u2", Json{{"mayDelete", true}}});
  // Added after Team but expected before it in the listing, which shows that the accounts come out
  // by name.
  jmap_.add_mail_account({"u3", "Archive", false, true});
  jmap_.add_mailbox({"a-box", "Old", std::nullopt, "archive", "u3", Json{{"mayReadItems", true}}});
  connect();
  auto folders = run(mail().list_folders());
  ASSERT_TRUE(folders.has_value()) << folders.error().display_text();
  // Keeps the order of the listing, which the map below loses by sorting on the path. The
  // comparison starts at the fifth entry, after the four folders of the user's own account.
  std::vector<std::string> paths;
  std::map<std::string, quillpost_contracts::support::RemoteFolder> by_path;
  for (const auto& f : *folders) {
    paths.push_back(f.full_path);
    by_path[f.full_path] = f;
  }
  // The user's own folders first, then the root once, then each shared account (in the session's order, by
  // name) followed by its mailboxes.
  EXPECT_EQ(std::vector<std::string>(paths.begin() + 4, paths.end()),
            (std::vector<std::string>{"Shared Folders", "Shared Folders/Archive",
                                      "Shared Folders/Archive/Old", "Shared Folders/Team",
                                      "Shared Folders/Team/Inbox", "Shared Folders/Team/Inbox/Plans"}));

  // Virtual folders have ids starting with "jv:" instead of "j1:", so they cannot be confused with
  // a real mailbox.
  const RemoteRef root{kAccount, "jv:shared", std::nullopt};
  const RemoteRef team{kAccount, "jv:2:u2", std::nullopt};
  // operator[] inserts an empty folder for a missing path, so a missing one fails the expectations
  // instead of crashing. References into a std::map stay valid through such insertions.
  const auto& root_folder = by_path["Shared Folders"];
  EXPECT_EQ(root_folder.remote, root);
  EXPECT_TRUE(root_folder.is_virtual && root_folder.is_shared);
  EXPECT_FALSE(root_folder.can_write || root_folder.can_add_items || root_folder.can_delete);
  EXPECT_EQ(by_path["Shared Folders/Team"].remote, team);
  EXPECT_EQ(by_path["Shared Folders/Team"].parent, root);
  EXPECT_EQ(by_path["Shared Folders/Team"].owner, "Team");

  const auto& inbox = by_path["Shared Folders/Team/Inbox"];
  EXPECT_EQ(inbox.remote, shared_ref("t-inbox"));
  EXPECT_EQ(inbox.parent, team);
  // The role of a shared mailbox goes into shared_role and role stays empty, so a search for the
  // user's own Inbox by role does not meet the team's.
  EXPECT_EQ(inbox.role, std::nullopt);
  EXPECT_EQ(inbox.shared_role, quillpost_contracts::model::FolderRole::Inbox);
  EXPECT_EQ(inbox.owner, "Team");
  EXPECT_TRUE(inbox.is_shared);
  EXPECT_FALSE(inbox.is_virtual);
  EXPECT_TRUE(inbox.is_subscribed);
  // Only what the owner granted.
  EXPECT_TRUE(inbox.can_write && inbox.can_add_items && inbox.can_mark_seen);
  EXPECT_FALSE(inbox.can_remove_items || inbox.can_delete || inbox.can_rename || inbox.can_mark_keywords ||
               inbox.can_submit || inbox.can_create_child);

  const auto& plans = by_path["Shared Folders/Team/Inbox/Plans"];
  EXPECT_EQ(plans.parent, shared_ref("t-inbox"));
  // mayDelete alone is enough for can_write, although nothing can be added here.
  EXPECT_TRUE(plans.can_write && plans.can_delete);
  EXPECT_FALSE(plans.can_add_items || plans.can_mark_seen);
  EXPECT_FALSE(plans.is_subscribed);  // not readable

  // A read-only account grants nothing, whatever its mailboxes say.
  const auto& old = by_path["Shared Folders/Archive/Old"];
  EXPECT_EQ(old.shared_role, quillpost_contracts::model::FolderRole::Archive);
  EXPECT_FALSE(old.can_write || old.can_add_items || old.can_mark_seen || old.can_delete);

  // The user's own folders are as before.
  EXPECT_EQ(by_path["Inbox"].role, quillpost_contracts::model::FolderRole::Inbox);
  EXPECT_FALSE(by_path["Inbox"].is_shared);
  EXPECT_TRUE(by_path["Inbox"].can_add_items);
}

// A JMAP message keeps its id when it changes mailboxes in its own account, and no further: a move or a
// copy into another JMAP account is refused before anything is sent.
TEST_F(JmapSearchImportTest, MovesAndCopiesStayInsideTheirJmapAccount) {
  share_team_account();
  const std::string mine = jmap_.add_email("inbox", "Mine");
  connect();
  // Drops the calls made by connect(), so that the empty log at the end proves that neither
  // attempt sent a request.
  jmap_.clear_calls();
  auto moved = run(mail().move_messages({ref(mine)}, shared_ref("t-inbox")));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), ProviderError::unsupported("Move between JMAP mail accounts"));
  EXPECT_EQ(moved.error().display_text(), "Not supported: Move between JMAP mail accounts");
  auto copied = run(mail().copy_messages({ref(mine)}, shared_ref("t-inbox")));
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), ProviderError::unsupported("Copy between JMAP mail accounts"));
  EXPECT_TRUE(jmap_.methods().empty());
  EXPECT_EQ(jmap_.email(mine)->mailboxes, (std::set<std::string>{"inbox"}));
}

}  // namespace
