// The Graph provider against the fake Graph service on loopback: the request executor's answers, the
// account probe, folders, delta synchronisation, message reads and changes, drafts, sending and the
// migration inventory.

#include <gtest/gtest.h>

#include "graph_fixture.hpp"
#include "quillpost_graph/cursors.hpp"
#include "quillpost_graph/graph_provider.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_graph {
namespace {

using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderErrorKind;
using testing::FakeGraph;
using testing::GraphProviderTest;
namespace fake = quillpost_test_support::fake_https;

using PatchValues = std::vector<std::pair<std::optional<bool> qcs::FlagsPatch::*, bool>>;
// Fields not listed keep their default, so a test can tell "set to false" from "not mentioned".
// For instance, {{kSeen, true}, {kFlagged, false}} fills both members, one with true and one with
// false, and never touches junk, draft or answered. If a field is listed twice, the later value
// wins.
qcs::FlagsPatch patch_of(const PatchValues& values) {
  qcs::FlagsPatch patch;
  for (const auto& [field, value] : values) patch.*field = value;
  return patch;
}
// Pointers to members, not to an object: they name a field that patch_of applies to the patch it
// is building. Their type has to match the first half of a PatchValues pair, so a field that is
// not std::optional<bool> will not compile here.
const auto kSeen = &qcs::FlagsPatch::seen;
const auto kFlagged = &qcs::FlagsPatch::flagged;

TEST_F(GraphProviderTest, ReadAnswersBecomeProviderErrors) {
  graph_.add_message("m1", "inbox-id");
  auto provider = full();
  struct Case {
    const char* what;
    fake::Response answer;
    ProviderErrorKind kind;
    std::string text;  // the display text
  };
  // The status is 200, but the connection is reset before the 4000 bytes are through. A good
  // status alone must not make the read succeed: half a message has to surface as a network error,
  // never as a short body.
  fake::Response interrupted = fake::Response::text(200, std::string(4000, 'x'));
  interrupted.reset_after = 100;
  // The bytes sent are no HTTP status line, so there is no status to judge. The expected text is
  // therefore "request failed", where a body that breaks off gives "response interrupted".
  fake::Response not_http;
  not_http.raw = "SSH-2.0-OpenSSH\r\n";
  // The display text is compared whole. For a rejected request it carries the status, plus the
  // service's error code if the body held one: the 409 row ends in "(HTTP 409,
  // ErrorIrresolvableConflict)", the 400 row with its plain body in "(HTTP 400)". Note the
  // neighbours that differ: 410 is a conflict while 409 on a read is a protocol error, and 502 is
  // a network error while 503 counts as throttling.
  const Case cases[] = {
      {"403", FakeGraph::error(403, "ErrorAccessDenied"), ProviderErrorKind::Auth, "Permission denied"},
      {"404", FakeGraph::error(404, "ErrorItemNotFound"), ProviderErrorKind::NotFound, "Item not found"},
      {"410", FakeGraph::error(410, "SyncStateNotFound"), ProviderErrorKind::Conflict,
       "Item changed or conflicts with existing data"},
      {"409 on a read", FakeGraph::error(409, "ErrorIrresolvableConflict"), ProviderErrorKind::Protocol,
       "Invalid data or provider response: Microsoft Graph rejected the request (HTTP 409, "
       "ErrorIrresolvableConflict)"},
      {"400 without JSON", fake::Response::text(400, "bad"), ProviderErrorKind::Protocol,
       "Invalid data or provider response: Microsoft Graph rejected the request (HTTP 400)"},
      {"redirect not followed", fake::Response::redirect(301, "https://elsewhere.example/"),
       ProviderErrorKind::Protocol,
       "Invalid data or provider response: Microsoft Graph rejected the request (HTTP 301)"},
      {"502", fake::Response::text(502, ""), ProviderErrorKind::Network,
       "Network unavailable: Microsoft is temporarily unavailable"},
      {"429", fake::Response::retry_after(429, "5"), ProviderErrorKind::Throttled,
       "Provider temporarily throttled requests"},
      {"503", fake::Response::retry_after(503, "0"), ProviderErrorKind::Throttled,
       "Provider temporarily throttled requests"},
      {"body broken off", interrupted, ProviderErrorKind::Network,
       "Network unavailable: Microsoft response interrupted"},
      {"no HTTP answer", not_http, ProviderErrorKind::Network,
       "Network unavailable: Microsoft request failed"},
  };
  for (const auto& c : cases) {
    // Returning nullopt hands the request back to the fake's normal handling, so the fault hits
    // nothing but the raw download. One provider serves all the rows, which also means that a
    // failure in one row must not colour the next.
    graph_.set_fault([&](const fake::Request& r) -> std::optional<fake::Response> {
      if (r.path == "/v1.0/me/messages/m1/$value") return c.answer;
      return std::nullopt;
    });
    auto raw = run(provider->fetch_raw_message(ref("m1")));
    ASSERT_FALSE(raw) << c.what;
    EXPECT_EQ(raw.error().kind(), c.kind) << c.what;
    EXPECT_EQ(raw.error().display_text(), c.text) << c.what;
    if (c.kind == ProviderErrorKind::Throttled) {
      // A read raises a written wait of zero to one second: "5" gives 5, "0" gives 1. A send keeps
      // the zero, as AThrottledSendIsNotRepeated checks, so the two paths must not share this
      // rounding.
      EXPECT_EQ(raw.error().throttle()->retry_after.seconds, std::string(c.what) == "429" ? 5u : 1u);
    }
  }
}

TEST_F(GraphProviderTest, BodyLimitAndTheReadHeaders) {
  graph_.add_message("m1", "inbox-id", "Hi", "0123456789");
  auto provider = full();
  auto url = provider->url_of(path("me", "messages", "m1", "$value")).value();
  // The limit is inclusive. The body has 10 bytes, so a limit of 10 returns it whole and a limit
  // of 9 fails with an error that carries the limit, not the size found.
  EXPECT_EQ(run(provider->get_bytes(url, 10)), "0123456789");
  EXPECT_EQ(run(provider->get_bytes(url, 9)).error(), ProviderError::too_large(9));
  const auto requests = graph_.requests();
  ASSERT_FALSE(requests.empty());
  // With immutable ids Graph keeps a message's id when it moves between folders, which the move
  // and delta tests rely on. The time zone makes Graph write times in UTC. Both preferences travel
  // in one header and the text is compared exactly, order included.
  EXPECT_EQ(requests.back().header("Prefer"), R"(IdType="ImmutableId", outlook.timezone="UTC")");
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer token-1");
  // A body without a declared length is cut as well.
  graph_.set_fault([](const fake::Request&) -> std::optional<fake::Response> {
    // Two chunks of 5 bytes: the first stays under the limit of 9 and the second takes the total
    // to 10. The limit therefore has to be checked against the bytes received, as no header
    // announces the size.
    fake::Response r;
    r.chunks = {"01234", "56789"};
    return r;
  });
  EXPECT_EQ(run(provider->get_bytes(url, 9)).error(), ProviderError::too_large(9));
  EXPECT_EQ(run(provider->get_bytes(url, 10)), "0123456789");
  // An empty JSON answer is no JSON value.
  graph_.set_fault(
      [](const fake::Request&) -> std::optional<fake::Response> { return fake::Response{.status = 204}; });
  EXPECT_EQ(run(provider->get_json(url)).error(), invalid_response_error());
}

TEST_F(GraphProviderTest, RefusedTokenIsRetriedOnce) {
  graph_.add_message("m1", "inbox-id", "Hi", "raw");
  // The first token handed out is "token-1", which the fake now refuses. The read reports it as
  // invalid, gets "token-2" and succeeds, so the caller sees no error and the invalidated list
  // holds one entry.
  graph_.set_valid_token("token-2");
  auto provider = full();
  auto fetched = run(provider->fetch_raw_message(ref("m1")));
  ASSERT_TRUE(fetched) << fetched.error().display_text();
  EXPECT_EQ(**fetched, "raw");
  EXPECT_EQ(tokens_->invalidated(), (std::vector<std::string>{"token-1"}));

  // No token is accepted from here on. The read tries the current token-2, then token-3, reports
  // both as invalid and gives up: two attempts for one call, which is why the list grows from one
  // entry to three. A third attempt would show up as "token-4".
  graph_.set_valid_token("never");
  EXPECT_EQ(run(provider->fetch_raw_message(ref("m1"))).error(),
            ProviderError::auth(AuthError::SignInRequired));
  EXPECT_EQ(tokens_->invalidated(), (std::vector<std::string>{"token-1", "token-2", "token-3"}));

  // A write is never repeated with a new token.
  graph_.clear_requests();
  EXPECT_EQ(run(provider->set_flags({ref("m1")}, patch_of({{kSeen, true}}))).error(),
            ProviderError::auth(AuthError::SignInRequired));
  EXPECT_EQ(calls(), (std::vector<std::string>{"PATCH /v1.0/me/messages/m1"}));
}

TEST_F(GraphProviderTest, ConnectChecksTheMailboxIdentity) {
  // The error is set in the rows with ok false and is read for those rows alone; the accepted rows
  // leave it empty.
  struct Case {
    const char* what;
    std::string id, mail, upn;
    bool ok;
    std::optional<ProviderErrorKind> error;
  };
  const Case cases[] = {
      {"letter case of the address", "user-1", "ANN@Example.com", "", true, {}},
      {"principal name when mail is empty", "user-1", "", "ann@example.com", true, {}},
      {"another user", "user-2", "ann@example.com", "", false, ProviderErrorKind::Auth},
      {"another mailbox", "user-1", "bob@example.com", "", false, ProviderErrorKind::Auth},
      {"mail without @", "user-1", "ann.example.com", "ann@example.com", false, ProviderErrorKind::Protocol},
      {"address too long", "user-1", std::string(313, 'a') + "@example", "", false,
       ProviderErrorKind::Protocol},
  };
  qcs::AccountSettings settings;
  settings.email = "ann@example.com";
  settings.display_name = "Ann Example";
  for (const auto& c : cases) {
    graph_.set_user(c.id, c.mail, c.upn);
    graph_.clear_requests();
    // Every row gets a new provider, made after the user is set and the request log is emptied.
    // The calls checked below therefore belong to this row alone.
    auto probe = run(full()->connect({}, settings));
    EXPECT_EQ(probe.has_value(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(probe.error().kind(), *c.error) << c.what;
      // Nothing of another mailbox is read.
      EXPECT_EQ(calls(), (std::vector<std::string>{"GET /v1.0/me"})) << c.what;
      continue;
    }
    ASSERT_EQ(probe->identities.size(), 1u);
    EXPECT_EQ(probe->identities[0].name, "Ann Example");
    EXPECT_TRUE(probe->identities[0].is_default);
    EXPECT_TRUE(probe->capabilities.drafts_on_server);
    // This is the same figure at which save_draft refuses a larger draft, so what the probe
    // promises and what an upload accepts have to change together. The set for false allows 100
    // MiB instead (100 * 1024 * 1024 = 104857600).
    EXPECT_EQ(probe->capabilities.max_message_size, 3000000u);
  }
  EXPECT_EQ(GraphProvider::capability_set(false).max_message_size, 104857600u);
  EXPECT_FALSE(GraphProvider::capability_set(false).move_within_account);
}

TEST_F(GraphProviderTest, FoldersWithRolesTreeAndPages) {
  // The slash belongs to the folder's name. It is not escaped in full_path, so
  // "Inbox/Projects/A/B" looks one level deeper than it is. The tree has to be taken from the
  // parent references, not from splitting the path.
  graph_.add_folder({"a-id", "A/B", "projects-id", ""});
  graph_.add_message("m1", "inbox-id");
  // Four folders lie at the top level, so a page size of 3 spreads them over two pages, and the
  // listing has to follow the next link to find Deleted Items.
  graph_.set_page_size(3);
  auto folders = run(read_only()->list_folders());
  ASSERT_TRUE(folders) << folders.error().display_text();
  std::vector<std::string> paths;
  for (const auto& f : *folders) paths.push_back(f.full_path);
  // The order is part of the check: the top level comes first, then its children, then theirs. A
  // walk that went down into Inbox before finishing the top level would put "Inbox/Projects"
  // second.
  EXPECT_EQ(paths, (std::vector<std::string>{"Inbox", "Drafts", "Sent Items", "Deleted Items",
                                             "Inbox/Projects", "Inbox/Projects/A/B"}));
  EXPECT_EQ(folders->at(0).role, quillpost_contracts::model::FolderRole::Inbox);
  EXPECT_EQ(folders->at(3).role, quillpost_contracts::model::FolderRole::Trash);
  EXPECT_EQ(folders->at(4).role, std::nullopt);
  EXPECT_EQ(folders->at(4).parent, ref("inbox-id"));
  EXPECT_EQ(folders->at(0).counts.total, 1u);
  EXPECT_EQ(folders->at(0).counts.unread, 1u);
  // "junkemail" and "archive" are missing (404) and leave no role behind.
  for (const auto& f : *folders) EXPECT_NE(f.role, quillpost_contracts::model::FolderRole::Archive);

  // A service that lists a folder twice would loop: the listing fails instead.
  graph_.set_fault([](const fake::Request& r) -> std::optional<fake::Response> {
    // This makes Inbox a descendant of itself: Inbox holds Projects, and Projects now answers with
    // Inbox again. The walk has to notice an id it has already listed, whatever name the entry
    // carries.
    if (r.path == "/v1.0/me/mailFolders/projects-id/childFolders")
      return fake::Response::json(200, R"({"value":[{"id":"inbox-id","displayName":"Again"}]})");
    return std::nullopt;
  });
  EXPECT_EQ(run(read_only()->list_folders()).error(), invalid_response_error());
}

// The ids keep the order of the answer, so the comparisons below check order as well as content.
std::vector<std::string> ids_of(const qcs::MailChanges& changes) {
  std::vector<std::string> out;
  for (const auto& m : changes.messages) out.push_back(m.remote.remote_id);
  return out;
}

TEST_F(GraphProviderTest, DeltaSyncReportsChangesMovesAndRemovals) {
  for (auto id : {"m3", "m1", "m2", "m4"}) graph_.add_message(id, "inbox-id");
  // Four messages at three a page make two pages, so the first call has to follow a next link
  // before it reaches the delta link.
  graph_.set_page_size(3);
  auto provider = full();
  auto first = run(
      provider->sync_folder(ref("inbox-id"), std::nullopt, quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(first) << first.error().display_text();
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  EXPECT_TRUE(first->removed.empty());
  // The checkpoint is opened to show that it ends at the delta link. Had it kept a link to a page
  // of the enumeration, the next call would read on in the old listing and not ask for changes.
  auto cursor = read_cursor(first->checkpoint).value();
  EXPECT_EQ(cursor.account, account_);
  EXPECT_EQ(cursor.folder, "inbox-id");
  EXPECT_NE(cursor.url.find("deltatoken"), std::string::npos);

  // One change of each sort, with m1 left alone. The folder's delta shows a message that moved
  // away and one that was erased in the same manner, so m3 and m4 both end up in removed; m2 and
  // m5 come back as messages and m1 is absent.
  graph_.mark_read("m2", true);
  graph_.move("m3", "projects-id");
  graph_.erase("m4");
  graph_.add_message("m5", "inbox-id");
  auto second = run(provider->sync_folder(ref("inbox-id"), first->checkpoint,
                                          quillpost_contracts::model::SyncWindow::all()));
  ASSERT_TRUE(second) << second.error().display_text();
  EXPECT_EQ(ids_of(*second), (std::vector<std::string>{"m2", "m5"}));
  EXPECT_TRUE(second->messages[0].flags.seen);
  EXPECT_EQ(second->removed, (std::vector<std::string>{"m3", "m4"}));

  // The moved message keeps its id in its new folder.
  auto projects = run(
      provider->sync_folder(ref("projects-id"), std::nullopt, quillpost_contracts::model::SyncWindow::all()));
  EXPECT_EQ(ids_of(*projects), (std::vector<std::string>{"m3"}));

  // A checkpoint is only honoured for the folder, account and user it was made for.
  EXPECT_EQ(run(provider->sync_folder(ref("projects-id"), first->checkpoint,
                                      quillpost_contracts::model::SyncWindow::all()))
                .error(),
            invalid_response_error());
  // An empty string is a checkpoint that cannot be read, not a missing one. It fails instead of
  // starting a full enumeration as std::nullopt does, so a caller must not swap the two.
  EXPECT_EQ(run(provider->sync_folder(ref("inbox-id"), std::string(),
                                      quillpost_contracts::model::SyncWindow::all()))
                .error(),
            invalid_response_error());
  // Account and folder still match, and the cursor is written in the proper form; the link's host
  // alone differs. The check on the link has to stand by itself, because a matching folder id says
  // nothing about where the request would go.
  Cursor foreign = cursor;
  foreign.url = "https://evil.example/v1.0/me/mailFolders/inbox-id/messages/delta";
  EXPECT_EQ(run(provider->sync_folder(ref("inbox-id"), write_cursor(foreign),
                                      quillpost_contracts::model::SyncWindow::all()))
                .error(),
            invalid_response_error());
}

// A first enumeration is answered whole by one call, however many pages it takes; a page that fails midway
// fails the call and answers nothing of what was read, so that the checkpoint held stays the one to resume
// from.
TEST_F(GraphProviderTest, AFolderIsEnumeratedWholeByOneCallOrNotAtAll) {
  // Twenty messages, m10 to m29, at two a page make ten pages. Two-digit numbers keep the order by
  // text the same as the order by number.
  for (int i = 10; i < 30; ++i) graph_.add_message("m" + std::to_string(i), "inbox-id");
  graph_.set_page_size(2);
  auto provider = full();
  const auto all = quillpost_contracts::model::SyncWindow::all();

  int deltas = 0;
  graph_.set_fault([&](const fake::Request& r) -> std::optional<fake::Response> {
    // The counter moves on delta requests alone, because the path is tested first. The seventh
    // request fails after six pages, so twelve messages have been read by then and must not be
    // answered.
    if (r.path.ends_with("/delta") && ++deltas == 7) return fake::Response::retry_after(429, "30");
    return std::nullopt;
  });
  auto refused = run(provider->sync_folder(ref("inbox-id"), std::nullopt, all));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProviderErrorKind::Throttled);
  EXPECT_EQ(refused.error().throttle()->retry_after.seconds, 30u);
  graph_.set_fault(nullptr);

  auto whole = run(provider->sync_folder(ref("inbox-id"), std::nullopt, all));
  ASSERT_TRUE(whole) << whole.error().display_text();
  EXPECT_EQ(whole->messages.size(), 20u);
  EXPECT_NE(read_cursor(whole->checkpoint)->url.find("deltatoken"), std::string::npos);
  graph_.mark_read("m10", true);
  auto changed = run(provider->sync_folder(ref("inbox-id"), whole->checkpoint, all));
  ASSERT_TRUE(changed);
  EXPECT_EQ(ids_of(*changed), (std::vector<std::string>{"m10"}));

  // Graph forgot the folder's delta state: the call fails, and a call without checkpoint reads it whole.
  graph_.set_fault([](const fake::Request& r) -> std::optional<fake::Response> {
    // The token sits in the query, which target carries and the tested path ending does not. A
    // call that resumes from a checkpoint is refused, while a first enumeration, whose link has no
    // delta token, would still get through.
    if (r.path.ends_with("/delta") && r.target.find("deltatoken") != std::string::npos)
      return FakeGraph::error(410, "SyncStateNotFound");
    return std::nullopt;
  });
  // The provider does not fall back to a full read by itself. It reports the conflict, and the
  // caller has to drop the checkpoint and call again without one, as the lines below do.
  EXPECT_EQ(run(provider->sync_folder(ref("inbox-id"), changed->checkpoint, all)).error(),
            ProviderError::conflict());
  graph_.set_fault(nullptr);
  auto again = run(provider->sync_folder(ref("inbox-id"), std::nullopt, all));
  ASSERT_TRUE(again) << again.error().display_text();
  EXPECT_EQ(again->messages.size(), 20u);
}

TEST_F(GraphProviderTest, DeltaPagesThatCannotBeTrusted) {
  graph_.add_message("m1", "inbox-id");
  auto provider = full();
  // In each body "%1" stands for the URL of the request being answered. "next link to itself" thus
  // sends the walk back to the page it has just read, which would never end if links already
  // visited were followed.
  const std::pair<const char*, std::string> cases[] = {
      {"both links", R"({"value":[],"@odata.nextLink":"%1","@odata.deltaLink":"%1"})"},
      {"no link", R"({"value":[]})"},
      {"next link to itself", R"({"value":[],"@odata.nextLink":"%1"})"},
      {"link to another host", R"({"value":[],"@odata.deltaLink":"https://evil.example/v1.0/me/x"})"},
      {"message of another folder",
       R"({"value":[{"id":"x","parentFolderId":"other"}],"@odata.deltaLink":"%1"})"},
      {"no value", R"({"@odata.deltaLink":"%1"})"},
  };
  for (const auto& [what, body] : cases) {
    // The init-capture gives the lambda its own copy of the body, since capturing a structured
    // binding by name is not accepted by every compiler. The text is copied again for each request
    // because the replacement below changes it.
    graph_.set_fault([&, body = body](const fake::Request& r) -> std::optional<fake::Response> {
      if (!r.path.ends_with("/delta")) return std::nullopt;
      std::string text = body;
      const std::string self = graph_.server().url(r.target);
      // The search starts from the front after each replacement, which is what fills both places
      // in the "both links" body. It ends because the inserted URL does not contain "%1" itself; a
      // request target with such a percent escape would keep it going.
      for (auto at = text.find("%1"); at != std::string::npos; at = text.find("%1"))
        text.replace(at, 2, self);
      return fake::Response::json(200, text);
    });
    auto result = run(
        provider->sync_folder(ref("inbox-id"), std::nullopt, quillpost_contracts::model::SyncWindow::all()));
    ASSERT_FALSE(result) << what;
    // A message from another folder comes in a page that is otherwise well formed, so it counts as
    // a conflict; the other rows break the shape of the answer and are protocol errors. The name
    // is wrapped in std::string so that the texts are compared and not the pointers.
    EXPECT_EQ(result.error().kind(), std::string(what) == "message of another folder"
                                         ? ProviderErrorKind::Conflict
                                         : ProviderErrorKind::Protocol)
        << what;
  }
}

TEST_F(GraphProviderTest, HeadersReconciliationAndStateRefresh) {
  graph_.add_message("m1", "inbox-id", "Hi", "raw-1");
  graph_.add_message("m2", "projects-id");
  auto provider = read_only();
  // One reference is in the folder asked for, one lies in another folder and one does not exist.
  // The last two are left out without an error, so a caller cannot pair the answer with its
  // request by position and has to match the ids.
  auto headers = run(provider->fetch_headers(ref("inbox-id"), {ref("m1"), ref("m2"), ref("gone")}));
  ASSERT_TRUE(headers) << headers.error().display_text();
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ(headers->at(0).remote.remote_id, "m1");
  EXPECT_EQ(run(provider->fetch_headers(ref("inbox-id"), std::vector<RemoteRef>(201, ref("m1")))).error(),
            invalid_response_error());

  // A migration source does not reconcile: it answers none, without a request.
  graph_.clear_requests();
  // The same doubled id that the full-access provider refuses further down goes through here: a
  // read-only provider answers "none" before it looks at the list.
  auto none = run(provider->reconcile_batch({ref("inbox-id")}, {"m1", "m1"}));
  ASSERT_TRUE(none) << none.error().display_text();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(calls().empty());
  auto writer = full();
  auto reconciled = run(writer->reconcile_batch({ref("inbox-id"), ref("projects-id")}, {"m2", "gone", "m1"}));
  ASSERT_TRUE(reconciled && *reconciled);
  // There is one entry for each id asked, in the order asked: m2, gone, m1. An id that no longer
  // exists keeps its place with an empty list, so unlike fetch_headers this answer can be matched
  // by position.
  ASSERT_EQ((*reconciled)->size(), 3u);
  EXPECT_EQ((*reconciled)->at(0).messages.at(0).folder, ref("projects-id"));
  EXPECT_TRUE((*reconciled)->at(1).messages.empty());
  // m2 exists but lies in Projects, which is not among the folders given. That is a conflict and
  // not an empty entry, as an empty entry would tell the caller that the message is gone.
  EXPECT_EQ(run(writer->reconcile_batch({ref("inbox-id")}, {"m2"})).error(), ProviderError::conflict());
  graph_.clear_requests();
  EXPECT_EQ(run(writer->reconcile_batch({ref("inbox-id")}, {"m1", "m1"})).error(), invalid_response_error());
  EXPECT_TRUE(calls().empty());

  // The state answers the message's received time, flags, keywords and bytes; where it lies is no part of
  // it.
  auto state = run(provider->refresh_message_state(ref("m1")));
  ASSERT_TRUE(state) << state.error().display_text();
  EXPECT_EQ(state->bytes(), "raw-1");
  EXPECT_TRUE(state->folders.empty());

  // Another client marks the message read during the download.
  graph_.set_fault([&](const fake::Request& r) -> std::optional<fake::Response> {
    // The fault serves as a hook here: it changes the message while the download is being
    // answered, then returns nullopt so that the download itself succeeds. The flags from before
    // the download no longer hold after it, and the call must fail rather than join old flags with
    // the bytes.
    if (r.path.ends_with("/$value")) graph_.mark_read("m1", true);
    return std::nullopt;
  });
  EXPECT_EQ(run(provider->refresh_message_state(ref("m1"))).error(), ProviderError::conflict());
}

// Where a message lies is read from its state properties: the message itself is not downloaded.
TEST_F(GraphProviderTest, LocatingAMessageDownloadsNothing) {
  graph_.add_message("m1", "projects-id", "Hi", "raw-1");
  auto provider = read_only();
  graph_.clear_requests();
  auto held = run(provider->locate_message(ref("m1")));
  ASSERT_TRUE(held) << held.error().display_text();
  EXPECT_EQ(*held, (std::vector<RemoteRef>{ref("projects-id")}));
  // A missing message is an error here, not an empty list of folders, so the caller can tell it
  // from an answer.
  EXPECT_EQ(run(provider->locate_message(ref("gone"))).error(), ProviderError::not_found());
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /v1.0/me/messages/m1", "GET /v1.0/me/messages/gone"}));
}

TEST_F(GraphProviderTest, FlagsMovesAndDeletion) {
  for (auto id : {"m1", "m2", "m3"}) graph_.add_message(id, "inbox-id");
  auto provider = full();
  ASSERT_TRUE(run(provider->set_flags({ref("m1"), ref("m2")}, patch_of({{kSeen, true}, {kFlagged, false}}))));
  std::vector<std::string> bodies;
  for (const auto& r : graph_.requests())
    if (r.method == "PATCH") bodies.push_back(r.body);
  // One PATCH goes out per message, with the patched fields and nothing else. Flagged false is
  // written as "notFlagged" and not left out, since leaving it out would keep the flag as it is.
  // The bodies are compared as text, so the order of the keys counts too.
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"flag":{"flagStatus":"notFlagged"},"isRead":true})",
                                              R"({"flag":{"flagStatus":"notFlagged"},"isRead":true})"}));
  EXPECT_TRUE(graph_.message("m2")->read);

  graph_.clear_requests();
  // The bool says whether the change is refused. junk false and draft true succeed without a
  // request, while their opposites are refused. The third row mixes a possible change with an
  // impossible one: the whole patch is refused, and the empty call list after the loop shows that
  // seen was not sent on its own.
  const std::pair<PatchValues, bool> patches[] = {
      {{{&qcs::FlagsPatch::junk, false}}, false},
      {{{&qcs::FlagsPatch::draft, true}}, false},
      {{{kSeen, true}, {&qcs::FlagsPatch::answered, true}}, true},
      {{{&qcs::FlagsPatch::draft, false}}, true},
      {{{&qcs::FlagsPatch::junk, true}}, true},
  };
  for (const auto& [values, refusal] : patches) {
    auto result = run(provider->set_flags({ref("m1")}, patch_of(values)));
    if (refusal) {
      EXPECT_EQ(result.error(), ProviderError::unsupported("Microsoft flag change"));
    } else {
      EXPECT_TRUE(result);
    }
  }
  EXPECT_TRUE(calls().empty());

  auto moved = run(provider->move_messages(
      {RemoteRef{account_, "m1", "ck1"}, RemoteRef{account_, "m3", "ck9"}}, ref("projects-id")));
  ASSERT_TRUE(moved) << moved.error().display_text();
  // The references come back without the third member they were given ("ck1", "ck9"), because a
  // move makes the old value stale. The ids stay the same. When nothing had to move, as in the
  // next call, the given value is still good and is returned.
  EXPECT_EQ(*moved, (std::vector<RemoteRef>{ref("m1"), ref("m3")}));
  EXPECT_EQ(graph_.message("m1")->folder, "projects-id");
  // Already there: the reference comes back as given and nothing is moved.
  graph_.clear_requests();
  auto again = run(provider->move_messages({RemoteRef{account_, "m1", "ck7"}}, ref("projects-id")));
  EXPECT_EQ(*again, (std::vector<RemoteRef>{RemoteRef{account_, "m1", "ck7"}}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /v1.0/me/messages/m1"}));

  // With true the call is refused outright and m2 stays where it is; it does not quietly fall back
  // to Deleted Items. With false the message is moved there.
  EXPECT_EQ(run(provider->delete_messages({ref("m2")}, true)).error(),
            ProviderError::unsupported("Microsoft permanent deletion"));
  ASSERT_TRUE(run(provider->delete_messages({ref("m2")}, false)));
  EXPECT_EQ(graph_.message("m2")->folder, "deleted-id");
  // The provider belongs to account 7, and the reference names account 8. The id alone would find
  // a message, so the account has to be compared as well.
  EXPECT_EQ(
      run(provider->move_messages({RemoteRef{LocalId::from_row(8), "m1", {}}}, ref("inbox-id"))).error(),
      invalid_response_error());
  // A destination whose name is not UTF-8 cannot be written as JSON: the move is not sent, and says so.
  graph_.clear_requests();
  // The byte 0xE9 opens a three-byte UTF-8 sequence and nothing follows it. The lookup of m1 has
  // already gone out when the body for the move fails to be written, hence the one GET in the call
  // list.
  EXPECT_EQ(run(provider->move_messages({ref("m1")}, ref("Archiv\xe9"))).error(),
            ProviderError::protocol("Microsoft change could not be confirmed. Refresh before trying again"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /v1.0/me/messages/m1"}));
  EXPECT_EQ(graph_.message("m1")->folder, "projects-id");
}

TEST_F(GraphProviderTest, DiscardingDraftsThatWereSentMeanwhile) {
  graph_.add_message("d1", "drafts-id");
  graph_.add_message("d2", "drafts-id");
  auto provider = full();
  // This draft is made through the provider so that the fake marks it as a draft. d2 lies in the
  // same folder without that mark, so lying in Drafts is not enough to be discarded.
  auto upload =
      run(provider->save_draft(ref("drafts-id"), "From: ann@example.com\r\nSubject: x\r\n\r\nx", {}));
  ASSERT_TRUE(upload) << upload.error().display_text();
  // d2 is not a draft (it was sent by another client): nothing is moved.
  EXPECT_EQ(run(provider->discard_drafts({*upload, ref("d2")})).error(), ProviderError::conflict());
  // The real draft came first in the list and still has not moved: every entry is checked before
  // the first move. Checking and moving one by one would have thrown this draft away before the
  // conflict was found.
  EXPECT_EQ(graph_.message(upload->remote_id)->folder, "drafts-id");
  ASSERT_TRUE(run(provider->discard_drafts({*upload})));
  EXPECT_EQ(graph_.message(upload->remote_id)->folder, "deleted-id");
}

// The tests use the details of these headers: "BOB" in capitals and a Cc recipient for matching
// against the envelope, and a Message-ID that the receipt returns without its angle brackets. The
// second draft has another id and body, so its bytes count as a new revision.
const std::string kDraft1 =
    "From: Ann <ann@example.com>\r\nTo: BOB@example.com\r\nCc: carol@example.com\r\nSubject: Plan\r\n"
    "Message-ID: <plan-1@example.com>\r\n\r\nFirst revision\r\n";
const std::string kDraft2 =
    "From: Ann <ann@example.com>\r\nTo: BOB@example.com\r\nCc: carol@example.com\r\nSubject: Plan\r\n"
    "Message-ID: <plan-2@example.com>\r\n\r\nSecond revision\r\n";

TEST_F(GraphProviderTest, DraftRevisionsReplaceEachOtherAndTheOldOneGoesToDeletedItems) {
  auto provider = full();
  auto first = run(provider->save_draft(ref("drafts-id"), kDraft1, {}));
  ASSERT_TRUE(first) << first.error().display_text();
  EXPECT_EQ(graph_.message(first->remote_id)->mime, kDraft1);
  // The upload is the very first request, so nothing is looked up before a new draft is sent.
  // Graph takes a message in MIME form as text/plain; with a JSON content type the body would be
  // read as a message object. The time zone preference of the reads is absent here.
  const auto upload = graph_.requests().at(0);
  EXPECT_EQ(upload.header("Content-Type"), "text/plain");
  EXPECT_EQ(upload.header("Prefer"), R"(IdType="ImmutableId")");

  // The same bytes again: no second upload, the same draft.
  graph_.clear_requests();
  // No earlier draft is passed, yet the same reference comes back: the bytes themselves identify
  // the draft. The single GET looks the draft up again before its reference is handed out.
  EXPECT_EQ(run(provider->save_draft(ref("drafts-id"), kDraft1, {})), *first);
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /v1.0/me/messages/" + first->remote_id}));

  // The next revision replaces the first, which is moved to Deleted Items, never deleted for good.
  auto second = run(provider->save_draft(ref("drafts-id"), kDraft2, *first));
  ASSERT_TRUE(second) << second.error().display_text();
  EXPECT_NE(second->remote_id, first->remote_id);
  EXPECT_EQ(graph_.ids_in("deleted-id"), (std::vector<std::string>{first->remote_id}));
  EXPECT_EQ(graph_.ids_in("drafts-id"), (std::vector<std::string>{second->remote_id}));
  for (const auto& call : calls()) EXPECT_EQ(call.find("permanentDelete"), std::string::npos) << call;

  // The same bytes recorded for another folder are a conflict; a draft too large is refused unsent.
  EXPECT_EQ(run(provider->save_draft(ref("inbox-id"), kDraft2, {})).error(), ProviderError::conflict());
  graph_.clear_requests();
  // One byte over the limit: 3000001 against 3000000. The error carries the limit, and the size is
  // checked before anything is sent or looked up.
  EXPECT_EQ(run(provider->save_draft(ref("drafts-id"), std::string(3000001, 'x'), {})).error(),
            ProviderError::too_large(3000000));
  EXPECT_TRUE(calls().empty());
}

TEST_F(GraphProviderTest, AnUnconfirmedUploadIsNeverRepeated) {
  auto provider = full();
  struct Case {
    const char* what;
    fake::Response answer;
    std::string text;
  };
  // The connection closes without a single byte of an answer. The service may or may not have
  // stored the draft by then, and the provider has no way to know.
  fake::Response dropped;
  dropped.raw = "";
  dropped.close = true;
  // Answers whose body breaks off after the head: the status has been seen.
  fake::Response created_cut = fake::Response::json(201, R"({"id":"d-cut","isDraft":true})");
  created_cut.reset_after = 5;
  fake::Response refused_cut = fake::Response::json(503, R"({"error":{"code":"ServiceUnavailable"}})");
  refused_cut.reset_after = 3;
  // The wording follows how much of the answer was seen. A 503 cut short reads like a complete
  // 503, because its status had arrived, while a 201 cut short is an invalid response, as the new
  // draft's id cannot be relied on. Whatever the wording, the second try below is refused in the
  // same way.
  const Case cases[] = {
      {"connection dropped", dropped, "Microsoft draft upload could not be confirmed"},
      {"503", fake::Response::retry_after(503, "5"),
       "Microsoft draft upload was not confirmed. Check Drafts before retrying"},
      {"201 cut short", created_cut, "Invalid Microsoft Graph response or continuation"},
      {"503 cut short", refused_cut,
       "Microsoft draft upload was not confirmed. Check Drafts before retrying"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The number at the end gives each row its own bytes, such as kDraft1 followed by "1". With
    // equal bytes the second row would be stopped by what the first one left behind and would
    // never reach the fake.
    const std::string raw = kDraft1 + std::to_string(++n);
    graph_.set_fault([&](const fake::Request& r) -> std::optional<fake::Response> {
      if (r.method == "POST") return c.answer;
      return std::nullopt;
    });
    EXPECT_EQ(run(provider->save_draft(ref("drafts-id"), raw, {})).error(), ProviderError::protocol(c.text))
        << c.what;
    graph_.set_fault(nullptr);
    graph_.clear_requests();
    // The fault is gone, so the service would take this upload. The refusal comes from what the
    // provider noted about the first try, and it comes without a request; sending again could
    // leave two copies in Drafts.
    EXPECT_EQ(run(provider->save_draft(ref("drafts-id"), raw, {})).error(),
              ProviderError::protocol(
                  "A previous Microsoft draft upload was not confirmed. Check Drafts in Outlook "
                  "before creating another draft"))
        << c.what;
    EXPECT_TRUE(calls().empty()) << c.what;
  }
  // Another revision goes through.
  EXPECT_TRUE(run(provider->save_draft(ref("drafts-id"), kDraft2, {})));
}

TEST_F(GraphProviderTest, SendingASavedDraft) {
  auto provider = full();
  // The envelope is checked against the headers of the draft without regard to letter case: ANN,
  // bob and Carol all match. dave is in no header, so he becomes a Bcc recipient, and being listed
  // twice he is added twice.
  qcs::SmtpEnvelope envelope;
  envelope.from = "ANN@example.com";
  envelope.to = {"bob@example.com", "Carol@Example.com", "dave@example.com", "dave@example.com"};
  envelope.request_delivery_receipt = true;
  // Never saved as a draft: nothing is sent.
  EXPECT_EQ(run(provider->send_message(kDraft1, envelope, true)).error(), invalid_response_error());
  EXPECT_EQ(run(provider->send_message(kDraft1, envelope, false)).error(),
            ProviderError::unsupported("Microsoft submission always saves a sent copy"));

  auto draft = run(provider->save_draft(ref("drafts-id"), kDraft1, {}));
  ASSERT_TRUE(draft);
  auto receipt = run(provider->send_message(kDraft1, envelope, true));
  ASSERT_TRUE(receipt) << receipt.error().display_text();
  // The receipt points at the draft itself. Its id still holds after the send although the message
  // now lies in Sent Items, so the caller can go on using the reference it already has.
  EXPECT_EQ(receipt->remote, *draft);
  EXPECT_EQ(receipt->message_id, "plan-1@example.com");
  const auto sent = graph_.message(draft->remote_id).value();
  EXPECT_EQ(sent.folder, "sent-id");
  EXPECT_FALSE(sent.draft);
  EXPECT_TRUE(sent.receipt);
  EXPECT_EQ(
      sent.bcc.dump(),
      R"([{"emailAddress":{"address":"dave@example.com"}},{"emailAddress":{"address":"dave@example.com"}}])");
  // The record is keyed by the fingerprint of the exact bytes and not by the Message-ID, so
  // changing one byte makes another submission. The stored JSON is compared as text, which fixes
  // its members and their order.
  EXPECT_EQ(state_->entries().at("submission:" + quillpost_contracts::identity::fingerprint_to_hex(
                                                     quillpost_contracts::identity::fingerprint_of(kDraft1))),
            R"({"accepted":true,"id":")" + draft->remote_id + "\"}");

  // Sent already: the same bytes are refused and nothing is posted.
  graph_.clear_requests();
  EXPECT_EQ(run(provider->send_message(kDraft1, envelope, true)).error(), ProviderError::conflict());
  for (const auto& call : calls()) EXPECT_EQ(call.find("/send"), std::string::npos);

  // A header recipient the envelope does not list, or a sender that differs, refuses the send.
  auto second = run(provider->save_draft(ref("drafts-id"), kDraft2, {}));
  ASSERT_TRUE(second);
  // carol stands in the Cc header but not in this envelope. Graph sends a draft to the recipients
  // in the draft, so going ahead would reach someone the envelope leaves out. The reverse case, an
  // address the header lacks, is allowed and becomes Bcc.
  auto partial = envelope;
  partial.to = {"bob@example.com"};
  EXPECT_EQ(run(provider->send_message(kDraft2, partial, true)).error(), invalid_response_error());
  auto other_sender = envelope;
  other_sender.from = "mallory@example.com";
  EXPECT_EQ(run(provider->send_message(kDraft2, other_sender, true)).error(), invalid_response_error());
  // The added entry holds a line break followed by what reads as a header line. The other
  // recipients are in order, yet the whole send is refused; the entry is neither trimmed nor
  // skipped.
  auto control = envelope;
  control.to.push_back("eve@example.com\nBcc: x@y");
  EXPECT_EQ(run(provider->send_message(kDraft2, control, true)).error(), invalid_response_error());
}

TEST_F(GraphProviderTest, AThrottledSendIsNotRepeated) {
  auto provider = full();
  ASSERT_TRUE(run(provider->save_draft(ref("drafts-id"), kDraft1, {})));
  qcs::SmtpEnvelope envelope{false, "ann@example.com", {"bob@example.com", "carol@example.com"}};
  graph_.set_fault([](const fake::Request& r) -> std::optional<fake::Response> {
    if (r.path.ends_with("/send")) return fake::Response::retry_after(429, "0");
    return std::nullopt;
  });
  auto first = run(provider->send_message(kDraft1, envelope, true));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ProviderErrorKind::Throttled);
  EXPECT_EQ(first.error().throttle()->retry_after.seconds, 0u) << "a change's written 0 stays 0";
  graph_.set_fault(nullptr);
  // The service would accept the send now, but the first attempt still counts. Even a 429, which
  // asks for a later retry, does not open these bytes for a second send.
  EXPECT_EQ(run(provider->send_message(kDraft1, envelope, true)).error(), ProviderError::conflict());
}

TEST_F(GraphProviderTest, MigrationInventoryPages) {
  for (int i = 10; i < 15; ++i) graph_.add_message("m" + std::to_string(i), "inbox-id");
  graph_.set_page_size(2);
  auto provider = read_only();
  // The identity is made from the user id given at creation; the test has not called connect
  // before asking for it.
  EXPECT_EQ(run(provider->migration_identity()).value(), std::optional<std::string>("graph:user-1"));
  std::vector<std::string> seen;
  std::optional<std::string> token;
  int pages = 0;
  // Five messages at two a page come as 2, 2 and 1, and the third page has no next cursor, which
  // ends the loop. An empty token asks for the first page. The bound of 10 is there so that a
  // cursor that never ends fails the count below instead of hanging the test.
  do {
    auto page = run(provider->migration_inventory_page(ref("inbox-id"), token));
    ASSERT_TRUE(page) << page.error().display_text();
    for (const auto& item : page->items) seen.push_back(item.remote_id);
    token = page->next_cursor;
    ++pages;
  } while (token && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"m10", "m11", "m12", "m13", "m14"}));

  auto page = run(provider->migration_inventory_page(ref("inbox-id"), std::nullopt));
  graph_.clear_requests();
  // The cursor was made for Inbox and is offered for Projects. The folder is compared before the
  // link is used, so the refusal costs no request.
  EXPECT_EQ(run(provider->migration_inventory_page(ref("projects-id"), page->next_cursor)).error(),
            invalid_response_error());
  EXPECT_TRUE(calls().empty());
}

