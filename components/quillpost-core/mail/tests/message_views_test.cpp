// Message lists, cursor pages, counts, the opened message and the folder tree over a store filled the
// way synchronisation fills it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mail_fixture.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/mail/views/folder_tree.hpp"
#include "quillpost_core/mail/views/message_views.hpp"
#include "quillpost_mime/images/display_html.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/blob_store.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::FolderRole;
using views::MessageQuery;

// The tests put this text between the quotes of X'...' to write a fingerprint as an SQL blob
// literal.
std::string hex(const quillpost_contracts::identity::Fingerprint& f) {
  return quillpost_contracts::identity::fingerprint_to_hex(f);
}

// Five messages lie in the inbox and none in the archive. The tests state expected orders through
// `ids`, whose index is one less than the number in the message's name: ids[0] is m1.
class MessageListTest : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    account = add_account("me@example.org");
    folders = add_folders(account, {{"INBOX", FolderRole::Inbox}, {"Archive", std::nullopt}});
    inbox = folders["INBOX"];
    // Received times: m1 < m2 = m3 < m4 < m5; m3 has the larger id of the tie.
    const std::int64_t times[] = {100, 200, 200, 300, 400};
    for (int i = 0; i < 5; ++i) {
      MailSpec spec;
      // Subjects run from "Subject e" for m1 down to "Subject a" for m5, so they order the
      // messages the opposite way to their times.
      spec.subject = "Subject " + std::string(1, char('e' - i));
      ids.push_back(add_message(account, inbox, "m" + std::to_string(i + 1), build_mail(spec), times[i]));
    }
  }

  // A valid query for the inbox, from which each test changes only what it is about. Sort and
  // offset keep their defaults, which the tests below show to be newest first from the beginning.
  MessageQuery query(std::uint32_t limit) {
    MessageQuery q;
    q.folder_id = LocalId::from_row(inbox);
    q.limit = limit;
    return q;
  }

  // Keeps the order of the rows, so a comparison checks sorting as well as membership.
  static std::vector<std::int64_t> row_ids(
      const std::vector<quillpost_store::message_rows::MessageRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.id.value());
    return out;
  }

  std::int64_t account = 0;
  std::int64_t inbox = 0;
  std::map<std::string, std::int64_t> folders;
  std::vector<std::int64_t> ids;
};

// The total counts the whole view, 5, and not the 2 rows of the page. Pages of two at offsets 0
// and 2 give m5, m4 and then m3, m2.
TEST_F(MessageListTest, OffsetPagesCarryTheTotalAndBreakTiesById) {
  auto first = run(views::list_messages(core(), query(2)));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->total, 5u);
  EXPECT_EQ(row_ids(first->rows), (std::vector<std::int64_t>{ids[4], ids[3]}));
  auto q = query(2);
  q.offset = 2;
  auto second = run(views::list_messages(core(), q));
  ASSERT_TRUE(second);
  // The tie of m2 and m3 goes by id in the direction of the sort.
  EXPECT_EQ(row_ids(second->rows), (std::vector<std::int64_t>{ids[2], ids[1]}));
  // Sorted upwards, the tie turns round as well: m2 comes before m3, which makes this list the
  // exact reverse of the descending one.
  q.offset = 0;
  q.limit = 5;
  q.sort = "received_asc";
  auto ascending = run(views::list_messages(core(), q));
  ASSERT_TRUE(ascending);
  EXPECT_EQ(row_ids(ascending->rows), (std::vector<std::int64_t>{ids[0], ids[1], ids[2], ids[3], ids[4]}));
}

