// The draft tools over a real core: two server accounts, a message to reply to in each, and a grant of the
// first. A draft is created, read, changed at its revision and discarded; every refusal saves nothing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/drafting.hpp"
#include "quillpost_agents/tools/mail_reading.hpp"
#include "quillpost_platform/base64.hpp"
#include "tool_fixture.hpp"

namespace {

using nlohmann::json;
using quillpost_agents::Grant;
using quillpost_contracts::model::FolderRole;
using quillpost_core::testing::build_mail;

// Fixture for the draft tools. Account a has an inbox and a Drafts folder, account b only an
// inbox, and each inbox holds one message. The tests go through call(), which takes a tool name,
// JSON arguments and a grant, and most grants cover account a alone, so b supplies whatever lies
// outside. The revision returned by one call is what the next change must name, so the order of
// calls within a test matters. Refusals are checked by their error and by what the database or the
// draft still holds afterwards.
class DraftingTools : public quillpost_agents::testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    a = add_account("a@example.org");
    b = add_account("b@example.org");
    // Account b is left without a Drafts folder on purpose: the test of where a draft may be made
    // expects its creation there to fail with "Synchronize the Drafts folder first".
    add_folders(a, {{"INBOX", FolderRole::Inbox}, {"Drafts", FolderRole::Drafts}});
    const auto a_inbox = query_int("SELECT id FROM folders WHERE role='inbox' AND account_id=" + id(a));
    const auto b_inbox = add_folders(b, {{"INBOX", FolderRole::Inbox}})["INBOX"];
    // in_a is the message that replies and the attachment record name as their source. in_b is its
    // counterpart in b, which a grant of a alone must not reach.
    in_a = add_message(a, a_inbox, "1", build_mail({}));
    in_b = add_message(b, b_inbox, "2", build_mail({}));
    quillpost_agents::tools::add_drafting_tools(tools);
    quillpost_agents::tools::add_mail_reading_tools(tools);
  }

  // Counts draft rows of both accounts together, so a draft saved under the wrong account would
  // show up as well.
  std::int64_t drafts() { return query_int("SELECT COUNT(*) FROM messages WHERE draft=1"); }

  std::int64_t a = 0, b = 0, in_a = 0, in_b = 0;
};