// A service whose next links never end (each page new items and a new link). Every walk stops at its
// bound with the error that names it; a walk that goes on over many calls through its token is bounded
// across them, and once there the next call stops without asking again. Past `guard` pages the fake
// refuses, so that a walk without bounds fails the test instead of running for ever.
class EndlessGraphTest : public GraphProviderTest {
 protected:
  // The guard is compared with a page count that runs on through the whole test, so it must exceed
  // the sum of all walks in it. In the folder test that is 101 + 101 = 202 pages below 400, then
  // 202 + 10000 = 10202 below 21000. It is captured by value because the fault outlives this call.
  void endless(FakeGraph::Endless what, std::size_t per_page, std::uint64_t guard) {
    graph_.set_endless(what, per_page);
    graph_.set_fault([this, guard](const fake::Request&) -> std::optional<fake::Response> {
      if (graph_.endless_pages() >= guard) return FakeGraph::error(400, "EndlessGuard");
      return std::nullopt;
    });
  }
};

TEST_F(EndlessGraphTest, AnEndlessFolderListStopsAtItsBounds) {
  // A thousand new folders a page: the listing ends at 100000 folders, on the page that brings the next.
  endless(FakeGraph::Endless::FolderList, 1000, 400);
  auto provider = read_only();
  auto many = run(provider->list_folders());
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(),
            ProviderError::protocol(
                "Microsoft mail folder list exceeds the safe synchronization limit of 100000 folders"));
  // A hundred pages of a thousand folders reach exactly 100000, which is still allowed. Page 101
  // goes past it and ends the walk.
  EXPECT_EQ(graph_.endless_pages(), 101u);
  // The provider keeps nothing of it: the same listing walks again.
  EXPECT_EQ(run(provider->list_folders()).error(), many.error());
  EXPECT_EQ(graph_.endless_pages(), 202u);

  // One folder a page: the listing ends after 10000 pages.
  endless(FakeGraph::Endless::FolderList, 1, 21000);
  // The count is not assumed to start again from zero, so the pages of this walk are taken as a
  // difference. At one folder a page the walk holds 10000 folders when it stops, far below the
  // folder limit, so this part reaches the page limit alone.
  const auto before = graph_.endless_pages();
  auto slow = run(read_only()->list_folders());
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(),
            ProviderError::protocol(
                "Microsoft mail folder list exceeds the safe synchronization limit of 10000 pages"));
  EXPECT_EQ(graph_.endless_pages() - before, 10000u);
}