// Each case spoils a valid query, and listing and counting must both refuse it with the same code,
// text and flag.
TEST_F(MessageListTest, RefusedQueriesAnswerTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(MessageQuery&)> change;
    ErrorCode code;
    std::string message;
  };
  const std::string unsupported = "Not supported: Conversation and grouped queries are not available yet";
  const std::vector<Case> cases = {
      {"conversation before limit",
       [](MessageQuery& q) {
         // Two things are wrong here at once. The expected answer is the one for conversations,
         // which fixes that this check comes before the one of the page size.
         q.conversation = true;
         q.limit = 0;
       },
       "Unsupported", unsupported},
      {"grouped", [](MessageQuery& q) { q.group_by = "thread"; }, "Unsupported", unsupported},
      {"limit zero", [](MessageQuery& q) { q.limit = 0; }, "Protocol", "Page size must be between 1 and 500"},
      {"limit 501", [](MessageQuery& q) { q.limit = 501; }, "Protocol",
       "Page size must be between 1 and 500"},
      {"folder and view", [](MessageQuery& q) { q.virtual_view = "flagged"; }, "Protocol",
       "Choose a folder or a virtual view, not both"},
      {"unknown view",
       [](MessageQuery& q) {
         // The folder has to go first, or the query would name both a folder and a view and fall
         // under the case above. The capital letter shows that view names are compared with regard
         // to case.
         q.folder_id.reset();
         q.virtual_view = "Unified_inbox";
       },
       "Protocol", "Unknown virtual view"},
      {"capital sort", [](MessageQuery& q) { q.sort = "Received_desc"; }, "Protocol", "Unknown message sort"},
      {"sort without direction", [](MessageQuery& q) { q.sort = "received"; }, "Protocol",
       "Unknown message sort"},
      {"sort with other direction", [](MessageQuery& q) { q.sort = "received_up"; }, "Protocol",
       "Unknown message sort"},
      {"unknown profile", [](MessageQuery& q) { q.profile_id = LocalId::from_row(4242); }, "NotFound",
       "Item not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new query for every case, so that one change does not carry over into the next.
    auto q = query(10);
    c.change(q);
    auto listed = run(views::list_messages(core(), q));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), core_error(c.code, c.message, false));
    auto counted = run(views::count_messages(core(), q));
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error(), core_error(c.code, c.message, false));
  }
  // The largest page size is itself allowed: 500 passes, while 501 is refused above.
  auto accepted = run(views::list_messages(core(), query(500)));
  EXPECT_TRUE(accepted);
}

TEST_F(MessageListTest, CursorPagesWalkTheWholeViewOnce) {
  std::vector<std::int64_t> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  // The first round passes no cursor, which asks for the first page; each later round hands back
  // the cursor of the page before it.
  do {
    auto page = run(views::page_messages(core(), query(2), cursor));
    ASSERT_TRUE(page) << page.error().message;
    for (auto id : row_ids(page->rows)) seen.push_back(id);
    cursor = page->next_cursor;
    // The limit of ten rounds stops a cursor that never runs out, so such an error fails the page
    // count below and does not hang the test.
    ++pages;
  } while (cursor && pages < 10);
  // Five rows in pages of two make 2 + 2 + 1, and the short third page carries no cursor.
  EXPECT_EQ(pages, 3);
  // Equality with the full list proves that no row was repeated or skipped between pages.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{ids[4], ids[3], ids[2], ids[1], ids[0]}));

  // A view of exactly `limit` rows is one page without a cursor.
  auto whole = run(views::page_messages(core(), query(5), std::nullopt));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->rows.size(), 5u);
  // A full page alone must not produce a cursor, or the reader would be sent on to an empty page.
  EXPECT_FALSE(whole->next_cursor);
}