// Follows one draft through its whole life. Each changing call after the first sets its own
// request_id beforehand; draft_get in between goes out under the one already set.
TEST_F(DraftingTools, ADraftIsCreatedReadChangedAtItsRevisionAndDiscarded) {
  auto made = call("draft_create",
                   {{"account_id", id(a)},
                    {"to", json::array({json{{"name", "Bob"}, {"email", "bob@example.org"}}})},
                    {"subject", "Plans"},
                    {"text", "See you"}},
                   grant_of({a}));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ((*made)["subject"], "Plans");
  EXPECT_EQ((*made)["to"][0]["email"], "bob@example.org");
  // The id is a JSON string, which is why it can be joined straight into the SQL further down and
  // passed back as an argument unchanged.
  const std::string draft = (*made)["id"].get<std::string>();
  // Kept for the rest of the test: it is the right revision for the first update and the outdated
  // one for the second.
  const auto first = (*made)["revision"].get<std::uint32_t>();

  auto read = call("draft_get", {{"id", draft}}, grant_of({a}));
  ASSERT_TRUE(read) << read.error().message;
  // Reading must not advance the revision, or the update below would already be refused.
  EXPECT_EQ((*read)["revision"], first);
  EXPECT_EQ((*read)["text"], "See you");

  request_id = "request-0002";
  // Only the subject is sent. A field missing from the arguments keeps its saved value, so the
  // text must come back as it was created.
  auto changed =
      call("draft_update", {{"id", draft}, {"revision", first}, {"subject", "New plans"}}, grant_of({a}));
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ((*changed)["subject"], "New plans");
  EXPECT_EQ((*changed)["text"], "See you");  // left as it was
  const auto second = (*changed)["revision"].get<std::uint32_t>();
  // The test relies only on the revision being different, not on how far it moves.
  EXPECT_NE(second, first);

  request_id = "request-0003";
  // This repeats the revision that the update above has used up. The discard below then succeeds
  // at the second revision, which shows that the refused update did not move it.
  auto stale = call("draft_update", {{"id", draft}, {"revision", first}, {"subject", "Old"}}, grant_of({a}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code.name(), "Conflict");
  EXPECT_EQ(stale.error().message, "Draft revision changed");

  request_id = "request-0004";
  auto discarded = call("draft_discard", {{"id", draft}, {"revision", second}}, grant_of({a}));
  ASSERT_TRUE(discarded) << discarded.error().message;
  // The whole object is compared, so an extra field in the answer fails the test too.
  EXPECT_EQ(*discarded, (json{{"id", draft}, {"status", "discarded"}}));
  // The draft still waits for its server copy's deletion: it lies within the grant as any stored message
  // does, and the core refuses to open it for editing.
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE id=" + draft), 1);
  // The update names the revision the discard was given. A stale revision also answers "Conflict",
  // so the message is what tells the two refusals apart.
  for (const auto& [tool, arguments] : std::vector<std::pair<const char*, json>>{
           {"draft_get", {{"id", draft}}},
           {"draft_update", {{"id", draft}, {"revision", second}, {"subject", "Again"}}}}) {
    SCOPED_TRACE(tool);
    request_id = std::string("request-gone-") + tool;
    auto gone = call(tool, arguments, grant_of({a}));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code.name(), "Conflict");
    EXPECT_EQ(gone.error().message, "Draft is queued for sending or discard and cannot be edited");
  }
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE id=" + draft), 1);  // nothing saved again
}

// A new message starts with a formatted body (the sender's name as a paragraph) and a reply with a quote in
// both bodies. The body the agent writes is the message: one body given alone replaces the other too, so the
// recipient never reads the prepared one beside it, and a formatted body gives the text part its words even
// beside a text that says something else (the user approving the send would read one, a recipient the other).
TEST_F(DraftingTools, TheBodyTheAgentWritesIsTheOnlyOneTheDraftCarries) {
  // content holds only the body arguments; the loop adds the account, the kind and the source to
  // them.
  struct Case {
    const char* name;
    json content;
    json text;  // what the saved draft's text and formatted body are then
    json html;
  };
  // A null html means that the draft carries no formatted body. In the second case the text given
  // is dropped for the words of the formatted one, "See you". In the third, two paragraphs become
  // two lines of text joined by CRLF, and the bold tags leave no trace.
  const std::vector<Case> cases = {
      {"text alone", {{"text", "See you"}}, "See you", nullptr},
      {"text and formatted",
       {{"text", "Nothing to see here"}, {"html", "<p>See <b>you</b></p>"}},
       "See you",
       "<p>See <b>you</b></p>"},
      {"formatted alone",
       {{"html", "<p>Only <b>this</b></p><p>and that</p>"}},
       "Only this\r\nand that",
       "<p>Only <b>this</b></p><p>and that</p>"},
  };
  // Runs on across both loops, so the two kinds with three cases each use request-body-1 to
  // request-body-6 and no id repeats.
  int n = 0;
  // A new message has no source, marked by null. The reply takes in_a, so that there is a quoted
  // message for the agent's body to replace.
  for (const auto& [kind, source] : {std::pair<const char*, json>{"new", nullptr}, {"reply", id(in_a)}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      // Works on a copy, because the same case is used again for the other kind.
      json arguments = c.content;
      arguments["account_id"] = id(a);
      arguments["kind"] = kind;
      // The argument must be left out for a new message, since a source given with one is refused.
      if (!source.is_null()) arguments["source_id"] = source;
      request_id = "request-body-" + std::to_string(++n);
      auto made = call("draft_create", arguments, grant_of({a}));
      ASSERT_TRUE(made) << made.error().message;
      EXPECT_EQ((*made)["html"], c.html);
      EXPECT_EQ((*made)["text"], c.text);
    }
  }

  // A text alone also replaces the formatted body of a saved draft.
  request_id = "request-body-update-1";
  // Starts with both bodies saved, so that the update below has a formatted body to remove.
  auto made = call("draft_create", {{"account_id", id(a)}, {"html", "<p>First</p>"}, {"text", "First"}},
                   grant_of({a}));
  ASSERT_TRUE(made) << made.error().message;
  // What an agent reads back is the draft record alone.
  EXPECT_FALSE(made->contains("content_is_untrusted")) << made->dump();
  EXPECT_FALSE(made->contains("untrusted_fields")) << made->dump();
  request_id = "request-body-update-2";
  // The id and revision go back exactly as JSON returned them. The revision thus stays a number;
  // sent as a string it would be refused.
  auto changed =
      call("draft_update", {{"id", (*made)["id"]}, {"revision", (*made)["revision"]}, {"text", "Second"}},
           grant_of({a}));
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ((*changed)["text"], "Second");
  EXPECT_EQ((*changed)["html"], nullptr);
}

