/*
 * Exercises the path of an outgoing message from input checks to finished bytes, and the
 * comparison of a stored message with the expected one when a trace line may stand in front. The
 * build tests start from one small valid message, change the fields under test, and inspect the
 * result as raw text, through the parser, or both. Drafts and sent messages are built from the
 * same input to show what each keeps or drops. Rules with many edge cases are run from tables,
 * where a failure names the case by its index or its input.
 */
#include <gtest/gtest.h>

#include <regex>

#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_mime/message_builder.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_mime/trace_header.hpp"

namespace quillpost_mime {
namespace {

namespace qc = quillpost_contracts;
using qc::model::Address;
using qc::provider::ProviderError;
using qc::support::SenderMode;

// Takes the email first so that the name can be left out; Address itself holds the name first.
Address addr(std::string email, std::optional<std::string> name = std::nullopt) {
  return Address{std::move(name), std::move(email)};
}

// Passes validation as it stands, in the default own-account mode. Each call returns a new
// message, so changes in one test or loop pass do not reach another.
OutgoingMessage basic() {
  OutgoingMessage m;
  m.from = addr("me@example.org", "Me Myself");
  m.to = {addr("you@example.org")};
  m.subject = "Hello";
  m.text = "Body text\n";
  return m;
}

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns one. After a failed parse the caller gets an empty message, and its own checks fail
// instead of reading a missing result.
ParsedMessage reparse(const std::string& bytes) {
  auto p = parse_message(bytes, {}, {});
  EXPECT_TRUE(p.has_value());
  return p ? *p : ParsedMessage{};
}

std::size_t count(const std::string& s, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
  return n;
}

TEST(ValidateMessageInput, SenderRules) {
  OutgoingMessage own = basic();
  // One delegated field is enough to be refused in own-account mode, even when it names the From
  // address itself.
  own.options.delegated_identity = "me@example.org";
  EXPECT_EQ(validate_message_input(own).error(),
            protocol_error("An own-account message cannot use a delegated sender"));

  OutgoingMessage delegated = basic();
  delegated.from = addr("boss@example.org");
  delegated.options.sender_mode = SenderMode::OnBehalf;
  // The missing sender is reported before owner and identity are compared, although both are unset
  // here too.
  EXPECT_EQ(validate_message_input(delegated).error(), protocol_error("Choose your own sending identity"));
  // Owner and identity now match From and Sender exactly, so the one reason left for refusal is
  // that the two mailboxes differ only in case.
  delegated.sender = addr("Boss@example.org");
  delegated.options.delegated_owner = "boss@example.org";
  delegated.options.delegated_identity = "Boss@example.org";
  EXPECT_EQ(validate_message_input(delegated).error(),
            protocol_error("Delegated sender does not match the selected identity"));
  // With a sender that really differs from the owner, the same message passes.
  delegated.sender = addr("me@example.org");
  delegated.options.delegated_identity = "me@example.org";
  EXPECT_TRUE(validate_message_input(delegated).has_value());
}

TEST(ValidateMessageInput, LimitsAndTexts) {
  const std::string header_text = "Message header is too large or contains a control character";
  // An empty expected value means that the changed message must be accepted.
  struct Case {
    std::function<void(OutgoingMessage&)> change;
    std::optional<ProviderError> expected;
  };
  // Many cases come in pairs on both sides of a limit: an id of 900 characters passes and one of
  // 901 fails. The text "Grüße" shows that non-ASCII letters are allowed in a header value, while
  // C2 85 is refused as the control character U+0085. An empty reference adds nothing to the
  // header total, so it is the identifier rule that refuses it.
  std::vector<Case> cases = {
      {[](OutgoingMessage& m) { m.subject = "tab\there"; }, protocol_error(header_text)},
      {[](OutgoingMessage& m) { m.subject = "line\nfeed"; }, protocol_error(header_text)},
      {[](OutgoingMessage& m) { m.subject = "c1 \xC2\x85 control"; }, protocol_error(header_text)},
      {[](OutgoingMessage& m) { m.subject = "Grüße"; }, std::nullopt},
      {[](OutgoingMessage& m) { m.subject = std::string(65'536 - 29, 'a'); },
       std::nullopt},  // with the addresses: 65,536
      {[](OutgoingMessage& m) { m.subject = std::string(65'536 - 28, 'a'); }, protocol_error(header_text)},
      {[](OutgoingMessage& m) { m.message_id = std::string(900, 'i'); }, std::nullopt},
      {[](OutgoingMessage& m) { m.message_id = std::string(901, 'i'); },
       protocol_error("Invalid message reference identifier")},
      {[](OutgoingMessage& m) { m.references = {""}; },
       protocol_error("Invalid message reference identifier")},
      {[](OutgoingMessage& m) { m.in_reply_to = "a b@x"; },
       protocol_error("Invalid message reference identifier")},
      {[](OutgoingMessage& m) { m.in_reply_to = "a\nb@x"; }, protocol_error(header_text)},
      {[](OutgoingMessage& m) {
         m.attachments = {{"a.txt", "text/plain", "x", std::nullopt}};
       },
       std::nullopt},
      {[](OutgoingMessage& m) {
         // The slash is there, so the value gets as far as the token check, where the parameter
         // makes the subtype invalid.
         m.attachments = {{"a.txt", "text/plain; charset=x", "x", std::nullopt}};
       },
       protocol_error("Attachment media type must be a type/subtype without parameters")},
      {[](OutgoingMessage& m) {
         // Without any slash there is nothing to split, which has an error text of its own.
         m.attachments = {{"a.txt", "text", "x", std::nullopt}};
       },
       protocol_error("Invalid attachment media type")},
      {[](OutgoingMessage& m) {
         // Here the slash is found but the subtype is empty, so the error is the one for a
         // malformed type/subtype.
         m.attachments = {{"a.txt", "text/", "x", std::nullopt}};
       },
       protocol_error("Attachment media type must be a type/subtype without parameters")},
      {[](OutgoingMessage& m) {
         // The blank is no control character, so the header check lets it pass and the identifier
         // check refuses it.
         m.attachments = {{"a.png", "image/png", "x", "bad id"}};
       },
       protocol_error("Invalid inline content identifier")},
      {[](OutgoingMessage& m) {
         // 998 + 1 + 1 makes exactly 1,000 across the three lists. At 13 characters each the
         // addresses in To take 12,974 bytes, so the header budget does not interfere.
         m.to.assign(998, addr("x@example.org"));
         m.cc = {addr("c@example.org")};
         m.bcc = {addr("b@example.org")};
       },
       std::nullopt},
      {[](OutgoingMessage& m) {
         // 1,000 in To and one in Bcc make 1,001, which shows that the limit is on the sum and not
         // on each list.
         m.to.assign(1000, addr("x@example.org"));
         m.bcc = {addr("b@example.org")};
       },
       protocol_error("Too many recipients, attachments or reference headers")},
      {[](OutgoingMessage& m) { m.reply_to.assign(1000, addr("r@example.org")); }, std::nullopt},
      {[](OutgoingMessage& m) {
         // Empty contents and short names keep the size and header limits far away, so only the
         // number of attachments matters.
         m.attachments.assign(256, {"a", "text/plain", "", std::nullopt});
       },
       std::nullopt},
      {[](OutgoingMessage& m) {
         m.attachments.assign(257, {"a", "text/plain", "", std::nullopt});
       },
       protocol_error("Too many recipients, attachments or reference headers")},
      {[](OutgoingMessage& m) {
         // Text and HTML count together: three bytes short of the limit plus the three of "abc" is
         // exactly the limit.
         m.text = std::string(MAX_MIME_BYTES - 3, 't');
         m.html = "abc";
       },
       std::nullopt},
      {[](OutgoingMessage& m) {
         // One more byte of HTML goes over, and the error carries the limit rather than the size
         // reached.
         m.text = std::string(MAX_MIME_BYTES - 3, 't');
         m.html = "abcd";
       },
       ProviderError::too_large(MAX_MIME_BYTES)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    OutgoingMessage m = basic();
    // The exact header cases depend on this line and the next: without display names the two
    // addresses take 14 + 15 = 29 bytes. The name in basic() would add nine more.
    m.from = addr("me@example.org");
    m.to = {addr("you@example.org")};
    // An empty body lets the size cases count from zero.
    m.text.clear();
    // Runs after the resets above, so a case can overwrite any of these fields.
    cases[i].change(m);
    auto r = validate_message_input(m);
    if (cases[i].expected) {
      // ASSERT ends the test here because reading the error of a successful result is not allowed.
      ASSERT_FALSE(r.has_value()) << "case " << i;
      EXPECT_EQ(r.error(), *cases[i].expected) << "case " << i;
    } else {
      EXPECT_TRUE(r.has_value()) << "case " << i << ": " << (r ? "" : r.error().display_text());
    }
  }
}

TEST(IsValidMailbox, Table) {
  struct Case {
    std::string address;
    bool valid;
  };
  // The two long addresses stand on either side of the total limit: 64 + 1 + 63 + 1 + 63 + 1 + 61
  // is 254 and passes, one more character is 255 and fails. Each of their parts is within its own
  // limit, so only the total decides. A quote is accepted around a whole local part but not in the
  // middle, as in a"b. The address ending in a dot fails on its empty last label.
  const Case cases[] = {
      {std::string(64, 'l') + "@example.org", true},
      {std::string(65, 'l') + "@example.org", false},
      {std::string(64, 'l') + "@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." +
           std::string(61, 'd'),
       true},
      {std::string(64, 'l') + "@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." +
           std::string(62, 'd'),
       false},
      {"\"john doe\"@example.org", true},
      {"john..doe@example.org", false},
      {"john@-example.org", false},
      {"john@[192.0.2.1]", true},
      {"john@[IPv6:2001:db8::1]", true},
      {"jöhn@example.org", false},
      {"john@example.org.", false},
      {"john@localhost", true},
      {"@example.org", false},
      {"john@", false},
      {"a\"b@example.org", false},
      {"first.last+tag@sub.example.org", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_mailbox(c.address), c.valid) << c.address;
}

// Builds one delegated message as a draft, as a sent message, and again in on-behalf mode, to show
// which headers belong to which form.
TEST(BuildMessage, DraftAndSendHeaders) {
  OutgoingMessage m = basic();
  m.bcc = {addr("hidden@example.org")};
  m.options.sender_mode = SenderMode::SendAs;
  m.from = addr("boss@example.org");
  m.sender = addr("me@example.org");
  m.options.delegated_owner = "boss@example.org";
  m.options.delegated_identity = "me@example.org";
  m.options.request_delivery_receipt = true;
  m.options.request_read_receipt = true;

  auto draft = build_draft_mime(m, MAX_MIME_BYTES);
  ASSERT_TRUE(draft.has_value()) << draft.error().display_text();
  const std::string& d = **draft;
  // The draft keeps Bcc so that the hidden recipient is there when it is opened again. The CR LF
  // in front ties the match to the start of a line.
  EXPECT_NE(d.find("\r\nBcc: \"\" <hidden@example.org>\r\n"), std::string::npos);
  EXPECT_NE(d.find("\r\nX-Quillpost-Sender-Mode: SendAs\r\n"), std::string::npos);
  // In SendAs mode the draft has no Sender line; the mode is recorded in the header checked just
  // above.
  EXPECT_EQ(d.find("\r\nSender:"), std::string::npos);
  EXPECT_NE(
      d.find("\r\nImportance: normal\r\nX-Priority: 3\r\nDisposition-Notification-To: boss@example.org\r\n"
             "X-Quillpost-Delivery-Receipt: true\r\n"),
      std::string::npos);
  // From is the first line of the message, so no CR LF comes before it and starts_with is used
  // instead of find.
  EXPECT_TRUE(d.starts_with("From: \"\" <boss@example.org>\r\nSubject: Hello\r\n"));
  EXPECT_EQ(count(d, "\r\nDate: "), 1u);
  EXPECT_EQ(count(d, "\r\nMIME-Version: 1.0\r\n"), 1u);
  EXPECT_LT(d.find("X-Priority"), d.find("\r\nDate: "));
  // The empty line ends the part's headers, and the body's "\n" has become CR LF.
  EXPECT_NE(d.find("\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: "
                   "7bit\r\n\r\nBody text\r\n"),
            std::string::npos);

  ParsedMessage p = reparse(d);
  // Equality of the whole options value covers the delegated owner and identity, the mode and both
  // receipt requests: a draft must bring all of them back.
  EXPECT_EQ(p.options, m.options);
  EXPECT_EQ(p.message.bcc.size(), 1u);

  auto sent = build_send_mime(m, MAX_MIME_BYTES);
  ASSERT_TRUE(sent.has_value()) << sent.error().display_text();
  const std::string& s = *sent->message;
  // The hidden recipient disappears from the bytes but stays in the envelope list checked below,
  // which is what delivers the message to it.
  EXPECT_EQ(s.find("Bcc:"), std::string::npos);
  EXPECT_EQ(s.find("X-Quillpost-"), std::string::npos);
  EXPECT_NE(s.find("Disposition-Notification-To: boss@example.org"), std::string::npos);
  // The envelope names the user's own mailbox, although From shows the owner.
  EXPECT_EQ(sent->envelope_from, "me@example.org");
  EXPECT_EQ(sent->recipients, (std::vector<std::string>{"you@example.org", "hidden@example.org"}));
  // The header that records this request is left out of the sent bytes, so the request is handed
  // over beside the message.
  EXPECT_TRUE(sent->delivery_receipt);

  // Only the mode changes from here on, so the Sender line that now appears is due to it alone.
  m.options.sender_mode = SenderMode::OnBehalf;
  auto behalf = build_send_mime(m, MAX_MIME_BYTES);
  ASSERT_TRUE(behalf.has_value());
  EXPECT_NE(behalf->message->find("\r\nSender: \"\" <me@example.org>\r\n"), std::string::npos);
}

// Covers who ends up in the envelope and which messages are refused at sending.
TEST(BuildMessage, EnvelopeRecipientsAndSendErrors) {
  OutgoingMessage m = basic();
  m.to = {addr("a@example.org"), addr("a@example.org")};
  m.cc = {addr("a@EXAMPLE.ORG"), addr("A@example.org")};
  auto r = build_send_mime(m, MAX_MIME_BYTES);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->recipients, (std::vector<std::string>{"a@example.org", "A@example.org"}));

  OutgoingMessage only_bcc = basic();
  only_bcc.to.clear();
  // A hidden recipient alone is enough to send.
  only_bcc.bcc = {addr("b@example.org")};
  EXPECT_TRUE(build_send_mime(only_bcc, MAX_MIME_BYTES).has_value());

  OutgoingMessage only_reply = basic();
  only_reply.to.clear();
  // Reply-To names where answers go and does not count as a recipient.
  only_reply.reply_to = {addr("r@example.org")};
  EXPECT_EQ(build_send_mime(only_reply, MAX_MIME_BYTES).error(),
            protocol_error("Add at least one recipient before sending"));

  const std::string invalid =
      "Enter a valid ASCII mailbox address; international domains need their ASCII form";
  // The inputs fail for different reasons: a non-ASCII domain, a second '@', an empty local part,
  // an empty domain, no '@' at all, and a blank in the local part.
  for (const char* bad : {"user@bücher.example", "dave@@example.test", "a@b@c", "@example.test", "dave@",
                          "carolexample.test", "d e@example.test"}) {
    // Pointers to members let the same inputs run through all four address lists.
    for (auto field :
         {&OutgoingMessage::to, &OutgoingMessage::cc, &OutgoingMessage::bcc, &OutgoingMessage::reply_to}) {
      // The valid recipient from basic() stays in To, so the error about a missing recipient
      // cannot hide the one under test.
      OutgoingMessage m = basic();
      (m.*field).push_back(addr(bad));
      EXPECT_EQ(build_send_mime(m, MAX_MIME_BYTES).error(), protocol_error(invalid)) << bad;
    }
  }

  OutgoingMessage receipt = basic();
  // The é is fine for the header check but not for a mailbox. A read receipt puts the From address
  // into Disposition-Notification-To, so the request fails even for a draft.
  receipt.from = addr("mé@example.org");
  receipt.options.request_read_receipt = true;
  EXPECT_EQ(build_draft_mime(receipt, MAX_MIME_BYTES).error(),
            protocol_error("Choose a valid sender before requesting a read receipt"));
}

// Builds one message with every kind of content, then checks its raw bytes and reads everything
// back through the parser.
TEST(BuildMessage, StructureAndRoundTrip) {
  OutgoingMessage m = basic();
  // Non-ASCII letters together with the length make the subject need both encoding and folding;
  // the parser must undo both.
  m.subject = "Résumé of the quarterly numbers, with a subject long enough to need folding across lines";
  m.html = "<p>Hello <b>there</b></p>";
  m.references = {"r1@example.org", "r2@example.org"};
  m.in_reply_to = "r2@example.org";
  m.message_id = "fixed@example.org";
  m.options.priority = qc::model::Importance::High;
  // The first content holds a high byte, a CR LF and a bare LF, and the second 300 NUL bytes, so
  // any change of line ends or cut at a NUL would show up in the comparison below.
  m.attachments = {{"logo.png", "image/png", std::string("\x89PNG\r\n\x1a\n", 8), "logo@example.org"},
                   {"Übersicht 2024.pdf", "application/pdf", std::string(300, '\0') + "end", std::nullopt}};
  auto built = build_draft_mime(m, MAX_MIME_BYTES);
  ASSERT_TRUE(built.has_value()) << built.error().display_text();
  const std::string& bytes = **built;
  // Text and HTML share one alternative part inside the mixed one. The logo has a content id, yet
  // no related part is made for it.
  EXPECT_EQ(count(bytes, "multipart/mixed"), 1u);
  EXPECT_EQ(count(bytes, "multipart/alternative"), 1u);
  EXPECT_EQ(bytes.find("multipart/related"), std::string::npos);
  // Every byte must be printable ASCII, a tab, or half of a CR LF pair, in spite of the accents
  // and binary contents put in. A CR as the last byte also fails: index size() of a const string
  // reads as NUL.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    ASSERT_TRUE(c == '\t' || (c >= 0x20 && c < 0x7F) || (c == '\r' && bytes[i + 1] == '\n') ||
                (c == '\n' && bytes[i - 1] == '\r'))
        << "byte " << i << " is " << static_cast<int>(c);
  }

  ParsedMessage p = reparse(bytes);
  EXPECT_EQ(p.message.subject, m.subject);
  // The text comes back with CR LF where "\n" went in, while the HTML has no line ends and is
  // compared as it was.
  EXPECT_EQ(p.text, "Body text\r\n");
  EXPECT_EQ(p.html, m.html);
  EXPECT_EQ(p.message.message_id, "fixed@example.org");
  EXPECT_EQ(p.in_reply_to, "r2@example.org");
  EXPECT_EQ(p.references, m.references);
  EXPECT_EQ(p.message.importance, qc::model::Importance::High);
  ASSERT_EQ(p.message.from.size(), 1u);
  EXPECT_EQ(p.message.from[0].email, "me@example.org");
  EXPECT_EQ(p.message.from[0].name, "Me Myself");
  // Must stop the test on a wrong count, since the next lines index into the list.
  ASSERT_EQ(p.message.attachments.size(), 2u);
  EXPECT_EQ(p.message.attachments[0].content_id, "logo@example.org");
  EXPECT_EQ(p.message.attachments[1].filename, "Übersicht 2024.pdf");
  std::vector<std::string> ids;
  // Contents are requested by the part ids that the parser assigned, not by position or file name.
  for (const auto& a : p.message.attachments) ids.push_back(a.part_id);
  auto contents = list_attachments(bytes, ids, MAX_MIME_BYTES);
  ASSERT_TRUE(contents.has_value()) << contents.error().display_text();
  // Both come back as they went out: the picture inline under its name, the file as a file.
  EXPECT_EQ((*contents)[0], (AttachmentContent{"logo.png", "image/png", m.attachments[0].content,
                                               "logo@example.org", PartDisposition::Inline}));
  EXPECT_EQ((*contents)[1],
            (AttachmentContent{"Übersicht 2024.pdf", "application/pdf", m.attachments[1].content,
                               std::nullopt, PartDisposition::Attachment}));
  // The single-part call must yield the same bytes as the list call. The first star opens the
  // result, the second the pointer in it.
  auto inline_picture = extract_part_content(bytes, ids[0]);
  ASSERT_TRUE(inline_picture.has_value());
  EXPECT_EQ(**inline_picture, m.attachments[0].content);
}

// A file that another program sent with a content id (as many do for every part) is forwarded as the
// file it was: its name and its disposition come through the draft and the message sent, beside a
// picture that the HTML shows in place.
TEST(BuildMessage, ForwardedPartsKeepTheirNamesAndDispositions) {
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  // Both images have a content id, but the HTML refers only to logo@x. The photo is marked as an
  // attachment, so a content id alone must not turn it into an inline picture.
  const std::string source =
      "From: bob@example.org\r\nTo: me@example.org\r\nSubject: Photo\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n"
      "<p>See <img src=\"cid:logo@x\"></p>\r\n--b\r\nContent-Type: image/png\r\n"
      "Content-Disposition: attachment; filename=\"photo.png\"\r\nContent-ID: <photo@x>\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--b\r\nContent-Type: image/png\r\n"
      "Content-Disposition: inline; filename=\"logo.png\"\r\nContent-ID: <logo@x>\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--b--\r\n";
  ParsedMessage original = reparse(source);
  std::vector<std::string> ids;
  for (const auto& a : original.message.attachments) ids.push_back(a.part_id);
  ASSERT_EQ(ids.size(), 2u);
  auto contents = list_attachments(source, ids, MAX_MIME_BYTES);
  ASSERT_TRUE(contents.has_value()) << contents.error().display_text();
  // Pins the dispositions as read from the source first, so that a later failure points at the
  // building step and not at the parser.
  EXPECT_EQ((*contents)[0].disposition, PartDisposition::Attachment);
  EXPECT_EQ((*contents)[1].disposition, PartDisposition::Inline);

  OutgoingMessage forward = basic();
  // The parts go from the reader into the new message unchanged, as when a user forwards them.
  forward.attachments = *contents;
  for (bool draft : {true, false}) {
    SCOPED_TRACE(draft ? "draft" : "sent");
    // Shares ownership of the bytes, which therefore outlive the result object local to either
    // branch.
    std::shared_ptr<const std::string> built;
    if (draft) {
      auto bytes = build_draft_mime(forward, MAX_MIME_BYTES);
      ASSERT_TRUE(bytes.has_value()) << bytes.error().display_text();
      built = *bytes;
    } else {
      auto submission = build_send_mime(forward, MAX_MIME_BYTES);
      ASSERT_TRUE(submission.has_value()) << submission.error().display_text();
      built = submission->message;
    }
    const std::string& bytes = *built;
    // The pattern allows a folded line before the file name and optional quotes around it, as both
    // are free choices of the writer.
    EXPECT_TRUE(
        std::regex_search(bytes, std::regex("Content-Disposition: attachment;\\s+filename=\"?photo\\.png")))
        << bytes;
    EXPECT_TRUE(
        std::regex_search(bytes, std::regex("Content-Disposition: inline;\\s+filename=\"?logo\\.png")))
        << bytes;
    ParsedMessage again = reparse(bytes);
    ASSERT_EQ(again.message.attachments.size(), 2u);
    EXPECT_EQ(again.message.attachments[0].filename, "photo.png");
    EXPECT_EQ(again.message.attachments[0].content_id, "photo@x");
    EXPECT_EQ(again.message.attachments[1].filename, "logo.png");
    EXPECT_EQ(again.message.attachments[1].content_id, "logo@x");
    auto reread = list_attachments(bytes, {again.message.attachments[0].part_id}, MAX_MIME_BYTES);
    ASSERT_TRUE(reread.has_value());
    // Compares with the raw bytes, so the picture must have survived being decoded, encoded again
    // and decoded once more.
    EXPECT_EQ((*reread)[0].content, png);
    EXPECT_EQ((*reread)[0].disposition, PartDisposition::Attachment);
  }
}

TEST(BuildMessage, ControlBytesInBodiesAreEncoded) {
  OutgoingMessage m = basic();
  // The length is given because the text contains a NUL, where a plain literal would end. The 35
  // bytes include a line with a single dot, a bare CR, a NUL and an escape character, none of
  // which may change the line structure of the message.
  m.text = std::string("smuggle\r\n.\r\nMAIL FROM:<x>\rbare\0nul\x1b", 35);
  m.attachments = {{"notes.txt", "text/plain", "a\rb\nc\0d", std::nullopt}};
  auto built = build_draft_mime(m, MAX_MIME_BYTES);
  ASSERT_TRUE(built.has_value());
  const std::string& bytes = **built;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // A CR must be followed by LF and an LF preceded by CR; together the two checks rule out bare
    // line ends anywhere in the message.
    if (c == '\r') {
      ASSERT_EQ(bytes[i + 1], '\n') << "bare CR at " << i;
    }
    if (c == '\n') {
      ASSERT_EQ(bytes[i - 1], '\r') << "bare LF at " << i;
    }
    ASSERT_TRUE(c >= 0x20 || c == '\r' || c == '\n' || c == '\t') << "control byte at " << i;
  }
  ParsedMessage p = reparse(bytes);
  // The NUL is at offset 30, so the expected text is the first 30 bytes. They include the bare CR,
  // which shows that encoding kept it rather than turning it into a line end.
  EXPECT_EQ(p.text, m.text.substr(0, m.text.find('\0')));  // the parser's text stops at NUL
  auto attachment = list_attachments(bytes, {p.message.attachments.at(0).part_id}, MAX_MIME_BYTES);
  ASSERT_TRUE(attachment.has_value());
}

// The message has no id of its own, so each build must generate one.
TEST(BuildMessage, SizeLimitAndGeneratedIds) {
  OutgoingMessage m = basic();
  auto a = build_draft_mime(m, MAX_MIME_BYTES);
  auto b = build_draft_mime(m, MAX_MIME_BYTES);
  ASSERT_TRUE(a && b);
  // Three hexadecimal groups joined by dots stand before the host; the capture leaves out the
  // angle brackets.
  std::regex id("Message-ID: <([0-9a-f]+\\.[0-9a-f]+\\.[0-9a-f]+@localhost)>");
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_search(**a, ma, id));
  ASSERT_TRUE(std::regex_search(**b, mb, id));
  // The same input built twice must still give two different ids.
  EXPECT_NE(ma[1].str(), mb[1].str());

  std::uint64_t size = (*a)->size();
  EXPECT_TRUE(build_draft_mime(m, size + 40).has_value());  // the Date and ids may differ in length a little
  auto small = build_draft_mime(m, 100);
  ASSERT_FALSE(small.has_value());
  // The error reports the limit that the caller passed, not the general maximum.
  EXPECT_EQ(small.error(), ProviderError::too_large(100));
  // Zero is a real limit that nothing fits into, not a sign for "unlimited".
  EXPECT_EQ(build_draft_mime(m, 0).error(), ProviderError::too_large(0));
  m.text = "x";
  // What is huge here is the limit, not the message: a value above MAX_MIME_BYTES is accepted.
  auto huge = build_message(m, true, MAX_MIME_BYTES * 4);
  ASSERT_TRUE(huge.has_value());
}

TEST(BuildMessage, AddressesWithoutNamesHaveAnEmptyNameAndIdsEndInLocalhost) {
  struct Case {
    std::optional<std::string> name;
    const char* line;
  };
  // A missing name and an empty one must give the same line, with an empty quoted name before the
  // address.
  const Case cases[] = {
      {std::nullopt, "\r\nTo: \"\" <bob@example.net>\r\n"},
      {"", "\r\nTo: \"\" <bob@example.net>\r\n"},
      {"Bob", "\r\nTo: \"Bob\" <bob@example.net>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    OutgoingMessage m = basic();
    // The mixed-case domain of the sender must not turn up in the generated id, whose host is
    // localhost regardless of it.
    m.from = addr("alice@Mail.Example.com", "Alice");
    m.to = {addr("bob@example.net", c.name)};
    auto sent = build_send_mime(m, MAX_MIME_BYTES);
    ASSERT_TRUE(sent.has_value());
    EXPECT_NE(sent->message->find(c.line), std::string::npos) << *sent->message;
    EXPECT_TRUE(std::regex_search(*sent->message, std::regex("\r\nMessage-ID: <[0-9a-f.]+@localhost>\r\n")));
  }
}

// The stored message may differ from the expected one by a single well-formed trace line in front,
// and by nothing else.
TEST(TraceHeader, ImportServiceLine) {
  const std::string message = "From: a@example.org\r\nSubject: x\r\n\r\nbody\r\n";
  const std::string trace =
      "Received: from 123456789 named unknown by gmailapi.google.com with HTTPREST; Mon, 1 Jan 2024 10:00:00 "
      "-0800\r\n";
  struct Case {
    std::string expected;
    std::string stored;
    bool result;
  };
  // The blank after the CR LF makes the date a continuation of the same header, so this form is
  // still one trace line.
  std::string folded =
      "Received: from 123456789 named unknown by gmailapi.google.com with HTTPREST;\r\n Mon, 1 Jan 2024 "
      "10:00:00 -0800\r\n";
  // Without that blank the date starts a line of its own, and the trace line ends before its date.
  std::string bad_fold =
      "Received: from 123456789 named unknown by gmailapi.google.com with HTTPREST;\r\nMon, 1 Jan 2024 "
      "10:00:00 -0800\r\n";
  std::string changed = message;
  // Overwrites the blank after "From:", giving a message of equal length that differs in one byte.
  changed[5] = 'b';
  std::string long_line =
      trace.substr(0, trace.size() - 2) + " (" + std::string(999 - trace.size(), 'x') + ")\r\n";
  // Identical inputs match even if they are no message, but two empty ones do not. The number
  // after "from" may have 20 digits, not 21. The dates test leap years: 29 Feb exists in 2024 and
  // 2000, not in 2023 or 1900. Year 10000000002024 is a multiple of 400 years after 2024, so 1 Jan
  // is again a Monday. A second trace line, a changed message or one extra byte at the end is
  // refused.
  const Case cases[] = {
      {message, message, true},
      {"not a message", "not a message", true},
      {"", "", false},
      {message, trace + message, true},
      {message, folded + message, true},
      {message, bad_fold + message, false},
      {message, trace.substr(0, trace.size() - 2) + "\n" + message, false},
      {message, "r" + trace.substr(1) + message, false},
      {message, std::regex_replace(trace, std::regex("gmailapi"), "other") + message, false},
      {message, std::regex_replace(trace, std::regex("HTTPREST;"), "HTTPREST") + message, false},
      {message, std::regex_replace(trace, std::regex("123456789"), std::string(21, '1')) + message, false},
      {message, std::regex_replace(trace, std::regex("123456789"), std::string(20, '1')) + message, true},
      {message, "Received: from 1 named unknown by gmailapi.google.com with HTTPREST;\r\n" + message, false},
      {message, std::regex_replace(trace, std::regex("Jan"), "Foo") + message, false},
      // The date must be a real one: the day within its month, the weekday the one it falls on.
      {message, std::regex_replace(trace, std::regex("Mon, 1 Jan"), "Mon, 31 Feb") + message, false},
      {message, std::regex_replace(trace, std::regex("Mon, 1 Jan"), "Tue, 1 Jan") + message, false},
      {message, std::regex_replace(trace, std::regex("Mon, 1 Jan"), "Thu, 29 Feb") + message, true},
      {message, std::regex_replace(trace, std::regex("Mon, 1 Jan 2024"), "29 Feb 2023") + message, false},
      {message, std::regex_replace(trace, std::regex("Mon, 1 Jan 2024"), "Tue, 29 Feb 2000") + message, true},
      {message, std::regex_replace(trace, std::regex("Mon, 1 Jan 2024"), "29 Feb 1900") + message, false},
      {message, std::regex_replace(trace, std::regex("Mon, 1 Jan"), "Sun, 31 Mar") + message, true},
      {message, std::regex_replace(trace, std::regex("Mon, 1 Jan"), "31 Apr") + message, false},
      // The blank after the weekday's comma is optional; comments may follow the zone, nested or several.
      {message, std::regex_replace(trace, std::regex("Mon, 1 Jan"), "Mon,1 Jan") + message, true},
      {message, std::regex_replace(trace, std::regex("-0800"), "-0800 (PST) (x)") + message, true},
      {message, std::regex_replace(trace, std::regex("-0800"), "-0800 (a (b) \\) c)") + message, true},
      {message, std::regex_replace(trace, std::regex("-0800"), "-0800(PST)") + message, true},
      {message, std::regex_replace(trace, std::regex("-0800"), "-0800 (a (b)") + message, false},
      {message, std::regex_replace(trace, std::regex("-0800"), "-0800 PST") + message, false},
      {message, std::regex_replace(trace, std::regex("Mon, 1 Jan"), "Mon ,1 Jan") + message, false},
      // A year has four digits or more and is 1900 or later; the weekday repeats every 400 years.
      {message,
       std::regex_replace(trace, std::regex("Mon, 1 Jan 2024"), "Mon, 1 Jan 0000000002024") + message, true},
      {message,
       std::regex_replace(trace, std::regex("Mon, 1 Jan 2024"), "Mon, 1 Jan 10000000002024") + message, true},
      {message, std::regex_replace(trace, std::regex("Mon, 1 Jan 2024"), "Mon, 1 Jan 01899") + message,
       false},
      {message, trace + changed, false},
      {message, trace + trace + message, false},
      {message, long_line + message, false},
      {message, "Received: " + std::string(2038, 'x') + "\r\n" + message, false},
      {message, message + "x", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Names the case by its index, since many of the stored strings differ in only a few
    // characters.
    EXPECT_EQ(mime_matches_with_trace_header(cases[i].expected, cases[i].stored), cases[i].result)
        << "case " << i;
  }
}

}  // namespace
}  // namespace quillpost_mime