TEST_F(MessageListTest, CursorsBelongToTheirView) {
  auto first = run(views::page_messages(core(), query(2), std::nullopt));
  ASSERT_TRUE(first && first->next_cursor);
  // Only the limit may change between pages.
  auto wider = run(views::page_messages(core(), query(3), first->next_cursor));
  ASSERT_TRUE(wider);
  // The first page ended at m4, so the wider page goes on with the three rows left, starting at
  // m3.
  EXPECT_EQ(row_ids(wider->rows), (std::vector<std::int64_t>{ids[2], ids[1], ids[0]}));

  auto other_sort = query(2);
  // A cursor marks a place in one ordering, and under another sort that place means nothing, so it
  // is refused and not reinterpreted.
  other_sort.sort = "subject_asc";
  auto refused = run(views::page_messages(core(), other_sort, first->next_cursor));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Page cursor does not match this view");
  auto filtered = query(2);
  // The sort is the same again here; the added filter alone makes it another view.
  filtered.filters = views::MessageFilters{false, std::nullopt, std::nullopt};
  refused = run(views::page_messages(core(), filtered, first->next_cursor));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Page cursor does not match this view");
  // Text that cannot be read as a cursor has a message of its own, different from that of a
  // readable cursor used with the wrong view.
  refused = run(views::page_messages(core(), query(2), std::string("not json")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Invalid page cursor");

  auto offset = query(2);
  offset.offset = 5;
  // An offset is refused both for a first page, which has no cursor, and together with a cursor
  // that is otherwise valid.
  for (const auto& cursor : {std::optional<std::string>(), first->next_cursor}) {
    auto paged = run(views::page_messages(core(), offset, cursor));
    ASSERT_FALSE(paged);
    EXPECT_EQ(paged.error(), protocol_error("Cursor pages require offset zero"));
  }
}

TEST_F(MessageListTest, FiltersAndCounts) {
  // Marks m1 and m2 as read directly in the store, which leaves three unread: m3, m4 and m5.
  exec_sql("UPDATE messages SET seen=1 WHERE id IN (" + std::to_string(ids[0]) + "," +
           std::to_string(ids[1]) + ")");
  auto read_only = query(10);
  // The first field is the unread condition. False asks for read messages only, while an empty
  // optional sets no condition.
  read_only.filters = views::MessageFilters{false, std::nullopt, std::nullopt};
  auto read = run(views::list_messages(core(), read_only));
  ASSERT_TRUE(read);
  EXPECT_EQ(row_ids(read->rows), (std::vector<std::int64_t>{ids[1], ids[0]}));
  auto unread = query(10);
  unread.filters = views::MessageFilters{true, std::nullopt, std::nullopt};
  auto count = run(views::count_messages(core(), unread));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3u);
  auto nothing = query(10);
  // Filters that are present but have no field set narrow nothing, so all five messages count.
  nothing.filters = views::MessageFilters{};
  count = run(views::count_messages(core(), nothing));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 5u);
  // The unified inbox covers the same messages without naming the folder.
  auto unified = query(10);
  // A folder and a view together are refused, so the folder is cleared before the view is named.
  unified.folder_id.reset();
  unified.virtual_view = "unified_inbox";
  count = run(views::count_messages(core(), unified));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 5u);
}

// Begins with an account and an empty inbox. The tests add their own messages, because here the
// body matters, and store_picture puts a picture in place as if it had been downloaded, without
// any transport.
class MessageDetailTest : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    account = add_account("me@example.org");
    inbox = add_folders(account, {{"INBOX", FolderRole::Inbox}})["INBOX"];
  }

  /// Stores a downloaded picture for `url` of the message's current body; answers the picture's blob.
  quillpost_contracts::identity::Fingerprint store_picture(std::int64_t message, const std::string& url,
                                                           const std::string& bytes) {
    // The row is keyed by the fingerprint of the normalised URL, not of the text in the HTML, so
    // two spellings that normalise alike share one key.
    const auto normalised = quillpost_mime::images::normalize_remote_image_url(url);
    EXPECT_TRUE(normalised);
    const auto source = quillpost_contracts::identity::fingerprint_of(*normalised);
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    // The bytes are stored first, as the row below refers to them by the fingerprint this returns.
    auto blob = quillpost_store::blobs::put_blob(core().store(), data);
    EXPECT_TRUE(blob);
    // The message's current blob_hash is copied into the row, which ties the picture to the body
    // as it is now. If no message has this id, the SELECT yields nothing and no row is added. The
    // media type is written as PNG whatever the bytes are, so callers pass PNG pictures.
    exec_sql(
        "INSERT INTO "
        "message_images(message_id,source_hash,message_blob_hash,image_blob_hash,media_type,created_at) "
        "SELECT id,X'" +
        hex(source) + "',blob_hash,X'" + hex(*blob) +
        "','image/png',0 FROM messages WHERE id=" + std::to_string(message));
    return *blob;
  }

  std::int64_t account = 0;
  std::int64_t inbox = 0;
};