// Creating a draft needs more than the account: its Drafts folder must exist and be covered by the
// grant. The three calls show the folder missing, the folder left out of the grant, and the folder
// granted.
TEST_F(DraftingTools, ADraftIsMadeOnlyWhereItsAccountsDraftsFolderLiesInTheGrant) {
  const auto a_inbox = query_int("SELECT id FROM folders WHERE role='inbox' AND account_id=" + id(a));
  const auto a_drafts = query_int("SELECT id FROM folders WHERE role='drafts' AND account_id=" + id(a));
  // The grant covers b in full, so this is a Protocol error about the missing folder and not a
  // refusal of access.
  auto unsynced = call("draft_create", {{"account_id", id(b)}, {"subject", "Hi"}}, grant_of({b}));
  ASSERT_FALSE(unsynced);
  EXPECT_EQ(unsynced.error().code.name(), "Protocol");
  EXPECT_EQ(unsynced.error().message, "Synchronize the Drafts folder first");
  // Here the account is granted but narrowed to its inbox, so the draft would land in a folder the
  // grant does not cover.
  auto outside = call("draft_create", {{"account_id", id(a)}, {"subject", "Hi"}}, grant_of({a}, {a_inbox}));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, quillpost_agents::texts::kForbidden);
  // Checked before the last call, which does create a draft.
  EXPECT_EQ(drafts(), 0);
  EXPECT_TRUE(call("draft_create", {{"account_id", id(a)}, {"subject", "Hi"}}, grant_of({a}, {a_drafts})));
}