TEST_F(EndlessGraphTest, AnEndlessDeltaFailsAfterTenThousandPages) {
  endless(FakeGraph::Endless::MessageDelta, 1, 10500);
  auto provider = full();
  const auto all = quillpost_contracts::model::SyncWindow::all();
  // The guard lies 500 pages above the expected stop. Without a bound of its own the walk would
  // run into the guard's 400, and both the error and the page count below would differ.
  auto step = run(provider->sync_folder(ref("inbox-id"), std::nullopt, all));
  ASSERT_FALSE(step) << "the walk was not stopped";
  EXPECT_EQ(step.error(), invalid_response_error());
  EXPECT_EQ(graph_.endless_pages(), 10000u) << "the page after the ten thousandth is not asked for";
}

// Each inventory page is a call of its own, one request, and its token is the folder's four-member
// cursor: how far to walk is the caller's choice.
TEST_F(EndlessGraphTest, EachInventoryPageIsOneRequestWithAFourMemberToken) {
  endless(FakeGraph::Endless::FolderMessages, 1, 100);
  auto provider = read_only();
  std::optional<std::string> token;
  for (int page = 0; page < 50; ++page) {
    SCOPED_TRACE(page);
    const auto before = graph_.endless_pages();
    auto answered = run(provider->migration_inventory_page(ref("inbox-id"), token));
    ASSERT_TRUE(answered) << answered.error().display_text();
    EXPECT_EQ(graph_.endless_pages(), before + 1);
    ASSERT_TRUE(answered->next_cursor);
    auto cursor = read_cursor(*answered->next_cursor);
    ASSERT_TRUE(cursor);
    // Reading the token and writing it again must give the same text. Anything carried beyond the
    // members of Cursor, such as a running page count, would be lost on the way and show up as a
    // difference.
    EXPECT_EQ(write_cursor(*cursor), *answered->next_cursor);
    token = answered->next_cursor;
  }
}