// A message without an HTML part has no sanitised HTML at all, and so no pictures to count or
// block. The expected subject and greeting are what build_mail writes for an empty specification.
TEST_F(MessageDetailTest, PlainTextMessage) {
  const auto id = add_message(account, inbox, "t1", build_mail({}));
  auto detail = run(views::message_detail(core(), LocalId::from_row(id)));
  ASSERT_TRUE(detail) << detail.error().message;
  EXPECT_FALSE(detail->body_html_sanitised);
  EXPECT_EQ(detail->body_text.substr(0, 9), "Hello Bob");
  EXPECT_EQ(detail->image_summary, (views::ImageSummary{0, 0}));
  EXPECT_FALSE(detail->remote_content_blocked);
  EXPECT_FALSE(detail->body_truncated);
  EXPECT_EQ(detail->headers.subject, "Hello");
  EXPECT_EQ(detail->headers.id.value(), id);
  // Opening records the body's use for the content cache.
  EXPECT_EQ(query_int("SELECT count(*) FROM content_access WHERE message_id=" + std::to_string(id)), 1);
}

TEST_F(MessageDetailTest, HtmlWithOneOfTwoRemotePicturesDownloaded) {
  MailSpec spec;
  spec.html =
      "<p>News</p><img src=\"https://img.example.com/a.png\"><img src=\"https://img.example.com/b.png\">";
  const auto id = add_message(account, inbox, "h1", build_mail(spec));
  store_picture(id, "https://img.example.com/a.png", png_picture(2, 2));
  auto detail = run(views::message_detail(core(), LocalId::from_row(id)));
  ASSERT_TRUE(detail) << detail.error().message;
  ASSERT_TRUE(detail->body_html_sanitised);
  // The summary gives the remote pictures of the body first and then how many of them are stored.
  // With 2 and 1 one is still missing, which is why remote content counts as blocked.
  EXPECT_EQ(detail->image_summary, (views::ImageSummary{2, 1}));
  EXPECT_TRUE(detail->remote_content_blocked);
  // A stored picture is written into the HTML as a data URI, and its remote address disappears
  // from it.
  EXPECT_NE(detail->body_html_sanitised->find("data:image/png;base64,"), std::string::npos);
  EXPECT_EQ(detail->body_html_sanitised->find("img.example.com/a.png"), std::string::npos);

  // Opening the message again takes in the new row: the summary moves from 2 and 1 to 2 and 2, and
  // nothing is blocked any more.
  store_picture(id, "https://img.example.com/b.png", png_picture(3, 3));
  detail = run(views::message_detail(core(), LocalId::from_row(id)));
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->image_summary, (views::ImageSummary{2, 2}));
  EXPECT_FALSE(detail->remote_content_blocked);
}