// Makes one valid draft, then sends it and the account a table of bad requests, each with the
// error code and message expected.
TEST_F(DraftingTools, EveryRefusalHasItsFixedRecordAndSavesNothing) {
  namespace texts = quillpost_agents::tools::texts;
  auto made = call("draft_create", {{"account_id", id(a)}, {"subject", "Kept"}}, grant_of({a}));
  ASSERT_TRUE(made) << made.error().message;
  const std::string draft = (*made)["id"].get<std::string>();
  const auto revision = (*made)["revision"].get<std::uint32_t>();
  const std::string forbidden(quillpost_agents::texts::kForbidden);
  json many = json::array();
  // The addresses r0 to r100 are all different and well formed, so the number of recipients is
  // what gets refused.
  for (int i = 0; i < 101; ++i) many.push_back(json{{"email", "r" + std::to_string(i) + "@example.org"}});
  // The record has its fields filled in, so that the case using it is refused for the missing
  // permission and not for its form.
  json attachment = json::array({json{{"source_id", id(in_a)},
                                      {"fingerprint", json(std::vector<int>(32, 0))},
                                      {"part_id", "2"},
                                      {"filename", "a.txt"},
                                      {"mime_type", "text/plain"},
                                      {"size", 1},
                                      {"content_id", nullptr}}});
  struct Case {
    std::string name;
    std::string tool;
    json arguments;
    std::string code;
    std::string message;
  };
  // All cases run with a grant of account a. A revision that is missing or not a JSON integer
  // gives kRevisionRequired, which includes 1.0, a floating-point number in JSON. An integer out
  // of range gives kInvalidRevision: 0, or 4294967296, which is 2^32 and would turn into 0 if cut
  // to 32 bits. An existing message of b answers Forbidden, while an id that matches nothing
  // answers NotFound.
  const std::vector<Case> cases = {
      {"account outside the grant", "draft_create", {{"account_id", id(b)}}, "Forbidden", forbidden},
      {"unknown kind",
       "draft_create",
       {{"account_id", id(a)}, {"kind", "resend"}},
       "Protocol",
       std::string(texts::kUnsupportedKind)},
      {"source with a new message",
       "draft_create",
       {{"account_id", id(a)}, {"source_id", id(in_a)}},
       "Protocol",
       std::string(texts::kReopenWithGet)},
      {"reply to a message of another account",
       "draft_create",
       {{"account_id", id(a)}, {"kind", "reply"}, {"source_id", id(in_b)}},
       "Forbidden",
       forbidden},
      {"recipients not an array",
       "draft_create",
       {{"account_id", id(a)}, {"to", "bob@example.org"}},
       "Protocol",
       std::string(texts::kRecipientsArray)},
      {"recipient with another key",
       "draft_create",
       {{"account_id", id(a)}, {"cc", json::array({json{{"email", "x@example.org"}, {"type", "cc"}}})}},
       "Protocol",
       std::string(texts::kUnknownArgument)},
      {"recipient not an object",
       "draft_create",
       {{"account_id", id(a)}, {"bcc", json::array({"x@example.org"})}},
       "Protocol",
       std::string(texts::kArgumentsNotObject)},
      {"subject null",
       "draft_create",
       {{"account_id", id(a)}, {"subject", nullptr}},
       "Protocol",
       std::string(quillpost_agents::texts::kInvalidRequestFields)},
      {"subject over its limit",
       "draft_create",
       {{"account_id", id(a)}, {"subject", std::string(4097, 's')}},
       "Protocol",
       std::string(texts::kDraftLimits)},
      {"too many recipients",
       "draft_create",
       {{"account_id", id(a)}, {"to", many}},
       "Protocol",
       std::string(texts::kDraftLimits)},
      {"draft of another account", "draft_get", {{"id", id(in_b)}}, "Forbidden", forbidden},
      {"unknown draft", "draft_get", {{"id", "424242"}}, "NotFound", "Item not found"},
      {"revision missing",
       "draft_update",
       {{"id", draft}, {"subject", "x"}},
       "Protocol",
       std::string(texts::kRevisionRequired)},
      {"revision a string",
       "draft_update",
       {{"id", draft}, {"revision", std::to_string(revision)}},
       "Protocol",
       std::string(texts::kRevisionRequired)},
      {"revision a fraction",
       "draft_discard",
       {{"id", draft}, {"revision", 1.0}},
       "Protocol",
       std::string(texts::kRevisionRequired)},
      {"revision zero",
       "draft_discard",
       {{"id", draft}, {"revision", 0}},
       "Protocol",
       std::string(texts::kInvalidRevision)},
      {"revision beyond 32 bits",
       "draft_discard",
       {{"id", draft}, {"revision", 4294967296ULL}},
       "Protocol",
       std::string(texts::kInvalidRevision)},
      {"attachment without the attachments permission",
       "draft_update",
       {{"id", draft}, {"revision", revision}, {"attachments", attachment}},
       "Forbidden",
       forbidden},
  };
  // Taken after the valid draft was made, so that draft is part of the number every case must
  // leave unchanged.
  const std::int64_t before = drafts();
  for (const Case& c : cases) {
    request_id = "refused-" + c.name.substr(0, 10);
    auto outcome = call(c.tool, c.arguments, grant_of({a}));
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().code.name(), c.code) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
    // Counted inside the loop so that a failure names the case that saved something.
    EXPECT_EQ(drafts(), before) << c.name;
  }
  // The count cannot reveal a refused update that still changed the existing draft, so its
  // revision and subject are compared as well.
  auto kept = call("draft_get", {{"id", draft}}, grant_of({a}));
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ((*kept)["revision"], revision);
  EXPECT_EQ((*kept)["subject"], "Kept");
}

