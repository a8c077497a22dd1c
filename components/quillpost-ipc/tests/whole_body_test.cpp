// A message opened whole reaches the page in parts: where the parts are cut, and "messages.get_whole_part"
// over a very large message of Local Folders, with its refusals.

#include <chrono>
#include <memory>
#include <string>

#include "bridge_fixture.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/support/message_import.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "whole_body.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace qc = quillpost_contracts;
using commands::kWholePartBytes;
using commands::whole_part_ends;

// Each cut falls at the last good place within the limit. With a limit of 12, "<p>aaaa</p>" takes
// 11 bytes and the next tag starts at offset 11, so the first part ends there and not at 12.
TEST(WholePartEnds, CutsAtTagsLineBreaksAndCharacters) {
  const struct {
    const char* name;
    std::string body;
    // The limit counts bytes, not characters. In "abc" followed by a two-byte character, a limit
    // of 4 would fall inside that character, so the part ends after 3 bytes.
    std::size_t limit;
    // This picks the kind of cut: before a tag when true, after a line break when false.
    bool html;
    // Joined in order, the parts give back the whole body. Where the only tag is at the very
    // start, cutting before it would give an empty part, so the cut is made at the limit: 8 bytes,
    // "<p>abcde".
    std::vector<std::string> parts;
  } cases[] = {
      {"HTML, cut before a tag",
       "<p>aaaa</p><p>bbbb</p><p>cccc</p>",
       12,
       true,
       {"<p>aaaa</p>", "<p>bbbb</p>", "<p>cccc</p>"}},
      {"text, cut after a line break",
       "one two\nthree four\nfive",
       12,
       false,
       {"one two\n", "three four\n", "five"}},
      {"a tag in the first half only: at the limit",
       "<p>abcdefghijklmn",
       8,
       true,
       {"<p>abcde", "fghijklm", "n"}},
      {"never inside a character",
       "abc\xC3\xA9"
       "def\xE2\x82\xAC",
       4,
       false,
       {"abc",
        "\xC3\xA9"
        "de",
        "f\xE2\x82\xAC"}},
      {"within the limit: one part", "<p>short</p>", 100, true, {"<p>short</p>"}},
      {"empty: one empty part", "", 4, true, {""}},
  };
  for (const auto& c : cases) {
    const auto ends = whole_part_ends(c.body, c.limit, c.html);
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Each end is the offset just past its part and also the start of the next one. An empty body
    // still has one end, 0, and therefore one empty part.
    for (std::size_t end : ends) {
      EXPECT_LE(end - start, c.limit) << c.name;
      EXPECT_TRUE(quillpost_platform::unicode::is_utf8(c.body.substr(start, end - start))) << c.name;
      parts.push_back(c.body.substr(start, end - start));
      start = end;
    }
    EXPECT_EQ(parts, c.parts) << c.name;
  }
}

std::shared_ptr<const commands::PagedBody> paged(std::int64_t message_id) {
  auto body = std::make_shared<commands::PagedBody>();
  body->message_id = message_id;
  body->version = "v";
  body->body = std::string(1000, 'x');
  return body;
}