TEST_F(MessageDetailTest, VeryLargeBodiesAreShownFromTheirBeginning) {
  // Three times the shown size of HTML and of text, with two-byte characters so that a cut can fall
  // inside one; a picture early in the body and one past the cut.
  std::string html = "<p>Start</p><img src=\"https://img.example.com/early.png\">";
  std::string text = "Start\n";
  while (html.size() < 3 * views::kShownHtmlLimit)
    html += "<p>caf\xC3\xA9 au lait, paragraph after paragraph</p>\n";
  while (text.size() < 3 * views::kShownTextLimit) text += "caf\xC3\xA9 au lait, line after line\n";
  // The late picture and the end marks are added after the loops, so they lie at about three times
  // the limit, far past any cut.
  html += "<img src=\"https://img.example.com/late.png\"><p>END-OF-HTML</p>";
  text += "END-OF-TEXT\n";
  MailSpec spec;
  spec.html = html;
  spec.text = text;
  const auto id = add_message(account, inbox, "big", build_mail(spec));

  auto detail = run(views::message_detail(core(), LocalId::from_row(id)));
  ASSERT_TRUE(detail) << detail.error().message;
  EXPECT_TRUE(detail->body_truncated);
  ASSERT_TRUE(detail->body_html_sanitised);
  EXPECT_NE(detail->body_html_sanitised->find("<p>Start</p>"), std::string::npos);
  EXPECT_EQ(detail->body_html_sanitised->find("END-OF-HTML"), std::string::npos);
  // The limit applies to the HTML before sanitising, which can change its length. A quarter more
  // leaves room for that and is still far below the three times the limit that an uncut body would
  // have.
  EXPECT_LT(detail->body_html_sanitised->size(), views::kShownHtmlLimit + views::kShownHtmlLimit / 4);
  EXPECT_TRUE(quillpost_platform::unicode::is_utf8(*detail->body_html_sanitised));
  EXPECT_TRUE(detail->body_text.starts_with("Start\n"));
  EXPECT_LE(detail->body_text.size(), views::kShownTextLimit);
  // Cutting between characters can lose up to three bytes, the most an incomplete UTF-8 character
  // can have. The text must therefore end within three bytes of the limit, which also rules out a
  // cut made much too early.
  EXPECT_GT(detail->body_text.size(), views::kShownTextLimit - 4);
  EXPECT_TRUE(quillpost_platform::unicode::is_utf8(detail->body_text));
  // Only the pictures of the part shown count.
  EXPECT_EQ(detail->image_summary, (views::ImageSummary{1, 0}));

  // Asked for whole, the same message gives all of its text and HTML and says nothing was cut.
  auto whole = run(views::message_detail(core(), LocalId::from_row(id), views::BodyExtent::Whole));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_FALSE(whole->body_truncated);
  ASSERT_TRUE(whole->body_html_sanitised);
  EXPECT_NE(whole->body_html_sanitised->find("END-OF-HTML"), std::string::npos);
  // The stored text is at least three times the limit, so a size above twice the limit cannot come
  // from a cut one.
  EXPECT_GT(whole->body_text.size(), 2 * views::kShownTextLimit);
  // Both pictures count now, the early and the late one, and neither has been stored.
  EXPECT_EQ(whole->image_summary, (views::ImageSummary{2, 0}));
}