// This program's own temporary location, set before any thread starts: the attach test counts the
// staging folders left there, which other programs running beside it (the real-server agent tests,
// other work trees) would add to in a shared /tmp.
const std::filesystem::path kPrivateTemp = [] {
  // mkdtemp needs the six X characters at the end and overwrites them in place, so the pattern has
  // to be a writable string. After the call it holds the name of the directory made.
  std::string pattern = (std::filesystem::temp_directory_path() / "qp-agent-tools-XXXXXX").string();
  // If no directory can be made, the shared one is used. Returning here comes before TMPDIR is
  // changed and before the removal is registered, so the shared directory is not deleted at exit.
  if (::mkdtemp(pattern.data()) == nullptr) return std::filesystem::temp_directory_path();
  ::setenv("TMPDIR", pattern.c_str(), 1);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(kPrivateTemp, ignored);
  });
  return std::filesystem::path(pattern);
}();

// The staging folders the attach tool leaves in the temporary location.
std::size_t staging_folders() {
  std::size_t n = 0;
  // The location is looked up on each call and follows TMPDIR, so this reads the private directory
  // set up above. Only its top level is searched.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    if (entry.path().filename().string().starts_with("quillpost-agent-")) ++n;
  }
  return n;
}

// Tries every refused attachment first and the accepted one last, all against one draft and the
// revision it was created with.
TEST_F(DraftingTools, AnAttachmentIsAddedAtTheRevisionReadFromBase64UnderAPlainName) {
  namespace texts = quillpost_agents::tools::texts;
  Grant grant = grant_of({a});
  // grant_of leaves this permission off, as the grant named without shows further down.
  grant.permissions.attachments = true;
  auto made = call("draft_create", {{"account_id", id(a)}, {"subject", "With a file"}}, grant);
  ASSERT_TRUE(made) << made.error().message;
  const std::string draft = (*made)["id"].get<std::string>();
  const auto revision = (*made)["revision"].get<std::uint32_t>();
  // Five bytes before encoding; the size reported for the attachment at the end must be 5, not the
  // length of the encoded text.
  const std::string data = quillpost_platform::base64_encode("hello");
  // Builds a full set of arguments. The case with a missing name has to write its own object,
  // because this one puts a filename in each time.
  const auto attach = [&](json name, json content, json at) {
    return json{{"id", draft},
                {"revision", std::move(at)},
                {"filename", std::move(name)},
                {"data_base64", std::move(content)}};
  };
  const std::size_t folders_before = staging_folders();
  // Each case brings its own grant, since one of them differs from the others only in that.
  struct Case {
    std::string name;
    json arguments;
    Grant grant;
    std::string code;
    std::string message;
  };
  Grant without = grant_of({a});
  // The stale case uses revision + 1, so a number ahead of the draft conflicts just as an old one
  // does. The right-to-left override would make "report", the mark and "txt.exe" display as
  // "reportexe.txt", hiding the real ending. A name of 181 characters is over the limit, and
  // 4,194,305 bytes is 4 * 1024 * 1024 + 1, a single byte too many.
  const std::vector<Case> cases = {
      {"without the attachments permission", attach("a.txt", data, revision), without, "Forbidden",
       std::string(quillpost_agents::texts::kForbidden)},
      {"stale revision", attach("a.txt", data, revision + 1), grant, "Conflict",
       std::string(texts::kRevisionChanged)},
      {"a path", attach("../a.txt", data, revision), grant, "Protocol", std::string(texts::kPlainFilename)},
      {"dot dot", attach("..", data, revision), grant, "Protocol", std::string(texts::kPlainFilename)},
      {"a right-to-left override", attach("report\u202Etxt.exe", data, revision), grant, "Protocol",
       std::string(texts::kPlainFilename)},
      {"name over its limit", attach(std::string(181, 'n'), data, revision), grant, "Protocol",
       std::string(texts::kStringLimit)},
      {"name missing", json{{"id", draft}, {"revision", revision}, {"data_base64", data}}, grant, "Protocol",
       std::string(texts::kRequiredString)},
      {"not base64", attach("a.txt", "@@@", revision), grant, "Protocol", std::string(texts::kInvalidBase64)},
      {"over 4 MiB",
       attach("a.txt", quillpost_platform::base64_encode(std::string(4'194'305, 'x')), revision), grant,
       "Protocol", std::string(texts::kAttachmentSize)},
  };
  for (const Case& c : cases) {
    request_id = "refused-" + c.name.substr(0, 10);
    auto outcome = call("draft_attach", c.arguments, c.grant);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().code.name(), c.code) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
  }
  request_id = "request-attach";
  // Uses the same revision as the refused calls. It could not succeed if one of them had changed
  // the draft.
  auto attached = call("draft_attach", attach("notes.txt", data, revision), grant);
  ASSERT_TRUE(attached) << attached.error().message;
  // A fatal check, because the lines below index the first attachment.
  ASSERT_EQ((*attached)["attachments"].size(), 1U);
  EXPECT_EQ((*attached)["attachments"][0]["filename"], "notes.txt");
  EXPECT_EQ((*attached)["attachments"][0]["size"], 5);
  EXPECT_NE((*attached)["revision"], revision);
  // Covers the refused calls and the accepted one together: neither may leave a staging folder
  // behind.
  EXPECT_EQ(staging_folders(), folders_before);
  // A draft with attachments is read back only by a grant that may see attachments.
  EXPECT_TRUE(call("draft_get", {{"id", draft}}, grant));
  // The same account without the permission is refused the whole draft, rather than given it with
  // the attachments left out.
  auto hidden = call("draft_get", {{"id", draft}}, without);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message, quillpost_agents::texts::kForbidden);
}

// Tests the name check by itself, without a core or a draft, so it needs no fixture.
TEST(DraftAttachmentNames, OnlyAPlainVisibleNameNamesAFile) {
  struct Case {
    std::string name;
    bool plain;
  };
  // Letters beyond ASCII and a leading dot are allowed. Refused are the names "." and "..", an
  // empty name, the separators / : and \, control characters including DEL and U+0085, direction
  // marks, zero-width characters and bytes that are not UTF-8. In "a\x01z" the z matters: a hex
  // escape takes in all hex digits that follow, so a letter such as b would become part of it.
  const std::vector<Case> cases = {
      {"report.pdf", true},
      {"Übersicht 2025.txt", true},
      {"日本.txt", true},
      {".profile", true},
      {".", false},
      {"..", false},
      {"", false},
      {"a/b", false},
      {"a:b", false},
      {"a\\b", false},
      {"a\x01z", false},
      {"a\x7f", false},
      {"a\u0085b", false},
      {"\u202Egnp.exe", false},
      {"a\u200Bb", false},
      {"\uFEFFa", false},
      {"a\u2066b\u2069", false},
      {"\xff\xfe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(quillpost_agents::tools::plain_filename(c.name), c.plain) << c.name;
}

}  // namespace