TEST_F(GraphProviderTest, ReadOnlySourceRefusesEveryChangeWithoutARequest) {
  graph_.add_message("m1", "inbox-id");
  auto provider = read_only();
  const auto refused = ProviderError::unsupported(kReadOnly);
  EXPECT_EQ(run(provider->set_flags({ref("m1")}, patch_of({{kSeen, true}}))).error(), refused);
  // The lists are empty here and in the next call, and still the answer is a refusal and not a
  // success with nothing to do. The access check has to come before any shortcut for empty input,
  // or a read-only source would seem to accept changes.
  EXPECT_EQ(run(provider->move_messages({}, ref("inbox-id"))).error(), refused);
  EXPECT_EQ(run(provider->delete_messages({}, false)).error(), refused);
  EXPECT_EQ(run(provider->discard_drafts({ref("m1")})).error(), refused);
  EXPECT_EQ(run(provider->delete_transferred_source(ref("m1"))).error(), refused);
  EXPECT_EQ(run(provider->save_draft(ref("drafts-id"), "x", {})).error(), refused);
  EXPECT_EQ(run(provider->send_message("x", {}, true)).error(), refused);
  EXPECT_TRUE(calls().empty());
  // Slots no Microsoft account offers, even with full access.
  auto writer = full();
  // The full-access provider gives the very same error as the read-only one, text included. The
  // message therefore does not tell a caller which of the two kinds of provider it holds.
  EXPECT_EQ(run(writer->create_folder({}, "x")).error(), refused);
  EXPECT_EQ(run(writer->copy_messages({ref("m1")}, ref("inbox-id"))).error(), refused);
  EXPECT_EQ(run(writer->search({})).error(), refused);
  EXPECT_EQ(run(writer->import_message(ref("inbox-id"), {})).error(), refused);
  EXPECT_TRUE(calls().empty());
  // Reads work for a migration source: its mail can be listed and synchronised.
  EXPECT_TRUE(run(
      provider->sync_folder(ref("inbox-id"), std::nullopt, quillpost_contracts::model::SyncWindow::all())));
  EXPECT_EQ(run(provider->delete_transferred_source(ref("m1"))).error(), refused);
  // The same call on the same message is refused by the read-only provider just above. Here the
  // source goes to Deleted Items and is not erased, so a transferred message can still be brought
  // back.
  ASSERT_TRUE(run(writer->delete_transferred_source(ref("m1"))));
  EXPECT_EQ(graph_.message("m1")->folder, "deleted-id");
}

}  // namespace
}  // namespace quillpost_graph