TEST(ShownSize, CutsBetweenCharactersOnly) {
  // The limit is in bytes. In the third case the text has three bytes and the limit of 2 falls
  // inside the two-byte character, so only "a" stays. In the fifth not even one character fits,
  // and the result is empty but still reported as cut. Text no longer than its limit, the empty
  // one included, is left alone.
  const struct {
    std::string text;
    std::size_t limit;
    std::string expected;
    bool cut;
  } cases[] = {
      {"abc", 3, "abc", false},
      {"abcd", 3, "abc", true},
      {"a\xC3\xA9", 2, "a", true},                            // the cut would split "é"
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC", true},  // nor "€"
      {"\xF0\x9F\x98\x80", 3, "", true},
      {"", 0, "", false},
  };
  // Each case is copied, because the function shortens the text it is given and the table is
  // const.
  for (auto c : cases) {
    EXPECT_EQ(views::cut_to_shown_size(c.text, c.limit), c.cut) << c.expected;
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST_F(MessageDetailTest, BodyVersionFollowsThePicturesStoredForTheBody) {
  // A view kept under this text must be made again once a picture of the body is stored.
  MailSpec spec;
  spec.html = "<p>Hello</p><img src=\"https://img.example.com/a.png\">";
  const auto id = add_message(account, inbox, "versioned", build_mail(spec));
  const auto other = add_message(account, inbox, "other", build_mail(MailSpec{}));
  auto first = run(views::message_body_version(core(), LocalId::from_row(id)));
  ASSERT_TRUE(first) << first.error().message;
  // Asking again with nothing stored in between must give the same text, or a view kept under it
  // could never be found again.
  EXPECT_EQ(run(views::message_body_version(core(), LocalId::from_row(id))), first);
  auto another = run(views::message_body_version(core(), LocalId::from_row(other)));
  ASSERT_TRUE(another);
  // The two messages have different bodies, so their versions must not meet.
  EXPECT_NE(*another, *first);

  store_picture(id, "https://img.example.com/a.png", png_picture(2, 2));
  auto with_picture = run(views::message_body_version(core(), LocalId::from_row(id)));
  ASSERT_TRUE(with_picture) << with_picture.error().message;
  // The body itself has not changed; the stored picture alone has to give a new version, since the
  // HTML shown now contains it.
  EXPECT_NE(*with_picture, *first);

  auto missing = run(views::message_body_version(core(), LocalId::from_row(987654)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Item not found");
}

TEST_F(MessageDetailTest, DamagedStoredPictureLeavesTheMessageReadable) {
  MailSpec spec;
  spec.html = "<img src=\"https://img.example.com/a.png\">";
  const auto id = add_message(account, inbox, "h1", build_mail(spec));
  const auto blob = store_picture(id, "https://img.example.com/a.png", png_picture(2, 2));
  {
    // Overwrites the blob's file directly, so the database still lists a picture whose bytes no
    // longer fit its fingerprint. The inner block closes the file, which puts the new bytes on
    // disk before the message is opened.
    std::ofstream damage(quillpost_store::blobs::blob_path(dir.path(), blob),
                         std::ios::binary | std::ios::trunc);
    damage << "not the picture";
  }
  auto detail = run(views::message_detail(core(), LocalId::from_row(id)));
  ASSERT_TRUE(detail) << detail.error().message;
  // A damaged picture counts like one never downloaded: one in the body, none stored.
  EXPECT_EQ(detail->image_summary, (views::ImageSummary{1, 0}));
  EXPECT_TRUE(detail->remote_content_blocked);
  // The unreadable picture is forgotten so that loading pictures can fetch it again.
  EXPECT_EQ(query_int("SELECT count(*) FROM message_images WHERE message_id=" + std::to_string(id)), 0);
}

TEST_F(MessageDetailTest, PicturesOfAnEarlierBodyAreIgnored) {
  MailSpec spec;
  spec.html = "<img src=\"https://img.example.com/a.png\">";
  const auto id = add_message(account, inbox, "h1", build_mail(spec));
  store_picture(id, "https://img.example.com/a.png", png_picture(2, 2));
  // Any other blob will do as the earlier body, as only its fingerprint is compared.
  std::vector<std::uint8_t> other{'o', 't', 'h', 'e', 'r'};
  auto earlier = quillpost_store::blobs::put_blob(core().store(), other);
  ASSERT_TRUE(earlier);
  // Needs no WHERE, since this test stored a single picture. Afterwards the row still has the
  // right message and URL, but names a body other than the message's current one, and that alone
  // must keep it out of the view.
  exec_sql("UPDATE message_images SET message_blob_hash=X'" + hex(*earlier) + "'");
  auto detail = run(views::message_detail(core(), LocalId::from_row(id)));
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->image_summary, (views::ImageSummary{1, 0}));
  EXPECT_TRUE(detail->remote_content_blocked);
}

TEST_F(MessageDetailTest, MultipartWithAttachmentsAndInlinePicture) {
  MailSpec spec;
  spec.html = "<p>See <img src=\"cid:pic1@x\"></p>";
  // The content id has to equal the one after "cid:" in the HTML; that is how the picture is found
  // within the message.
  spec.pictures = {{"pic1@x", png_picture(4, 4)}};
  spec.attachments = {{"a.pdf", "%PDF-1.4 a"}, {"b.zip", "PK zip"}, {"c.txt", "text"}};
  const auto id = add_message(account, inbox, "mp", build_mail(spec));
  auto detail = run(views::message_detail(core(), LocalId::from_row(id)));
  ASSERT_TRUE(detail) << detail.error().message;
  const auto& attachments = detail->headers.attachments;
  // The inline picture is listed along with the three files and comes first, which gives four
  // entries with a.pdf at index 1.
  ASSERT_EQ(attachments.size(), 4u);
  EXPECT_EQ(attachments[0].content_id, std::optional<std::string>("pic1@x"));
  EXPECT_EQ(attachments[1].filename, std::optional<std::string>("a.pdf"));
  // The detail carries the list of its own as well.
  EXPECT_EQ(detail->attachments, attachments);
  // Checks the JSON form too: the list is a key of the detail itself, directly after
  // body_truncated, so changing the order of these fields breaks this.
  EXPECT_NE(
      quillpost_contracts::json::to_json_text(*detail).find(R"("body_truncated":false,"attachments":[{)"),
      std::string::npos);
  ASSERT_TRUE(detail->body_html_sanitised);
  // The inline picture is shown from the message itself; it is no remote content.
  EXPECT_NE(detail->body_html_sanitised->find("data:image/png;base64,"), std::string::npos);
  EXPECT_EQ(detail->image_summary, (views::ImageSummary{0, 0}));
  EXPECT_FALSE(detail->remote_content_blocked);
}

TEST_F(MessageDetailTest, MimeComponentFixtureOpens) {
  // Opens a message file of the MIME component's tests, so this path also meets a structure that
  // build_mail did not write.
  const auto id =
      add_message(account, inbox, "fx", mime_fixture("structure/mixed_alternative_attachments.eml"));
  auto detail = run(views::message_detail(core(), LocalId::from_row(id)));
  ASSERT_TRUE(detail) << detail.error().message;
  EXPECT_EQ(detail->headers.subject, "structure");
  ASSERT_TRUE(detail->body_html_sanitised);
  EXPECT_NE(detail->body_html_sanitised->find("body"), std::string::npos);
  EXPECT_FALSE(detail->headers.attachments.empty());
}

TEST_F(MessageDetailTest, RefusalsBeforeTheBodyIsRead) {
  // The last argument stores the message without its body, so the list knows it but there is
  // nothing to open.
  const auto waiting = add_message(account, inbox, "w1", build_mail({}), 1'700'000'000, false);
  auto refused = run(views::message_detail(core(), LocalId::from_row(waiting)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            core_error("BodyNotCached", "This message is waiting for its body to download", true));
  // A refused opening must leave no trace of use, unlike the successful one in PlainTextMessage,
  // which adds one row.
  EXPECT_EQ(query_int("SELECT count(*) FROM content_access WHERE message_id=" + std::to_string(waiting)), 0);

  refused = run(views::message_detail(core(), LocalId::from_row(987654)));
  ASSERT_FALSE(refused);
  // An unknown message differs from a waiting one in code and in flag: true while the body is
  // still to be downloaded, false here.
  EXPECT_EQ(refused.error(), core_error("NotFound", "Item not found", false));
}

TEST(FolderTreeTest, SiblingsKeepListOrderAndOrphansAreLeftOut) {
  using quillpost_contracts::model::Folder;
  // Builds a folder with only an id, a parent and a name; without a parent it is a root.
  auto folder = [](std::int64_t id, std::optional<std::int64_t> parent) {
    Folder f;
    f.id = LocalId::from_row(id);
    if (parent) f.parent_id = LocalId::from_row(*parent);
    f.name = "F" + std::to_string(id);
    return f;
  };
  // 3 is listed before its sibling 2; 7 hangs under the missing 6 and 8 under 7.
  const std::vector<Folder> list = {folder(1, std::nullopt), folder(3, 1), folder(2, 1), folder(4, 2),
                                    folder(5, std::nullopt), folder(7, 6), folder(8, 7)};
  // Without a starting folder the tree begins at folders that have no parent, here 1 and 5. Folder
  // 7 names a parent that is not in the list, so it does not become a root, and 8 is dropped along
  // with it.
  const auto tree = views::build_folder_tree(list, std::nullopt);
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0].folder.id.value(), 1);
  ASSERT_EQ(tree[0].children.size(), 2u);
  // Folder 3 comes before 2 because the list has it first; siblings are not sorted by id.
  EXPECT_EQ(tree[0].children[0].folder.id.value(), 3);
  EXPECT_EQ(tree[0].children[1].folder.id.value(), 2);
  ASSERT_EQ(tree[0].children[1].children.size(), 1u);
  EXPECT_EQ(tree[0].children[1].children[0].folder.id.value(), 4);
  EXPECT_EQ(tree[1].folder.id.value(), 5);
  EXPECT_TRUE(tree[1].children.empty());
  // With a starting folder the result is what lies below it, not the folder itself: 2 has the
  // single child 4.
  const auto below = views::build_folder_tree(list, LocalId::from_row(2));
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(below[0].folder.id.value(), 4);
}

}  // namespace
}  // namespace quillpost_core::testing

namespace quillpost_core::testing {
namespace {

TEST(ViewRecordsJsonTest, QueryKeysAndFolderTreeForm) {
  namespace json = quillpost_contracts::json;
  // The key is "virtual" although the field is virtual_view. A filter given as null reads the same
  // as one left out: flagged and the third condition both end up empty.
  auto query = json::read_json<views::MessageQuery>(
      R"({"virtual":"unified_inbox","filters":{"unread":true,"flagged":null},"limit":20})");
  ASSERT_TRUE(query) << query.error().text;
  EXPECT_EQ(query->virtual_view, std::optional<std::string>("unified_inbox"));
  EXPECT_EQ(query->filters, (views::MessageFilters{true, std::nullopt, std::nullopt}));
  EXPECT_EQ(query->limit, 20u);
  // The limit has no default, so a query without it is refused, and the error names the missing
  // field.
  auto no_limit = json::read_json<views::MessageQuery>(R"({"folder_id":"3"})");
  ASSERT_FALSE(no_limit);
  EXPECT_NE(no_limit.error().text.find("missing field `limit`"), std::string::npos) << no_limit.error().text;
  // An unknown filter is an error and is not skipped; otherwise a misspelt key would quietly
  // return more messages than were asked for.
  auto unknown_filter = json::read_json<views::MessageQuery>(R"({"filters":{"starred":true},"limit":1})");
  EXPECT_FALSE(unknown_filter);

  quillpost_contracts::model::Folder folder;
  folder.id = LocalId::from_row(4);
  const std::vector<views::FolderNode> tree = {views::FolderNode{folder, {}}};
  const std::string text = json::to_json_text(tree);
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the text.
  EXPECT_EQ(text.rfind("[{\"folder\":{", 0), 0u) << text;
  // A folder without children still writes the key, with an empty list, and writes it last in the
  // node.
  EXPECT_NE(text.find("\"children\":[]}]"), std::string::npos) << text;
  // An empty tree is an empty list, not null.
  EXPECT_EQ(json::to_json_text(std::vector<views::FolderNode>{}), "[]");
}

}  // namespace
}  // namespace quillpost_core::testing