// The body kept for its parts goes when the page leaves its message, also when its building ends after
// the page left; leaving another message keeps it.
TEST(WholeBodies, TheKeptBodyGoesWhenItsMessageIsLeft) {
  commands::WholeBodies bodies;
  // A weak pointer shows whether the body still exists without keeping it alive itself.
  std::weak_ptr<const commands::PagedBody> kept;
  {
    auto body = paged(7);
    kept = body;
    // The move gives away the test's only strong reference, so from here on the body lives only as
    // long as bodies holds it. Without the move and the inner scope, the expiry check below would
    // prove nothing.
    bodies.keep(std::move(body), bodies.ticket());
  }
  ASSERT_NE(bodies.find(7, "v"), nullptr);
  // A kept body is found only under the version it was built for, so the same message in another
  // version is not answered with old text.
  EXPECT_EQ(bodies.find(7, "other version"), nullptr);
  // leave answers whether it let a kept body go: false for message 8, which has none, true for 7,
  // and false when 7 is left a second time.
  EXPECT_FALSE(bodies.leave(8));
  EXPECT_FALSE(kept.expired());
  EXPECT_TRUE(bodies.leave(7));
  EXPECT_TRUE(kept.expired());
  EXPECT_EQ(bodies.find(7, "v"), nullptr);
  EXPECT_FALSE(bodies.leave(7));

  // Built while the page left the message: not kept. Asked again after that: kept.
  const std::uint64_t before_leaving = bodies.ticket();
  // Nothing is kept for message 9 yet, so this answers false, but the leaving still counts: the
  // ticket drawn before it no longer lets a body for 9 be kept.
  EXPECT_FALSE(bodies.leave(9));
  bodies.keep(paged(9), before_leaving);
  EXPECT_EQ(bodies.find(9, "v"), nullptr);
  bodies.keep(paged(9), bodies.ticket());
  EXPECT_NE(bodies.find(9, "v"), nullptr);
  // Another message left meanwhile does not stop this one being kept.
  const std::uint64_t asked = bodies.ticket();
  // The ticket was drawn before message 3 was left, yet the body of message 10 is kept, so a
  // ticket is outdated only by leaving its own message.
  EXPECT_FALSE(bodies.leave(3));
  bodies.keep(paged(10), asked);
  EXPECT_NE(bodies.find(10, "v"), nullptr);
}

class WholeBodyCommandTest : public BridgeFixture {
 protected:
  void SetUp() override { install_core(); }

  /// Stores `raw` in a folder of Local Folders, body and all; answers its id as the page has it.
  std::string keep_message(const std::string& raw) {
    // The folder is made with the first message and shared by later ones in the same test; 0
    // stands for not made yet. Failures are reported with EXPECT because the ASSERT macros cannot
    // be used in a function that returns a value. Callers see an empty id instead and check for
    // it.
    if (folder_ == 0) {
      auto folder = quillpost_store::create_folder(core().store(), core().local_folders().value(),
                                                   std::nullopt, "Kept");
      EXPECT_TRUE(folder) << (folder ? "" : folder.error().debug_string());
      folder_ = folder ? folder->id.value() : 0;
    }
    qc::support::MessageImport item;
    item.raw = std::make_shared<const std::string>(raw);
    item.fingerprint = qc::identity::fingerprint_of(raw);
    item.meta.received_at = qc::DateTime::from_sys(std::chrono::system_clock::now());
    const qc::identity::RemoteRef folder_ref{core().local_folders(), std::to_string(folder_), std::nullopt};
    auto parsed = quillpost_mime::parse_message(raw, folder_ref, item.meta);
    EXPECT_TRUE(parsed);
    if (!parsed) return {};
    // Only the subject and the parsed text are given as search terms; the other fields stay empty.
    const quillpost_store::SearchDocument terms{parsed->message.subject, "", "", parsed->text, ""};
    auto stored =
        quillpost_store::import_local_message(core().store(), folder_, item, parsed->message, terms);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().debug_string());
    return stored ? stored->remote().remote_id : std::string{};
  }

  static std::string mail(const std::string& type, const std::string& body) {
    // The body's size goes into the Message-ID, so two messages of different length get different
    // ones. Bodies of equal length would share one. The 8bit encoding lets the UTF-8 bytes of the
    // body stand as they are.
    return "From: Bob <bob@example.test>\r\nTo: Alice <alice@example.test>\r\nSubject: Long\r\n"
           "Date: Wed, 16 Dec 2026 10:00:00 +0000\r\nMessage-ID: <long-" +
           std::to_string(body.size()) + "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: " + type +
           "; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body;
  }

  // The index goes into the payload without quotes, so it has to be the text of a JSON number.
  Answer part(const std::string& id, const std::string& index) {
    return call("messages.get_whole_part", R"({"id":")" + id + R"(","part":)" + index + "}");
  }

  /// Every part of a message's whole body, joined, checking that each answer holds one part and says how
  /// many there are.
  std::string all_parts(const std::string& id, const char* key, std::size_t& count) {
    std::string joined;
    Answer first = part(id, "0");
    EXPECT_TRUE(first.ok) << first.json.substr(0, 300);
    if (!first.ok) return joined;
    // The number of parts comes from the first answer, and every later answer must repeat it. If
    // the first call fails, count keeps the value the caller gave it.
    count = first.tree()["count"];
    for (std::size_t i = 0; i < count; ++i) {
      // Part 0 is already at hand and is not asked for again.
      const auto tree = i == 0 ? first.tree() : part(id, std::to_string(i)).tree();
      EXPECT_EQ(tree["part"], i);
      EXPECT_EQ(tree["count"], count);
      EXPECT_FALSE(tree[key].is_null()) << key;
      const std::string shown = tree[key];
      EXPECT_LE(shown.size(), kWholePartBytes);
      joined += shown;
    }
    return joined;
  }

  std::int64_t folder_ = 0;
};

