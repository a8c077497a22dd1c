// Compose: the draft record's JSON, sender rules, sending accounts, and opening drafts for new
// messages, replies and forwards over stored messages; quoted results are built into MIME and parsed
// back to check what a saved revision would carry.

#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillpost_core/mail/compose/draft.hpp"
#include "quillpost_core/mail/compose/new_draft.hpp"
#include "quillpost_core/mail/compose/senders.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/text_values.hpp"
#include "quillpost_mime/message_builder.hpp"
#include "quillpost_mime/parsed_message.hpp"

namespace quillpost_core::testing {
namespace {

using compose::ComposeKind;
using compose::Draft;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::Address;
using quillpost_contracts::model::FolderRole;
using quillpost_contracts::model::Identity;

// Builds a bare identity; a test that needs a signature or the default flag sets it on the
// returned value, as SetUp does.
Identity identity(std::string email, std::string name = "Me") {
  Identity i;
  i.email = std::move(email);
  i.name = std::move(name);
  return i;
}

// Checks the written form byte for byte, then reads that same string back and compares whole
// records, so a field that is written but dropped on reading shows up as a mismatch.
TEST(DraftJsonTest, WrittenWithEveryKeyAndReadBack) {
  Draft draft;
  draft.account_id = LocalId::from_row(7);
  draft.identity_email = "me@example.org";
  draft.to = {Address{std::string("Bo"), "bo@example.org"}};
  draft.subject = "Hi";
  draft.text = "Body";
  const std::string json = compose::serialize_draft(draft);
  // The full string pins key order as well as values: options come first, unset optionals are
  // written as null instead of being left out, and a row ID becomes a decimal string, so row 7 is
  // "7".
  EXPECT_EQ(json,
            "{\"options\":{\"priority\":\"Normal\",\"request_read_receipt\":false,\"request_delivery_"
            "receipt\":false,"
            "\"sender_mode\":\"Own\",\"delegated_owner\":null,\"delegated_identity\":null},\"id\":null,"
            "\"revision\":null,"
            "\"account_id\":\"7\",\"identity_email\":\"me@example.org\",\"to\":[{\"name\":\"Bo\",\"email\":"
            "\"bo@example.org\"}],"
            "\"cc\":[],\"bcc\":[],\"subject\":\"Hi\",\"text\":\"Body\",\"html\":null,\"in_reply_to\":null,"
            "\"references\":[],"
            "\"attachments\":[]}");
  auto back = compose::deserialize_draft(json);
  // Reading failure must stop the test here, because the next line dereferences the result.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, draft);
}

// Table of inputs for the reader. The accepted cases show that options, id, revision, html and
// in_reply_to may be absent, while a missing account_id or an extra key is refused.
TEST(DraftJsonTest, ReaderRefusals) {
  // A fragment without its braces, so a case can put one more field in front of it and close the
  // object itself.
  const std::string base =
      R"("account_id":"7","identity_email":"a@b.c","to":[],"cc":[],"bcc":[],"subject":"","text":"","references":[],"attachments":[])";
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  // The revision cases sit on both sides of the unsigned 32-bit range: 4294967295 is 2^32 - 1 and
  // is accepted, while 4294967296 and -1 are refused. An ID of "0" and one of "-3" fail with
  // different messages, since the first is made of digits but is not positive.
  const std::vector<Case> cases = {
      {"{" + base + "}", ""},
      {"{\"options\":{}," + base + "}", ""},
      {"{\"options\":null," + base + "}", "invalid type"},
      {"{\"id\":\"0\"," + base + "}", "ID must be a positive SQLite row ID"},
      {"{\"id\":\"-3\"," + base + "}", "ID must contain decimal digits"},
      {"{\"revision\":4294967295," + base + "}", ""},
      {"{\"revision\":4294967296," + base + "}", "expected u32"},
      {"{\"revision\":-1," + base + "}", "expected u32"},
      {"{\"kind\":\"New\"," + base + "}", "unknown field `kind`"},
      {R"({"identity_email":"a@b.c","to":[],"cc":[],"bcc":[],"text":"","references":[],"attachments":[]})",
       "missing field `account_id`"},
      {"\"draft\"", "expected struct Draft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = compose::deserialize_draft(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      // Matching a substring lets a case name just the part of the message that identifies the
      // refusal.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

TEST(DraftJsonTest, AttachmentFingerprintMustHoldThirtyTwoBytes) {
  // Writes a one-element attachment array whose fingerprint repeats value count times; list(3, 1)
  // would give [1,1,1]. The comma goes before each number except the first, which keeps the JSON
  // valid.
  auto list = [](int count, int value) {
    std::string numbers;
    for (int i = 0; i < count; ++i) numbers += (i ? "," : "") + std::to_string(value);
    return R"([{"source_id":"1","fingerprint":[)" + numbers +
           R"(],"part_id":"2","mime_type":"a/b","size":3}])";
  };
  // 255 is the largest value a byte holds, so this is the upper edge of what is accepted. The
  // object has no filename or content ID, so those may be left out too.
  EXPECT_TRUE(compose::read_draft_attachments_json(list(32, 255)));
  // One byte short, one byte long, and the right length with a value that does not fit in a byte.
  for (const auto& bad : {list(31, 1), list(33, 1), list(32, 256)}) {
    EXPECT_FALSE(compose::read_draft_attachments_json(bad)) << bad;
  }
  std::string with_extra = list(32, 1);
  // The text ends in "}]", so size() - 2 is the position of the closing brace and the insertion
  // becomes the object's last key.
  with_extra.insert(with_extra.size() - 2, R"(,"data":"x")");
  auto extra = compose::read_draft_attachments_json(with_extra);
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().find("unknown field `data`"), std::string::npos) << extra.error();
}

// A kind may be written as a plain string or as a map with that name as its single key and null as
// its value. Names are case-sensitive, and the exact messages are part of what is checked.
TEST(ComposeKindJsonTest, NamesAndSingleKeyMaps) {
  EXPECT_EQ(compose::compose_kind_from_json("\"ReplyAll\""), ComposeKind::ReplyAll);
  EXPECT_EQ(compose::compose_kind_from_json("{\"Reply\":null}"), ComposeKind::Reply);
  EXPECT_EQ(compose::compose_kind_from_json("\"reply\"").error(),
            "unknown variant `reply`, expected one of `New`, `Reply`, `ReplyAll`, `Forward`");
  EXPECT_EQ(compose::compose_kind_from_json("{\"Reply\":1}").error(),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(compose::compose_kind_from_json("{}").error(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(compose::compose_kind_from_json("3").error(),
            "invalid type: integer `3`, expected string or map");
}

// An offset in the input is folded into the stored instant: 10:00 at +02:00 is 08:00 UTC. An
// absent send_at leaves the option unset and is not an error.
TEST(SendOptionsJsonTest, TimesAreKeptInUtc) {
  auto at = compose::send::read_send_options(R"({"send_at":"2024-03-01T10:00:00+02:00"})");
  ASSERT_TRUE(at) << at.error();
  ASSERT_TRUE(at->send_at);
  EXPECT_EQ(at->send_at->unix_seconds, 1709280000);  // 2024-03-01 08:00:00 UTC
  auto none = compose::send::read_send_options("{}");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->send_at);
  // The unknown key is refused even though the send_at beside it is a valid null.
  EXPECT_EQ(compose::send::read_send_options(R"({"when":1,"send_at":null})").error(),
            "unknown field `when`, expected `send_at`");
  EXPECT_EQ(compose::send::read_send_options(R"({"send_at":5})").error(),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
  EXPECT_EQ(compose::send::read_send_options("true").error(),
            "invalid type: boolean `true`, expected struct SendOptions");
}

TEST(ComposeTextTest, PlainSenderNames) {
  // Each pair is a raw name and the name that may be shown. Outer spaces are trimmed, and an
  // unsuitable name yields an empty string instead of a shortened one: an address, a link, a tab
  // inside, or a mail service's name in any of the letter cases tried. Length 100 is kept and 101
  // is dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"  Ann Lee  ", "Ann Lee"},
      {"ann@example.org", ""},
      {"see https://x", ""},
      {std::string(101, 'a'), ""},
      {"Ann\tLee", ""},
      {"GMAIL", ""},
      {"Outlook", ""},
      {std::string(100, 'a'), std::string(100, 'a')},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(compose::plain_sender_name(name), expected) << name;
  // This escaper belongs to the outer namespace and turns a double quote into &quot;, unlike the
  // one in compose checked below. Swapping one for the other would change the HTML that drafts
  // carry.
  EXPECT_EQ(quillpost_core::escape_html_text("a<b>&\"c\""), "a&lt;b&gt;&amp;&quot;c&quot;");
  EXPECT_EQ(compose::text_to_html_paragraph(""), "");
  // A line break stays inside one paragraph as <br>, while empty text gives no paragraph at all.
  EXPECT_EQ(compose::text_to_html_paragraph("a\nb"), "<p>a<br>b</p>");
  // The quote and the first paragraph keep quotes and apostrophes as written.
  EXPECT_EQ(compose::escape_html_text("a<b>&\"c\"'\n"), "a&lt;b&gt;&amp;\"c\"'\n");
  EXPECT_EQ(compose::text_to_html_paragraph("Ann \"Nan\" Lee\n<x>"), "<p>Ann \"Nan\" Lee<br>&lt;x&gt;</p>");
}

// Gives each test one Imap account with a default identity, an alias and two folders, plus helpers
// that store a source message, open a draft from it and turn a draft into parsed MIME.
class ComposeTest : public MailFixture {
 protected:
  void SetUp() override {
    // The base fixture must be set up first, because the account and folders below are added
    // through it.
    MailFixture::SetUp();
    Identity own = identity("me@example.org", "Me Myself");
    // The signature spans two lines so that tests can see its line break in both the text and the
    // HTML of a draft.
    own.signature_text = "-- \nMe";
    own.is_default = true;
    account = add_account("me@example.org", AccountKind::Imap, {own, identity("alias@example.org")});
    folders = add_folders(account, {{"INBOX", FolderRole::Inbox}, {"Sent", FolderRole::Sent}});
    inbox = folders["INBOX"];
  }

  // Stores the mail in the inbox and returns its row ID. Tests that store several messages through
  // this helper give each a remote name of its own.
  std::int64_t stored(const MailSpec& spec, const std::string& remote = "s1") {
    return add_message(account, inbox, remote, build_mail(spec));
  }

  // Opens a draft that is expected to succeed; source and wanted are row IDs for the quoted
  // message and the requested account. Tests of refusals call new_draft directly, since a failure
  // here is recorded as a test failure.
  Draft open(ComposeKind kind, std::optional<std::int64_t> source,
             std::optional<std::int64_t> wanted = std::nullopt) {
    std::optional<LocalId> s;
    if (source) s = LocalId::from_row(*source);
    std::optional<LocalId> w;
    if (wanted) w = LocalId::from_row(*wanted);
    auto draft = run(compose::new_draft(core(), kind, s, w));
    // EXPECT is needed because the fatal ASSERT macros return without a value and cannot be used
    // in a function that returns one. After a failure the caller gets an empty Draft.
    EXPECT_TRUE(draft) << draft.error().message;
    return draft ? *draft : Draft{};
  }

  /// The draft as a saved revision would carry it, parsed back.
  quillpost_mime::ParsedMessage built(const Draft& draft,
                                      std::vector<quillpost_mime::AttachmentContent> contents = {}) {
    // Copies the draft's fields across by hand, without a sender name and without bcc. Attachment
    // bytes come from the caller, because the draft's attachments only point at parts of a stored
    // message.
    quillpost_mime::OutgoingMessage message;
    message.from = Address{std::nullopt, draft.identity_email};
    message.to = draft.to;
    message.cc = draft.cc;
    message.subject = draft.subject;
    message.text = draft.text;
    message.html = draft.html;
    message.in_reply_to = draft.in_reply_to;
    message.references = draft.references;
    message.attachments = std::move(contents);
    auto bytes = quillpost_mime::build_draft_mime(message, quillpost_mime::MAX_MIME_BYTES);
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().display_text());
    // A failed build is parsed as an empty string, so the helper still runs to its end and returns
    // a value. The outer dereference opens the expected result and the inner one reaches the
    // bytes.
    auto parsed = quillpost_mime::parse_message(bytes ? **bytes : std::string(), {}, {});
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : quillpost_mime::ParsedMessage{};
  }

  std::int64_t account = 0;
  std::int64_t inbox = 0;
  // Folder name to row ID. Indexing with a name that was not added would insert it with the value
  // 0.
  std::map<std::string, std::int64_t> folders;
};

// Four accounts exist and two survive. The Imap account from SetUp is listed with the identity
// that matches its own address and without its alias, while the Corvane account keeps all three of
// its identities.
TEST_F(ComposeTest, ComposeAccountsKeepOnlyAccountsThatMaySend) {
  add_account("jmap@example.org", AccountKind::Corvane,
              {identity("jmap@example.org"), identity("two@example.org"), identity("three@example.org")});
  // Its only identity has a different address from the account, which leaves it nothing to send
  // as.
  add_account("nobody@example.org", AccountKind::Imap, {identity("other@example.org")});
  quillpost_contracts::provider::CapabilitySet no_drafts;
  // Only mail is switched on, so this account is dropped for what it can do and not for its
  // identities.
  no_drafts.mail = true;
  add_account("nodrafts@example.org", AccountKind::Imap, {}, no_drafts);
  auto accounts = run(compose::compose_accounts(core()));
  ASSERT_TRUE(accounts) << accounts.error().message;
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[0].email, "me@example.org");
  ASSERT_EQ((*accounts)[0].identities.size(), 1u);
  EXPECT_EQ((*accounts)[0].identities[0].email, "me@example.org");
  EXPECT_EQ((*accounts)[1].email, "jmap@example.org");
  EXPECT_EQ((*accounts)[1].identities.size(), 3u);
}

// Walks the sender check through its own-identity and delegated rules, changing one condition at a
// time so that each message can be tied to its cause.
TEST_F(ComposeTest, SenderRules) {
  auto listed = run(list_accounts(core()));
  ASSERT_TRUE(listed);
  // A reference into listed, which must therefore outlive it.
  const auto& acc = listed->front();
  using quillpost_contracts::support::ComposeOptions;
  using quillpost_contracts::support::SenderMode;
  EXPECT_TRUE(compose::check_draft_sender(core().store(), acc, "ALIAS@example.org", {}) ==
              std::unexpected(protocol_error("Choose an identity belonging to this account")));
  auto matched = compose::check_draft_sender(core().store(), acc, "alias@EXAMPLE.org", {});
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->email, "alias@example.org");
  ComposeOptions delegated;
  delegated.sender_mode = SenderMode::OnBehalf;
  EXPECT_EQ(compose::check_draft_sender(core().store(), acc, "me@example.org", delegated).error(),
            protocol_error("Choose a delegated mailbox"));
  // Owner and identity are now named, but no folder of that owner exists yet, so the refusal moves
  // from a missing choice to a missing permission.
  delegated.delegated_owner = "boss@example.org";
  delegated.delegated_identity = "me@example.org";
  EXPECT_EQ(compose::check_draft_sender(core().store(), acc, "me@example.org", delegated).error(),
            protocol_error("Delegated sending permission is no longer available"));
  add_folders(account, {{"INBOX", FolderRole::Inbox},
                        {"Sent", FolderRole::Sent},
                        {"Boss", std::nullopt, std::nullopt, true, true, true, "boss@example.org",
                         FolderRole::Inbox}});
  EXPECT_TRUE(compose::check_draft_sender(core().store(), acc, "me@example.org", delegated));
  ComposeOptions own;
  // A leftover delegated identity is refused in the default Own mode, even when it equals the
  // address being sent from.
  own.delegated_identity = "me@example.org";
  EXPECT_EQ(compose::check_draft_sender(core().store(), acc, "me@example.org", own).error(),
            protocol_error("Clear the delegated sender before using your own identity"));
}

TEST_F(ComposeTest, NewMessageUsesTheFirstEligibleAccountAndItsSignature) {
  const Draft draft = open(ComposeKind::New, std::nullopt);
  // A freshly opened draft has no ID and no revision.
  EXPECT_FALSE(draft.id);
  EXPECT_FALSE(draft.revision);
  EXPECT_EQ(draft.account_id.value(), account);
  EXPECT_EQ(draft.identity_email, "me@example.org");
  // A new message holds the signature alone, without the blank lines that a reply puts above it.
  EXPECT_EQ(draft.text, "-- \nMe");
  EXPECT_EQ(draft.html, std::optional<std::string>("<p>-- <br>Me</p>"));
  EXPECT_EQ(draft.options, quillpost_contracts::support::ComposeOptions{});

  quillpost_contracts::provider::CapabilitySet no_drafts;
  no_drafts.mail = true;
  const auto other = add_account("plain@example.org", AccountKind::Imap,
                                 {identity("plain@example.org", " Pat ")}, no_drafts);
  // Asking for an account that cannot compose is an error; it does not fall back to the eligible
  // account from SetUp.
  auto refused = run(compose::new_draft(core(), ComposeKind::New, std::nullopt, LocalId::from_row(other)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), protocol_error("Add an email account before composing"));

  auto no_source = run(compose::new_draft(core(), ComposeKind::Reply, std::nullopt, std::nullopt));
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error(), protocol_error("Choose a message to reply to or forward"));
}

TEST_F(ComposeTest, ActiveProfileLimitsTheAccount) {
  // This identity has no signature text, so the draft further down is expected to open with its
  // name, "Sec", instead.
  const auto second =
      add_account("second@example.org", AccountKind::Imap, {identity("second@example.org", "Sec")});
  exec_sql("INSERT INTO account_profiles(id,name,icon,colour) VALUES(5,'Work','briefcase','#000000')");
  exec_sql("INSERT INTO account_profile_members VALUES(5," + std::to_string(second) + ")");
  // The setting holds JSON, so the active profile ID is stored as the quoted string "5". Profile 5
  // has the second account as its only member, which is why the draft skips the account added
  // first.
  exec_sql("INSERT INTO settings(key,value_json) VALUES('internal.account_profile.active','\"5\"')");
  const Draft draft = open(ComposeKind::New, std::nullopt);
  EXPECT_EQ(draft.account_id.value(), second);
  EXPECT_EQ(draft.text, "Sec");
  EXPECT_EQ(draft.html, std::optional<std::string>("<p>Sec</p>"));
}

TEST_F(ComposeTest, ReplyQuotesTheSourceAndBuildsTheConversation) {
  MailSpec spec;
  spec.from = "Alice <alice@example.org>";
  spec.to = "me@example.org, Carol <carol@example.org>";
  // The account's own address appears here with a different domain case, so removing it from the
  // reply's Cc depends on the same case rule as the sender check.
  spec.cc = "dave@example.org, me@EXAMPLE.org";
  spec.subject = "Plans";
  spec.message_id = "m@example.org";
  spec.references = "<r1@example.org> <r2@example.org>";
  spec.text = "a\r\nb\n";
  const auto source = stored(spec);
  const Draft reply = open(ComposeKind::Reply, source);
  EXPECT_EQ(reply.subject, "Re: Plans");
  // A plain reply goes to the sender and keeps the source's Cc without the account itself.
  // ReplyAll, opened below, differs by adding Carol from the source's To.
  ASSERT_EQ(reply.to.size(), 1u);
  EXPECT_EQ(reply.to[0].email, "alice@example.org");
  ASSERT_EQ(reply.cc.size(), 1u);
  EXPECT_EQ(reply.cc[0].email, "dave@example.org");
  EXPECT_TRUE(reply.bcc.empty());
  EXPECT_EQ(reply.in_reply_to, std::optional<std::string>("m@example.org"));
  // The chain is the source's references in order, followed by the source's own ID.
  EXPECT_EQ(reply.references,
            (std::vector<std::string>{"r1@example.org", "r2@example.org", "m@example.org"}));
  // The layout is two newlines, the signature, a header block and then the body with "> " before
  // each line. The CRLF in the source becomes a plain newline, and addresses in the header block
  // keep their original case.
  EXPECT_EQ(
      reply.text,
      "\n\n-- \nMe\n\nFrom: Alice <alice@example.org>\nSent: 2023-11-14 22:13 UTC\nTo: me@example.org, Carol "
      "<carol@example.org>\nCc: dave@example.org, me@EXAMPLE.org\nSubject: Plans\n\n> a\n> b\n");
  ASSERT_TRUE(reply.html);
  EXPECT_NE(reply.html->find("data-quillpost-quoted"), std::string::npos);
  // Angle brackets around an address must be escaped, or the HTML would read the address as a tag.
  EXPECT_NE(reply.html->find("<strong>From:</strong> Alice &lt;alice@example.org&gt;<br>"),
            std::string::npos);
  EXPECT_TRUE(reply.attachments.empty());

  const Draft all = open(ComposeKind::ReplyAll, source);
  ASSERT_EQ(all.to.size(), 2u);
  EXPECT_EQ(all.to[1].email, "carol@example.org");
  EXPECT_EQ(all.cc.size(), 1u);

  // What a saved revision of the reply carries.
  const auto parsed = built(reply);
  EXPECT_EQ(parsed.message.subject, "Re: Plans");
  EXPECT_EQ(parsed.in_reply_to, std::optional<std::string>("m@example.org"));
  EXPECT_EQ(parsed.references, reply.references);
  EXPECT_NE(parsed.text.find("> a"), std::string::npos);
  ASSERT_TRUE(parsed.html);
  EXPECT_NE(parsed.html->find("Plans"), std::string::npos);
}

TEST_F(ComposeTest, ReplyRecipientsFollowReplyToAndOwnMessages) {
  MailSpec with_reply_to;
  // Reply-To takes the place of the sender as the recipient.
  with_reply_to.reply_to = "list@example.org";
  with_reply_to.subject = "RE: already";
  const Draft to_list = open(ComposeKind::Reply, stored(with_reply_to, "a"));
  ASSERT_EQ(to_list.to.size(), 1u);
  EXPECT_EQ(to_list.to[0].email, "list@example.org");
  // An existing reply prefix is recognised whatever its case, so no second one is added.
  EXPECT_EQ(to_list.subject, "RE: already");

  MailSpec own;
  // A reply to the account's own message goes to the people it was sent to, not back to the
  // account.
  own.from = "Me <me@EXAMPLE.org>";
  own.to = "Zed <zed@example.org>";
  own.in_reply_to = "p@example.org";
  own.message_id = "m2@example.org";
  const Draft again = open(ComposeKind::Reply, stored(own, "b"));
  ASSERT_EQ(again.to.size(), 1u);
  EXPECT_EQ(again.to[0].email, "zed@example.org");
  // Without a References header, the source's In-Reply-To starts the chain, giving p and then m2.
  EXPECT_EQ(again.references, (std::vector<std::string>{"p@example.org", "m2@example.org"}));

  // Sent by the account together with someone else: still the account's own, answered to its recipients.
  MailSpec shared;
  shared.from = "Ann <ann@example.org>, Me <me@example.org>";
  shared.to = "Zed <zed@example.org>";
  const Draft to_recipients = open(ComposeKind::Reply, stored(shared, "e"));
  ASSERT_EQ(to_recipients.to.size(), 1u);
  EXPECT_EQ(to_recipients.to[0].email, "zed@example.org");

  MailSpec repeated;
  repeated.message_id = "m3@example.org";
  // The list already ends with the message's own ID, which must not be added a second time.
  repeated.references = "<x@example.org> <m3@example.org>";
  const Draft once = open(ComposeKind::Reply, stored(repeated, "c"));
  EXPECT_EQ(once.references, (std::vector<std::string>{"x@example.org", "m3@example.org"}));

  MailSpec no_id;
  no_id.subject = "";
  const Draft bare = open(ComposeKind::Reply, stored(no_id, "d"));
  // A source without a message ID leaves nothing to thread on, and an empty subject still gets its
  // prefix.
  EXPECT_FALSE(bare.in_reply_to);
  EXPECT_TRUE(bare.references.empty());
  EXPECT_EQ(bare.subject, "Re: ");
}

TEST_F(ComposeTest, ForwardCarriesEveryAttachment) {
  MailSpec spec;
  spec.subject = "Re: report";
  spec.attachments = {{"a.pdf", "%PDF a"}, {"b.csv", "1,2"}, {"c.txt", "text"}};
  const auto source = stored(spec);
  const Draft forward = open(ComposeKind::Forward, source);
  // The reply prefix is kept and the forward prefix goes in front of it.
  EXPECT_EQ(forward.subject, "Fwd: Re: report");
  EXPECT_TRUE(forward.to.empty());
  // A forward does not answer the source, so it carries no In-Reply-To.
  EXPECT_FALSE(forward.in_reply_to);
  ASSERT_EQ(forward.attachments.size(), 3u);
  EXPECT_EQ(forward.attachments[0].filename, std::optional<std::string>("a.pdf"));
  EXPECT_EQ(forward.attachments[2].filename, std::optional<std::string>("c.txt"));
  // Each attachment refers back to the stored message by row ID.
  for (const auto& attachment : forward.attachments) EXPECT_EQ(attachment.source_id.value(), source);

  // The forwarded parts resolved from the source and built into the revision.
  std::vector<quillpost_mime::AttachmentContent> contents;
  for (const auto& [name, bytes] : spec.attachments)
    contents.push_back({name, "application/octet-stream", bytes, {}});
  const auto parsed = built(forward, contents);
  ASSERT_EQ(parsed.message.attachments.size(), 3u);
  EXPECT_EQ(parsed.message.attachments[1].filename, std::optional<std::string>("b.csv"));
  EXPECT_EQ(parsed.message.subject, "Fwd: Re: report");
}

// Two inline pictures are stored but the HTML refers to one. Only that one is attached, and its
// content ID must stay the same for the cid: link in the quote to find it.
TEST_F(ComposeTest, ReplyKeepsOnlyThePicturesTheQuoteShows) {
  MailSpec spec;
  spec.html = "<p>Look</p><img src=\"cid:shown@x\">";
  spec.pictures = {{"shown@x", png_picture(8, 8)}, {"hidden@x", png_picture(9, 9)}};
  const Draft reply = open(ComposeKind::Reply, stored(spec));
  ASSERT_EQ(reply.attachments.size(), 1u);
  EXPECT_EQ(reply.attachments[0].content_id, std::optional<std::string>("shown@x"));
  ASSERT_TRUE(reply.html);
  EXPECT_NE(reply.html->find("cid:shown@x"), std::string::npos);

  const Draft text_only = open(ComposeKind::Reply, stored(MailSpec{}, "t"));
  EXPECT_TRUE(text_only.attachments.empty());
}

TEST_F(ComposeTest, QuoteSizeLimit) {
  MailSpec limit;
  // The accepted body has 5,592,403 characters and the refused one 5,592,406, so the two bracket
  // the limit closely. Both are a single unbroken line.
  limit.text = std::string(5'592'405 - 2, 'a');
  const auto at_limit = stored(limit, "big1");
  auto quoted =
      run(compose::new_draft(core(), ComposeKind::Reply, LocalId::from_row(at_limit), std::nullopt));
  EXPECT_TRUE(quoted) << quoted.error().message;
  MailSpec over;
  over.text = std::string(5'592'406, 'a');
  auto refused = run(
      compose::new_draft(core(), ComposeKind::Reply, LocalId::from_row(stored(over, "big2")), std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), protocol_error("This message is too large to quote in the editor"));
}

TEST_F(ComposeTest, SourceBodyMustBeDownloaded) {
  // The final argument marks the body as not downloaded, which must be reported as such before any
  // quoting is tried.
  const auto waiting = add_message(account, inbox, "w", build_mail({}), 1'700'000'000, false);
  auto refused =
      run(compose::new_draft(core(), ComposeKind::Forward, LocalId::from_row(waiting), std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            core_error("BodyNotCached", "Download this message before using its body or attachments", true));

  // A message marked downloaded is read as it is stored; content missing from the blob store fails the
  // read of the content.
  const auto vanishing = add_message(account, inbox, "v", build_mail({}), 1'700'000'000, true);
  // The message still counts as downloaded but no longer points at any content, so the failure is
  // a storage error and not a request to download.
  exec_sql("UPDATE messages SET blob_hash=NULL WHERE id=" + std::to_string(vanishing));
  auto gone =
      run(compose::new_draft(core(), ComposeKind::Forward, LocalId::from_row(vanishing), std::nullopt));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), core_error("Protocol", "Local storage operation failed", false));
}

TEST_F(ComposeTest, ThreadHistoryListsTheConversation) {
  MailSpec first;
  first.message_id = "t1@example.org";
  // A long subject comes back whole.
  first.subject = "Topic " + std::string(6000, 'x');
  // Starts as a copy of the first message, so the ID, the subject and the links to its parent all
  // have to be set again.
  MailSpec second = first;
  second.message_id = "t2@example.org";
  second.in_reply_to = "t1@example.org";
  second.references = "<t1@example.org>";
  second.subject = "Re: Topic";
  const auto a = add_message(account, inbox, "h1", build_mail(first), 100);
  const auto b = add_message(account, inbox, "h2", build_mail(second), 200);
  // A third message of another conversation stays out.
  const auto c = add_message(account, inbox, "h3", build_mail(MailSpec{}), 150);
  // Puts the second message into the first one's thread directly, so the test does not depend on
  // how storing a message groups conversations.
  exec_sql("UPDATE messages SET thread_id=(SELECT thread_id FROM messages WHERE id=" + std::to_string(a) +
           ") WHERE id=" + std::to_string(b));
  // With the sent time cleared on both rows, the expected order has to come from what remains; the
  // times 100 and 200 and the order of insertion both agree on a before b.
  exec_sql("UPDATE messages SET sent_at=NULL WHERE id IN (" + std::to_string(a) + "," + std::to_string(b) +
           ")");
  // Starting from either message must give the same full list, not just the messages before or
  // after it.
  for (const auto from : {a, b}) {
    auto history = run(compose::thread_history(core(), LocalId::from_row(from)));
    ASSERT_TRUE(history) << history.error().message;
    std::vector<std::int64_t> ids;
    for (const auto& row : *history) ids.push_back(row.id.value());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{a, b}));
    EXPECT_EQ(history->front().subject, first.subject);
  }
  auto alone = run(compose::thread_history(core(), LocalId::from_row(c)));
  ASSERT_TRUE(alone);
  // A message with no companions is still listed as its own conversation.
  ASSERT_EQ(alone->size(), 1u);
  EXPECT_EQ(alone->front().id.value(), c);
  // An ID that matches no message gives an empty list and not an error.
  auto unknown = run(compose::thread_history(core(), LocalId::from_row(999999)));
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
}

}  // namespace
}  // namespace quillpost_core::testing