TEST_F(WholeBodyCommandTest, AVeryLargeBodyComesInPartsOfAtMostAMebibyte) {
  std::string html = "<html><body><h1>THE START</h1>\n";
  // Three and a half times the part limit needs four parts. The spare half leaves room for parts
  // that end a little early at a tag, so the count stays four.
  while (html.size() < 3 * kWholePartBytes + kWholePartBytes / 2)
    html += "<p>caf\xC3\xA9 au lait, paragraph after paragraph of a letter that never ends</p>\n";
  html += "<p>THE VERY END</p></body></html>\n";
  const std::string id = keep_message(mail("text/html", html));
  ASSERT_FALSE(id.empty());

  // The shown message is its beginning only; its whole body comes in four parts, asked in any order.
  Answer shown = call("messages.get", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(shown.ok) << shown.json.substr(0, 300);
  EXPECT_EQ(shown.tree()["body_truncated"], true);
  std::size_t count = 0;
  const std::string joined = all_parts(id, "html", count);
  EXPECT_EQ(count, 4u);
  EXPECT_NE(joined.find("THE START"), std::string::npos);
  EXPECT_NE(joined.find("THE VERY END"), std::string::npos);
  Answer whole = call("messages.get_whole", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(whole.ok);
  // The joined parts must equal the body that the single whole answer carries, so no byte is lost
  // or repeated at a cut.
  EXPECT_EQ(joined, whole.tree()["body_html_sanitised"].get<std::string>());
  // A part fills either html or text and leaves the other null, and asking for the same part twice
  // gives the same answer.
  EXPECT_TRUE(part(id, "3").tree()["text"].is_null());
  EXPECT_EQ(part(id, "1").json, part(id, "1").json);

  // A text-only message gives its text in parts.
  std::string text = "THE START\n";
  while (text.size() < 2 * kWholePartBytes) text += "line after line of a letter that never ends\n";
  const std::string text_id = keep_message(mail("text/plain", text + "THE VERY END\n"));
  const std::string joined_text = all_parts(text_id, "text", count);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(joined_text, text + "THE VERY END\n");
  EXPECT_TRUE(part(text_id, "0").tree()["html"].is_null());
  // The first message's parts are still its own after the other was opened whole.
  EXPECT_NE(std::string(part(id, "3").tree()["html"]).find("THE VERY END"), std::string::npos);
}

// A Subject and a sender's name past the listed length reach the opened message cut between two
// characters, as the message lists show them, opened as shown or whole; the stored row keeps them whole.
TEST_F(WholeBodyCommandTest, HeaderTextsLongerThanAListedTextAreShownCut) {
  using quillpost_store::message_rows::kMaxListedTextBytes;
  // The subject is plain ASCII up to one byte before the bound, so the two-byte character after it
  // straddles the bound and has to be dropped whole. The expected subject is therefore one byte
  // shorter than the bound, while the ASCII name is cut exactly at it.
  std::string subject(kMaxListedTextBytes - 1, 's');
  subject += "\xC3\xA9";  // two bytes across the bound
  subject += std::string(5'000, 't');
  const std::string name(6'000, 'N');
  const std::string raw =
      "From: \"" + name + "\" <long@example.test>\r\nTo: Alice <alice@example.test>\r\n" +
      "Subject: " + subject +
      "\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\nMessage-ID: <long-subject@example.test>"
      "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello\r\n";
  const std::string id = keep_message(raw);
  ASSERT_FALSE(id.empty());
  for (const char* command : {"messages.get", "messages.get_whole"}) {
    SCOPED_TRACE(command);
    Answer shown = call(command, R"({"id":")" + id + R"("})");
    ASSERT_TRUE(shown.ok) << shown.json.substr(0, 300);
    // This bounds the whole answer, not just the two fields compared below.
    EXPECT_LT(shown.json.size(), 4 * kMaxListedTextBytes);
    const auto headers = shown.tree()["headers"];
    EXPECT_EQ(headers["subject"], subject.substr(0, kMaxListedTextBytes - 1));
    EXPECT_EQ(headers["from"][0]["name"], name.substr(0, kMaxListedTextBytes));
    EXPECT_EQ(headers["from"][0]["email"], "long@example.test");
    EXPECT_EQ(shown.tree()["body_text"], "Hello\r\n");
  }
  // The id the page holds is the decimal form of the store's own message id, so it can be turned
  // back into a number to read the row.
  auto stored = quillpost_store::get_message(core().store(), std::stoll(id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->subject, subject);
}

TEST_F(WholeBodyCommandTest, LeavingTheMessageLetsGoOfItsWholeBody) {
  std::string html = "<html><body>";
  while (html.size() < 2 * kWholePartBytes) html += "<p>a paragraph of a letter that never ends</p>\n";
  const std::string id = keep_message(mail("text/html", html + "<p>THE END</p></body></html>"));
  ASSERT_FALSE(id.empty());
  // Asking for a part first builds the whole body, so the first leaving below has something to let
  // go.
  ASSERT_TRUE(part(id, "0").ok);
  // The message is left twice, then one that does not exist. All three answer null, so the page
  // may leave a message without knowing whether a body was kept for it.
  for (const std::string& left : {id, id, std::string("987654321")}) {
    Answer leave = call("messages.leave_whole", R"({"id":")" + left + R"("})");
    EXPECT_TRUE(leave.ok) << leave.json;
    EXPECT_EQ(leave.json, "null");
  }
  // Opened whole again, it is built anew.
  Answer again = part(id, "2");
  ASSERT_TRUE(again.ok) << again.json.substr(0, 300);
  EXPECT_NE(std::string(again.tree()["html"]).find("THE END"), std::string::npos);
}

TEST_F(WholeBodyCommandTest, RefusalsSayWhatIsWrong) {
  const std::string id = keep_message(mail("text/html", "<p>Short</p>"));
  ASSERT_FALSE(id.empty());
  Answer one = part(id, "0");
  ASSERT_TRUE(one.ok) << one.json;
  EXPECT_EQ(one.tree()["count"], 1);

  // Parts are numbered from 0, so with one part the index 1 is already past the end. 4294967295 is
  // the largest unsigned 32-bit number; it still decodes and comes back unchanged in the message.
  const struct {
    std::string payload;
    std::string answer;
  } cases[] = {
      {R"({"id":")" + id + R"(","part":1})",
       R"({"code":"NotFound","message":"No part 1 in this message: its whole body has 1 part, numbered from 0","retryable":false})"},
      {R"({"id":")" + id + R"(","part":4294967295})",
       R"({"code":"NotFound","message":"No part 4294967295 in this message: its whole body has 1 part, numbered from 0","retryable":false})"},
      {R"({"id":"987654321","part":0})",
       R"({"code":"NotFound","message":"Item not found","retryable":false})"},
  };
  for (const auto& c : cases) {
    Answer refused = call("messages.get_whole_part", c.payload);
    EXPECT_FALSE(refused.ok) << c.payload;
    EXPECT_EQ(refused.json, c.answer) << c.payload;
  }
  // The id is well formed in each payload, so only the part is at fault: negative, missing, or a
  // string instead of a number. The refusal has to name that field.
  for (const char* payload : {R"({"id":"1","part":-1})", R"({"id":"1"})", R"({"id":"1","part":"0"})"}) {
    Answer refused = call("messages.get_whole_part", payload);
    EXPECT_FALSE(refused.ok) << payload;
    EXPECT_NE(refused.json.find("part"), std::string::npos) << refused.json;
  }
}

}  // namespace
}  // namespace quillpost_ipc::testing
