#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <variant>

#include "mail_fixture.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_store/parts/message_list.hpp"
#include "quillpost_store/parts/writer_connection.hpp"

namespace quillpost_store::testing {
namespace {

using message_rows::MessageListQuery;
using message_rows::query_message_page;

class MessageListTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    account_ = add_account();
    inbox_ = add_folder(account_, "INBOX", "inbox");
    other_ = add_folder(account_, "Other");
  }

  void store_messages(std::int64_t folder, const std::string& folder_remote, int from, int to,
                      std::optional<std::string> expected, std::string token) {
    std::vector<support::RemoteMessage> batch;
    for (int i = from; i < to; ++i) {
      // Pairs of equal receive times make ties that only the id breaks.
      batch.push_back(envelope(account_, folder_remote + std::to_string(i), folder_remote, 1000 + i / 2,
                               "Subject " + std::string(1, static_cast<char>('a' + i % 26))));
    }
    auto applied = apply(account_, {element(folder, batch, {}, std::move(expected), std::move(token))});
    ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
  }

  MessageListQuery folder_query(std::int64_t folder, std::uint32_t limit) {
    MessageListQuery q;
    q.folder_id = LocalId::from_row(folder);
    q.limit = limit;
    return q;
  }

  // Stores `count` messages m0, m1, ... in the Inbox, their receive times spread over `span` seconds
  // out of the order of their ids.
  void store_spread_messages(int count, int span) {
    std::vector<support::RemoteMessage> batch;
    for (int i = 0; i < count; ++i) {
      batch.push_back(envelope(account_, "m" + std::to_string(i), "INBOX", 1000 + (i * 37) % span,
                               "Subject " + std::to_string(i)));
    }
    QP_ASSERT_OK(apply(account_, {element(inbox_, std::move(batch))}));
  }

  // The SQL order of a sort name of the list, ties broken by id.
  static std::string sql_order(const std::string& sort) {
    if (sort == "subject_asc") return "subject COLLATE NOCASE, id";
    if (sort == "subject_desc") return "subject COLLATE NOCASE DESC, id DESC";
    if (sort == "received_asc") return "received_at, id";
    return "received_at DESC, id DESC";
  }

  // Indexes each message's subject alone for the search, after a test has changed the subjects.
  void index_subjects() {
    exec(db(), "INSERT INTO messages_fts(messages_fts) VALUES('delete-all')");
    exec(db(),
         "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) "
         "SELECT id,subject,'','','','' FROM messages");
  }

  // The search for `word` in every folder, in the order `sort`, `limit` rows a page.
  static MessageListQuery search_query(const std::string& word, const char* sort, std::uint32_t limit) {
    MessageListQuery q;
    q.virtual_view = "search";
    q.search = word;
    q.sort = sort;
    q.limit = limit;
    return q;
  }

  // Adds the ids of `page`'s rows to `out`, joined by commas.
  static void append_ids(std::string& out, const message_rows::MessageRowPage& page) {
    for (const auto& row : page.rows) out += (out.empty() ? "" : ",") + std::to_string(row.id.value());
  }

  // The ids of the rows of `q`'s cursor pages (at most `most_pages`), joined by commas.
  std::string cursor_page_ids(const MessageListQuery& q, int most_pages) {
    std::string got;
    std::optional<std::string> cursor;
    for (int pages = 0; pages < most_pages; ++pages) {
      auto page = query_message_page(store(), q, true, false, cursor);
      if (!page) {
        ADD_FAILURE() << page.error().debug_string();
        break;
      }
      append_ids(got, *page);
      if (!page->next_cursor) break;
      cursor = page->next_cursor;
    }
    return got;
  }

  std::int64_t account_ = 0;
  std::int64_t inbox_ = 0;
  std::int64_t other_ = 0;
};

TEST_F(MessageListTest, CursorPagesNeitherRepeatNorSkipWhileMailArrives) {
  store_messages(inbox_, "INBOX", 0, 25, std::nullopt, "t1");
  for (const char* sort : {"received_desc", "received_asc", "subject_asc", "from_desc", "size_asc"}) {
    SCOPED_TRACE(sort);
    auto q = folder_query(inbox_, 4);
    q.sort = sort;
    std::set<std::int64_t> ids;
    std::optional<std::string> cursor;
    int pages = 0;
    for (;;) {
      auto page = query_message_page(store(), q, true, false, cursor);
      ASSERT_TRUE(page.has_value()) << page.error().debug_string();
      for (const auto& row : page->rows)
        EXPECT_TRUE(ids.insert(row.id.value()).second) << "repeated " << row.id.value();
      ++pages;
      if (!page->next_cursor) break;
      cursor = page->next_cursor;
      if (pages == 2 && std::string(sort) == "received_desc") {
        // Newer mail lands in the folder between two pages; it belongs before the cursor.
        store_messages(inbox_, "INBOX", 100, 103, "t1", "t2");
      }
    }
    EXPECT_EQ(ids.size(), std::string(sort) == "received_desc" ? 25u : 28u);
  }
}

TEST_F(MessageListTest, LastPageHasNoCursorAndOffsetPagesCarryTheTotal) {
  store_messages(inbox_, "INBOX", 0, 8, std::nullopt, "t1");
  auto q = folder_query(inbox_, 4);
  auto first = query_message_page(store(), q, true, false, std::nullopt);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->next_cursor.has_value());
  auto second = query_message_page(store(), q, true, false, first->next_cursor);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->rows.size(), 4u);
  EXPECT_FALSE(second->next_cursor.has_value());
  EXPECT_EQ(second->total, 0u);

  q.offset = 6;
  auto offset_page = query_message_page(store(), q, true, true, std::nullopt);
  ASSERT_TRUE(offset_page.has_value());
  EXPECT_EQ(offset_page->total, 8u);
  EXPECT_EQ(offset_page->rows.size(), 2u);
  EXPECT_FALSE(offset_page->next_cursor.has_value());
  // Ties on the receive time are ordered by id in the sort direction.
  EXPECT_GT(first->rows[0].id, first->rows[1].id);
  EXPECT_EQ(first->rows[0].received_at.nanos, 250'000'000u);
}

TEST_F(MessageListTest, RowsTakeTheReceiveTimeOfTheSidecarWhateverItsShape) {
  // The list reads the time from the front of a sidecar as its writer lays it out; every other
  // shape must give what the sidecar says all the same, and no time in it the row's seconds.
  store_messages(inbox_, "INBOX", 0, 1, std::nullopt, "t1");
  const auto row_seconds = 1000;
  struct Case {
    const char* name;
    std::optional<std::string> sidecar;
    std::optional<std::string> expected;  // none: the row's own seconds
  };
  const std::vector<Case> cases = {
      {"as written", R"({"received_at":"2026-01-02T03:04:05.25Z","index":{"subject":"a"}})",
       "2026-01-02T03:04:05.25Z"},
      {"after another member", R"({"index":{"subject":"a"},"received_at":"2026-01-02T03:04:05.5Z"})",
       "2026-01-02T03:04:05.5Z"},
      {"escaped in the value", R"({"received_at":"2026-01-02T03:04:05.75\u005a"})",
       "2026-01-02T03:04:05.75Z"},
      {"an escape just after it", R"({"received_at":"2026-01-02T03:04:06Z","index":{"subject":"a\"b"}})",
       "2026-01-02T03:04:06Z"},
      {"spaced", R"({ "received_at" : "2026-01-02T03:04:05.125Z" })", "2026-01-02T03:04:05.125Z"},
      {"without the member", R"({"index":{"subject":"a"}})", std::nullopt},
      {"no sidecar", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sidecar) {
      QP_ASSERT_OK(
          quillpost_store::testing::raw_sql(db()).execute("UPDATE messages SET sidecar_json=?1", *c.sidecar));
    } else {
      exec(db(), "UPDATE messages SET sidecar_json=NULL");
    }
    auto page = query_message_page(store(), folder_query(inbox_, 10), true, false, std::nullopt);
    ASSERT_TRUE(page.has_value()) << page.error().debug_string();
    ASSERT_EQ(page->rows.size(), 1u);
    if (c.expected) {
      EXPECT_EQ(page->rows[0].received_at, quillpost_contracts::json::parse_date_time(*c.expected).value());
    } else {
      EXPECT_EQ(page->rows[0].received_at, (quillpost_contracts::DateTime{row_seconds, 0}));
    }
  }
}

// Subjects past the listed length, some alike in all the part a cursor carries: pages of one row each
// go through them in the order of their whole subjects, each once, with cursors of a bounded size, beside
// ordinary subjects and one just short of the cut.
TEST_F(MessageListTest, CursorPagesGoOnPastSubjectsLongerThanAListedText) {
  using message_rows::kMaxListedTextBytes;
  // Longer than the most that a cursor read back may hold.
  const std::string alike(20'000, 'h');
  const std::vector<std::string> subjects = {
      alike + "b", alike + "a", "g",         std::string(kMaxListedTextBytes - 1, 'h') + "\xC3\xA9",
      alike + "c", "z",         alike + "a", std::string(kMaxListedTextBytes - 2, 'h'),
  };
  std::vector<support::RemoteMessage> batch;
  for (std::size_t i = 0; i < subjects.size(); ++i)
    batch.push_back(envelope(account_, "long" + std::to_string(i), "INBOX", 1000, subjects[i]));
  QP_ASSERT_OK(apply(account_, {element(inbox_, std::move(batch))}));
  for (const char* sort : {"subject_asc", "subject_desc"}) {
    SCOPED_TRACE(sort);
    auto q = folder_query(inbox_, 1);
    q.sort = sort;
    std::string got;
    std::optional<std::string> cursor;
    for (std::size_t pages = 0; pages <= subjects.size(); ++pages) {
      auto page = query_message_page(store(), q, true, false, cursor);
      ASSERT_TRUE(page) << page.error().debug_string();
      append_ids(got, *page);
      if (!page->next_cursor) break;
      EXPECT_LT(page->next_cursor->size(), kMaxListedTextBytes + 1024);
      cursor = page->next_cursor;
    }
    EXPECT_EQ(got, text(db(), "SELECT group_concat(id) FROM (SELECT id FROM messages ORDER BY " +
                                  sql_order(sort) + ")"));
  }
}

TEST_F(MessageListTest, RequestChecks) {
  struct Case {
    std::function<void(MessageListQuery&)> change;
    std::optional<std::string> cursor;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {[](auto& q) { q.limit = 0; }, std::nullopt, "Page size must be between 1 and 500"},
      {[](auto& q) { q.limit = 501; }, std::nullopt, "Page size must be between 1 and 500"},
      {[](auto& q) { q.virtual_view = "search"; }, std::nullopt,
       "Choose a folder or a virtual view, not both"},
      {[](auto& q) {
         q.folder_id.reset();
         q.virtual_view = "unified_spam";
       },
       std::nullopt, "Unknown virtual view"},
      {[](auto& q) { q.sort = "received_sideways"; }, std::nullopt, "Unknown message sort"},
      {[](auto& q) { q.sort = "colour_asc"; }, std::nullopt, "Unknown message sort"},
      {[](auto&) {}, std::string(16385, ' '), "Invalid page cursor"},
      {[](auto&) {}, std::string("{\"scope\":\"x\",\"id\":1,\"key\":{\"Integer\":1}} x"),
       "Invalid page cursor"},
      {[](auto&) {}, std::string("{\"scope\":\"x\",\"key\":{\"Integer\":1}}"), "Invalid page cursor"},
  };
  for (const auto& c : cases) {
    auto q = folder_query(inbox_, 10);
    c.change(q);
    auto page = query_message_page(store(), q, true, false, c.cursor);
    ASSERT_FALSE(page.has_value()) << c.message;
    EXPECT_EQ(page.error().message(), c.message);
  }
  auto q = folder_query(inbox_, 500);
  EXPECT_TRUE(query_message_page(store(), q, true, true, std::nullopt).has_value());
}

TEST_F(MessageListTest, CursorsOnlyFitTheirOwnView) {
  store_messages(inbox_, "INBOX", 0, 3, std::nullopt, "t1");
  auto q = folder_query(inbox_, 1);
  auto page = query_message_page(store(), q, true, false, std::nullopt);
  ASSERT_TRUE(page.has_value());
  const auto cursor = *page->next_cursor;
  EXPECT_TRUE(cursor.starts_with("{\"scope\":\"[null,\\\"" + std::to_string(inbox_) +
                                 "\\\",null,null,\\\"received_desc\\\",null,null,null]\",\"id\":"))
      << cursor;
  // The default sort and "received_desc" share one scope.
  auto explicit_sort = q;
  explicit_sort.sort = "received_desc";
  EXPECT_TRUE(query_message_page(store(), explicit_sort, true, false, cursor).has_value());

  std::vector<std::function<void(MessageListQuery&)>> other_views = {
      [&](auto& v) { v.folder_id = LocalId::from_row(other_); },
      [](auto& v) { v.sort = "received_asc"; },
      [](auto& v) { v.search = "  "; },
      [](auto& v) { v.unread = true; },
      [](auto& v) { v.sort = "subject_asc"; },
  };
  for (const auto& change : other_views) {
    auto v = q;
    change(v);
    auto refused = query_message_page(store(), v, true, false, cursor);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Page cursor does not match this view");
  }
  // An id of 0 is refused as not matching; the array form is read too.
  std::string scope = cursor.substr(10, cursor.find("\",\"id\"") - 10);
  auto zero = query_message_page(store(), q, true, false,
                                 "{\"scope\":\"" + scope + "\",\"id\":0,\"key\":{\"Integer\":1}}");
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "Page cursor does not match this view");
  auto array_form =
      query_message_page(store(), q, true, false, "[\"" + scope + "\",999999,{\"Integer\":99999}]");
  EXPECT_TRUE(array_form.has_value()) << array_form.error().debug_string();
}

TEST_F(MessageListTest, SearchTreatsOperatorsAsText) {
  EXPECT_EQ(message_rows::search_match_expression(std::string("hello \"big\"\u3000world")),
            "\"hello\" AND \"\"\"big\"\"\" AND \"world\"");
  EXPECT_FALSE(message_rows::search_match_expression(std::string(" \t ")).has_value());

  auto plain = envelope(account_, "a", "INBOX", 1, "quarterly report NEAR deadline");
  auto starred = envelope(account_, "b", "INBOX", 2, "quarter* subject:x");
  QP_ASSERT_OK(apply(account_, {element(inbox_, {plain, starred})}));
  MessageListQuery q;
  q.virtual_view = "search";
  q.limit = 10;
  for (const auto& [text, expected] :
       std::vector<std::pair<std::string, std::size_t>>{{"quarterly report", 1},
                                                        {"quarter*", 1},
                                                        {"subject:x", 1},
                                                        {"NEAR", 1},
                                                        {"alice", 2},
                                                        {"zebra", 0}}) {
    q.search = text;
    auto page = query_message_page(store(), q, true, true, std::nullopt);
    ASSERT_TRUE(page.has_value()) << text << ": " << page.error().debug_string();
    EXPECT_EQ(page->rows.size(), expected) << text;
    EXPECT_EQ(page->total, expected) << text;
  }
  // With many messages and a rare term the page is read from the matches instead of the date
  // index; both ways list the same messages.
  std::vector<support::RemoteMessage> filler;
  for (int i = 0; i < 200; ++i)
    filler.push_back(envelope(account_, "f" + std::to_string(i), "INBOX", 10 + i, "filler"));
  QP_ASSERT_OK(apply(account_, {element(inbox_, filler, {}, "t1", "t2")}));
  for (const auto& [text, expected] :
       std::vector<std::pair<std::string, std::size_t>>{{"quarterly", 1}, {"filler", 10}}) {
    q.search = text;
    auto page = query_message_page(store(), q, true, false, std::nullopt);
    ASSERT_TRUE(page.has_value()) << page.error().debug_string();
    EXPECT_EQ(page->rows.size(), expected) << text;
  }
}

// A store opened read-only beside the open one lists and searches exactly what the open store does,
// and refuses every write: a mail delta, a writer or unrestricted connection, and SQL written on its
// query connection.
TEST_F(MessageListTest, ReadOnlyStoreAnswersTheListAndRefusesWrites) {
  store_messages(inbox_, "INBOX", 0, 30, std::nullopt, "t1");
  auto reader = open_store_read_only(store().data_dir());
  ASSERT_TRUE(reader.has_value()) << reader.error().debug_string();
  EXPECT_TRUE(reader->is_read_only());
  EXPECT_FALSE(store().is_read_only());

  auto ids = [](const message_rows::MessageRowPage& page) {
    std::string out;
    append_ids(out, page);
    return out;
  };
  std::vector<MessageListQuery> queries(3);
  queries[0] = folder_query(inbox_, 7);
  queries[1].virtual_view = "search";
  queries[1].search = "subject";
  queries[1].limit = 10;
  queries[2].virtual_view = "search";
  queries[2].search = "subject c";
  queries[2].sort = "subject_asc";
  queries[2].limit = 10;
  for (const auto& q : queries) {
    auto want = query_message_page(store(), q, true, true, std::nullopt);
    auto got = query_message_page(*reader, q, true, true, std::nullopt);
    ASSERT_TRUE(want.has_value()) << want.error().debug_string();
    ASSERT_TRUE(got.has_value()) << got.error().debug_string();
    EXPECT_FALSE(got->rows.empty());
    EXPECT_EQ(ids(*got), ids(*want));
    EXPECT_EQ(got->total, want->total);
    EXPECT_EQ(got->next_cursor, want->next_cursor);
  }

  const auto refused = StoreError::unsupported("The store is open read-only");
  auto delta =
      apply_server_mail_delta(*reader, account_, {element(inbox_, {envelope(account_, "new", "INBOX", 9)})},
                              true, std::nullopt, false);
  ASSERT_FALSE(delta.has_value());
  EXPECT_EQ(delta.error(), refused);
  auto writer = writer_connection(*reader);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error(), refused);
  auto unrestricted = unrestricted_connection(*reader);
  ASSERT_FALSE(unrestricted.has_value());
  EXPECT_EQ(unrestricted.error(), refused);
  {
    auto connection = reader_connection(*reader);
    ASSERT_TRUE(connection.has_value()) << connection.error().debug_string();
    // Even with the query-only guard lifted the file itself is read-only.
    QP_ASSERT_OK(quillpost_store::testing::raw_sql(connection->db()).execute_batch("PRAGMA query_only=0"));
    auto written =
        quillpost_store::testing::raw_sql(connection->db()).execute_batch("UPDATE messages SET seen=1");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), StoreErrorKind::Sql);
  }
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages WHERE seen=1"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM messages"), 30);
}

TEST_F(MessageListTest, SearchMatchesWholeWords) {
  QP_ASSERT_OK(apply(account_, {element(inbox_, {envelope(account_, "a", "INBOX", 1, "Planning the Offsite"),
                                                 envelope(account_, "b", "INBOX", 2, "A plan for Monday"),
                                                 envelope(account_, "c", "INBOX", 3, "Airplane tickets")})}));
  MessageListQuery q;
  q.virtual_view = "search";
  q.limit = 10;
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::size_t>>{
           {"plan", 1},              // the word itself, not "Planning" nor the inside of "Airplane"
           {"pla", 0},               // a word's beginning is not the word
           {"planning offsite", 1},  // every word narrows
           {"monday plan", 1},       // in any order
           {"PLANNING", 1},          // whatever the case
           {"lanning", 0}}) {
    q.search = text;
    auto page = query_message_page(store(), q, true, true, std::nullopt);
    ASSERT_TRUE(page.has_value()) << text << ": " << page.error().debug_string();
    EXPECT_EQ(page->rows.size(), expected) << text;
  }
}

TEST_F(MessageListTest, UnifiedViewsOutboxProjectionAndRemovedAccounts) {
  const auto second = add_account("gmail");
  const auto second_inbox = add_folder(second, "G-INBOX", "inbox");
  const auto trash = add_folder(second, "G-TRASH", "trash");
  store_messages(inbox_, "INBOX", 0, 3, std::nullopt, "t1");
  QP_ASSERT_OK(apply(second, {element(second_inbox, {envelope(second, "g1", "G-INBOX", 5),
                                                     envelope(second, "g2", "G-INBOX", 6)})}));
  const auto outbox = add_folder(account_, "OB", "outbox");
  exec(db(), "UPDATE folders SET is_virtual=1 WHERE id=" + std::to_string(outbox));
  const auto queued = message_id(account_, "INBOX0");
  exec(db(),
       "INSERT INTO message_folders VALUES(" + std::to_string(queued) + "," + std::to_string(outbox) + ")");
  const auto trashed = message_id(second, "g2");
  exec(db(),
       "INSERT INTO message_folders VALUES(" + std::to_string(trashed) + "," + std::to_string(trash) + ")");

  MessageListQuery q;
  q.virtual_view = "unified_inbox";
  q.limit = 50;
  auto inbox = query_message_page(store(), q, true, true, std::nullopt);
  ASSERT_TRUE(inbox.has_value()) << inbox.error().debug_string();
  EXPECT_EQ(inbox->total, 4u);  // 2 + 2, minus the queued one
  for (const auto& row : inbox->rows) EXPECT_NE(row.id.value(), queued);
  for (const auto& row : inbox->rows) {
    if (row.id.value() == trashed) {
      EXPECT_EQ(row.folder_id.value(), trash);
    }
  }

  auto outbox_page = query_message_page(store(), folder_query(outbox, 10), true, true, std::nullopt);
  ASSERT_TRUE(outbox_page.has_value());
  ASSERT_EQ(outbox_page->rows.size(), 1u);
  EXPECT_EQ(outbox_page->rows[0].folder_id.value(), outbox);

  exec(db(), "INSERT INTO settings VALUES('internal.account_removal." + std::to_string(second) + "','true')");
  auto after = message_rows::count_view_messages(store(), q);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, 2u);
}

// A row always carries its reference object; one the server has not named has an empty remote id,
// never its local id.
TEST_F(MessageListTest, RowsWithoutServerIdCarryAnEmptyRemoteId) {
  store_messages(inbox_, "INBOX", 0, 1, std::nullopt, "t1");
  exec(db(), "UPDATE messages SET remote_id=NULL,remote_rev=NULL");
  const auto id = scalar(db(), "SELECT id FROM messages");
  auto row = get_message(store(), id);
  ASSERT_TRUE(row.has_value()) << row.error().debug_string();
  EXPECT_FALSE(has_remote_id(row->remote));
  const std::string account = std::to_string(row->account_id.value());
  EXPECT_NE(quillpost_contracts::json::to_json_text(*row).find("\"remote\":{\"account_id\":\"" + account +
                                                               "\",\"remote_id\":\"\",\"remote_rev\":null}"),
            std::string::npos);
}

// Every view in every order its list offers on its header (date, sender, subject, size, either way)
// pages through exactly its messages in the order of the sort key, ties broken by id, whichever index
// serves the order: the folder's, the one over all folders that the unified views and searches walk,
// or the flagged messages' own.
TEST_F(MessageListTest, EveryViewPagesInEverySortOrder) {
  const auto second = add_account();
  const auto second_inbox = add_folder(second, "S-INBOX", "inbox");
  struct Mail {
    std::int64_t account;
    std::int64_t folder;
    std::string remote;
    std::int64_t received;
    std::string subject;
    std::string name;  // empty: the sender is known by address only
    std::string email;
    std::uint64_t size;
    bool flagged;
    std::int64_t id = 0;
  };
  const std::vector<std::string> subjects = {"apple", "Banana", "banana",   "cherry plum",
                                             "Apple", "damson", "Plum jam", "elder"};
  const std::vector<std::string> names = {"", "zoe", "Adam", "adam", "", "Mia"};
  std::vector<Mail> mail;
  for (int i = 0; i < 36; ++i) {
    const int place = i % 3;  // this account's inbox, its other folder, the second account's inbox
    const std::int64_t account = place == 2 ? second : account_;
    const std::int64_t folder = place == 0 ? inbox_ : place == 1 ? other_ : second_inbox;
    const std::string folder_remote = place == 0 ? "INBOX" : place == 1 ? "Other" : "S-INBOX";
    mail.push_back(Mail{account, folder, folder_remote + std::to_string(i), 1000 + i / 2,
                        subjects[static_cast<std::size_t>(i * 5) % subjects.size()],
                        names[static_cast<std::size_t>(i) % names.size()],
                        std::string(1, static_cast<char>('a' + i % 7)) + "@example.org",
                        static_cast<std::uint64_t>(100 + (i * 7) % 5), i % 4 == 1});
  }
  for (const std::int64_t folder : {inbox_, other_, second_inbox}) {
    std::vector<support::RemoteMessage> batch;
    std::int64_t account = 0;
    std::string folder_remote;
    for (const auto& m : mail) {
      if (m.folder != folder) continue;
      account = m.account;
      folder_remote = m.remote.substr(0, m.remote.find_first_of("0123456789"));
      auto e = envelope(m.account, m.remote, folder_remote, m.received, m.subject);
      e.from = {
          {m.name.empty() ? std::optional<std::string>() : std::optional<std::string>(m.name), m.email}};
      e.size = m.size;
      batch.push_back(std::move(e));
    }
    QP_ASSERT_OK(apply(account, {element(folder, std::move(batch))}));
  }
  for (auto& m : mail) {
    m.id = message_id(m.account, m.remote);
    if (m.flagged) exec(db(), "UPDATE messages SET flagged=1 WHERE id=" + std::to_string(m.id));
  }

  auto folded = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  auto words_of = [&](const Mail& m) { return " " + folded(m.subject); };
  struct View {
    const char* name;
    std::function<void(MessageListQuery&)> shape;
    std::function<bool(const Mail&)> holds;
  };
  const std::vector<View> views = {
      {"folder", [&](MessageListQuery& q) { q.folder_id = LocalId::from_row(inbox_); },
       [&](const Mail& m) { return m.folder == inbox_; }},
      {"unified inbox", [](MessageListQuery& q) { q.virtual_view = "unified_inbox"; },
       [&](const Mail& m) { return m.folder == inbox_ || m.folder == second_inbox; }},
      {"flagged", [](MessageListQuery& q) { q.virtual_view = "flagged"; },
       [](const Mail& m) { return m.flagged; }},
      {"unified inbox, flagged only",
       [](MessageListQuery& q) {
         q.virtual_view = "unified_inbox";
         q.flagged = true;
       },
       [&](const Mail& m) { return m.flagged && (m.folder == inbox_ || m.folder == second_inbox); }},
      {"search",
       [](MessageListQuery& q) {
         q.virtual_view = "search";
         q.search = "plum";
       },
       [&](const Mail& m) { return words_of(m).find(" plum") != std::string::npos; }},
  };
  using Key = std::variant<std::int64_t, std::string>;
  struct Order {
    const char* field;
    std::function<Key(const Mail&)> key;
  };
  const std::vector<Order> orders = {
      {"received", [](const Mail& m) { return Key(m.received); }},
      {"from", [&](const Mail& m) { return Key(folded(m.name.empty() ? m.email : m.name)); }},
      {"subject", [&](const Mail& m) { return Key(folded(m.subject)); }},
      {"size", [](const Mail& m) { return Key(static_cast<std::int64_t>(m.size)); }},
  };
  for (const auto& view : views) {
    for (const auto& order : orders) {
      for (const bool descending : {true, false}) {
        const std::string sort = std::string(order.field) + (descending ? "_desc" : "_asc");
        SCOPED_TRACE(std::string(view.name) + " by " + sort);
        std::vector<const Mail*> expected;
        for (const auto& m : mail) {
          if (view.holds(m)) expected.push_back(&m);
        }
        std::sort(expected.begin(), expected.end(), [&](const Mail* a, const Mail* b) {
          const auto ka = std::pair(order.key(*a), a->id);
          const auto kb = std::pair(order.key(*b), b->id);
          return descending ? kb < ka : ka < kb;
        });
        std::vector<std::int64_t> want;
        for (const auto* m : expected) want.push_back(m->id);
        ASSERT_GE(want.size(), 4u) << "the view needs a few pages";

        MessageListQuery q;
        q.limit = 3;
        q.sort = sort;
        view.shape(q);
        std::vector<std::int64_t> got;
        std::optional<std::string> cursor;
        for (int pages = 0; pages < 20; ++pages) {
          auto page = query_message_page(store(), q, true, false, cursor);
          ASSERT_TRUE(page.has_value()) << page.error().debug_string();
          for (const auto& row : page->rows) got.push_back(row.id.value());
          if (!page->next_cursor) break;
          cursor = page->next_cursor;
        }
        EXPECT_EQ(got, want);
      }
    }
  }
}

// A search whose matches are many is read along the order's index, and the matches met first are then
// checked against the view's other conditions: when most of them fail (read messages under the unread
// filter, unflagged ones in the flagged view, an account being removed), the pages still hold exactly
// the view's messages in order, ties broken by id, across cursors and offsets.
TEST_F(MessageListTest, SearchPagesLeaveOutMatchesTheViewsOtherConditionsRefuse) {
  const auto second = add_account();
  const auto second_inbox = add_folder(second, "S-INBOX", "inbox");
  store_messages(inbox_, "INBOX", 0, 40, std::nullopt, "t1");
  std::vector<support::RemoteMessage> batch;
  for (int i = 0; i < 10; ++i) {
    batch.push_back(envelope(second, "s" + std::to_string(i), "S-INBOX", 1000 + i, "Subject b"));
  }
  QP_ASSERT_OK(apply(second, {element(second_inbox, std::move(batch))}));
  // Few unread and few flagged messages, late in the subject order.
  exec(db(), "UPDATE messages SET seen=(id%9<>0), flagged=(id%4=0 AND subject>'Subject f')");
  exec(db(), "INSERT INTO settings VALUES('internal.account_removal." + std::to_string(second) + "','true')");

  const std::string first_account = "account_id=" + std::to_string(account_);
  struct Case {
    const char* name;
    std::function<void(MessageListQuery&)> shape;
    std::string holds;  // the view's messages, as a condition on their rows
  };
  const std::vector<Case> cases = {
      {"unread filter", [](MessageListQuery& q) { q.unread = true; }, first_account + " AND seen=0"},
      {"flagged view", [](MessageListQuery& q) { q.virtual_view = "flagged"; },
       first_account + " AND flagged=1"},
      {"removed account", [](MessageListQuery&) {}, first_account},
  };
  for (const auto& c : cases) {
    for (const char* sort : {"subject_asc", "subject_desc", "received_desc"}) {
      SCOPED_TRACE(std::string(c.name) + " by " + sort);
      const std::string order = std::string(sort) == "subject_asc"    ? "subject COLLATE NOCASE, id"
                                : std::string(sort) == "subject_desc" ? "subject COLLATE NOCASE DESC, id DESC"
                                                                      : "received_at DESC, id DESC";
      const std::string want = text(db(), "SELECT group_concat(id) FROM (SELECT id FROM messages WHERE " +
                                              c.holds + " ORDER BY " + order + ")");
      ASSERT_GE(std::count(want.begin(), want.end(), ','), 3) << "the view needs a few pages";
      MessageListQuery q;
      q.virtual_view = "search";
      q.search = "subject";
      q.sort = sort;
      q.limit = 2;
      c.shape(q);
      std::string got;
      std::optional<std::string> cursor;
      for (int pages = 0; pages < 40; ++pages) {
        auto page = query_message_page(store(), q, true, false, cursor);
        ASSERT_TRUE(page.has_value()) << page.error().debug_string();
        append_ids(got, *page);
        if (!page->next_cursor) break;
        cursor = page->next_cursor;
      }
      EXPECT_EQ(got, want);
      // The third page by offset is the same as by cursor.
      q.offset = 4;
      auto third = query_message_page(store(), q, true, true, std::nullopt);
      ASSERT_TRUE(third.has_value()) << third.error().debug_string();
      std::string offset_ids;
      append_ids(offset_ids, *third);
      std::vector<std::string> all;
      for (std::size_t at = 0; at <= want.size();) {
        auto end = want.find(',', at);
        if (end == std::string::npos) end = want.size();
        all.push_back(want.substr(at, end - at));
        at = end + 1;
      }
      std::string expected_third;
      for (std::size_t i = 4; i < std::min<std::size_t>(6, all.size()); ++i)
        expected_third += (expected_third.empty() ? "" : ",") + all[i];
      EXPECT_EQ(offset_ids, expected_third);
    }
  }
}

// A search whose matches are many walks the order's index and tells the matches from the other messages
// by their ids: matches on either side of each 64-id boundary, at the first and the last id, bunched or
// spread, are each found once and none of the others, across cursor pages.
TEST_F(MessageListTest, SearchesAlongTheOrderIndexFindExactlyTheMatchingIds) {
  std::vector<support::RemoteMessage> batch;
  for (int i = 0; i < 200; ++i) {
    batch.push_back(
        envelope(account_, "m" + std::to_string(i), "INBOX", 1000 + i / 3, "Subject " + std::to_string(i)));
  }
  QP_ASSERT_OK(apply(account_, {element(inbox_, std::move(batch))}));
  const std::int64_t first = message_id(account_, "m0");
  ASSERT_EQ(message_id(account_, "m199"), first + 199) << "the fixture needs consecutive ids";
  struct Case {
    const char* name;
    std::vector<int> places;  // the messages (0-199) whose subject gets the searched word
  };
  const std::vector<Case> cases = {
      {"word boundaries", {0, 1, 62, 63, 64, 65, 127, 128, 191, 192, 199}},
      {"bunched at the end", {193, 194, 195, 196, 197, 198, 199}},
      {"bunched at the start", {0, 1, 2, 3, 4, 5, 6}},
      {"spread", {5, 40, 77, 110, 150, 170, 185, 190}},
  };
  for (const auto& c : cases) {
    exec(db(), "UPDATE messages SET subject='Subject '||(id-" + std::to_string(first) + ")");
    std::string list;
    for (const int place : c.places) list += (list.empty() ? "" : ",") + std::to_string(first + place);
    exec(db(), "UPDATE messages SET subject=subject||' kiwi' WHERE id IN(" + list + ")");
    index_subjects();
    for (const char* sort : {"received_desc", "subject_asc"}) {
      SCOPED_TRACE(std::string(c.name) + " by " + sort);
      const std::string order = sql_order(sort);
      const std::string want =
          text(db(), "SELECT group_concat(id) FROM (SELECT id FROM messages WHERE id IN(" + list +
                         ") ORDER BY " + order + ")");
      EXPECT_EQ(cursor_page_ids(search_query("kiwi", sort, 2), 20), want);
    }
  }
}

// A search reads visibility from the index of visible messages instead of the message rows, whether it
// walks the date index for many matches or starts from a few (the number of matches and the page size
// of each case pick the one or the other; a few fill one page, or one page and one row past it):
// discarded matches never appear, a match whose sidecar says it is not discarded does, across cursor
// pages, on a page by offset, and in three orders.
TEST_F(MessageListTest, SearchPagesLeaveOutDiscardedMatchesWhateverTheirNumber) {
  store_spread_messages(1000, 500);
  // Conditions on n, the number in a message's server id.
  const std::string n = "CAST(substr(remote_id,2) AS INTEGER)";
  struct Case {
    const char* name;
    std::uint32_t limit;
    std::string matches;    // the messages whose subject gets the searched word
    std::string discarded;  // the matches whose sidecar marks them discarded
    std::string kept;       // the matches whose sidecar says they are not
  };
  const std::vector<Case> cases = {
      {"most messages match", 50, n + "%7<>0", n + "%3=0", n + "%3=1"},
      {"five match", 1, n + "%200=1", n + "=401", n + "%200=1 AND " + n + "<>401"},
      {"five match, all on a page", 10, n + "%200=1", n + "=401", n + "%200=1 AND " + n + "<>401"},
      {"five match, one past a page", 4, n + "%200=1", n + "<0", n + "%200=1"},
  };
  for (const auto& c : cases) {
    exec(db(),
         "UPDATE messages SET subject='Subject '||id, sidecar_json=json_remove(sidecar_json,'$.discarded')");
    exec(db(), "UPDATE messages SET subject=subject||' kiwi' WHERE " + c.matches);
    for (const auto& [where, mark] : {std::pair(c.discarded, "true"), std::pair(c.kept, "false")}) {
      exec(db(),
           "UPDATE messages SET sidecar_json=json_set(coalesce(sidecar_json,'{}'),'$.discarded',json('" +
               std::string(mark) + "')) WHERE " + where);
    }
    index_subjects();
    for (const char* sort : {"received_desc", "received_asc", "subject_asc"}) {
      SCOPED_TRACE(std::string(c.name) + " by " + sort);
      const std::string order = sql_order(sort);
      const std::string want =
          text(db(), "SELECT group_concat(id) FROM (SELECT id FROM messages WHERE (" + c.matches +
                         ") AND NOT (" + c.discarded + ") ORDER BY " + order + ")");
      ASSERT_GE(std::count(want.begin(), want.end(), ','), 3) << "the view needs a few pages";
      EXPECT_EQ(cursor_page_ids(search_query("kiwi", sort, c.limit), 40), want);
      // The page after the first row, by offset.
      auto q = search_query("kiwi", sort, c.limit);
      q.offset = 1;
      auto page = query_message_page(store(), q, true, true, std::nullopt);
      ASSERT_TRUE(page.has_value()) << page.error().debug_string();
      std::string got;
      append_ids(got, *page);
      const std::string want_offset =
          text(db(), "SELECT coalesce(group_concat(id),'') FROM (SELECT id FROM messages WHERE (" +
                         c.matches + ") AND NOT (" + c.discarded + ") ORDER BY " + order + " LIMIT " +
                         std::to_string(c.limit) + " OFFSET 1)");
      EXPECT_EQ(got, want_offset);
    }
  }
}

// A search for a word in most messages walks the date index for the messages with that word alone, and
// the walk goes on testing each entry against the matches once it meets another: messages with only a
// longer word it begins, and those with neither, among the newest, among the oldest or nowhere, leave
// the pages exactly the messages with the word, in order, across cursor pages.
TEST_F(MessageListTest, SearchesForCommonWordsPassOverTheMessagesWithout) {
  store_spread_messages(300, 150);
  struct Case {
    const char* name;
    std::string longer;   // the messages with only the longer word, as a condition on their rows
    std::string neither;  // the messages with neither word
  };
  const std::vector<Case> cases = {
      {"both spread", "id%10=3", "id%13=5"},
      {"among the newest", "received_at>=1145 AND id%2=0", "received_at>=1140 AND id%3=0"},
      {"among the oldest", "received_at<1005", "received_at<1010 AND id%2=1"},
      {"none", "0", "0"},
  };
  for (const auto& c : cases) {
    exec(db(), "UPDATE messages SET subject='Subject '||id||' kiwi'");
    exec(db(), "UPDATE messages SET subject='Subject '||id||' kiwifruit' WHERE " + c.longer);
    exec(db(), "UPDATE messages SET subject='Subject '||id WHERE " + c.neither);
    index_subjects();
    for (const char* sort : {"received_desc", "subject_asc"}) {
      SCOPED_TRACE(std::string(c.name) + " by " + sort);
      const std::string order = sql_order(sort);
      const std::string want =
          text(db(),
               "SELECT group_concat(id) FROM (SELECT id FROM messages WHERE subject LIKE "
               "'% kiwi' ORDER BY " +
                   order + ")");
      EXPECT_EQ(cursor_page_ids(search_query("kiwi", sort, 25), 40), want);
    }
  }
}

// Whatever share of the messages has the very word, dense or sparse, evenly or only among the oldest
// or the newest ids (over more ids than a search judges that share on), the pages hold exactly the
// messages with the word, never those with only a longer word it begins, in order, across cursor pages.
TEST_F(MessageListTest, SearchesFindTheWordWhateverItsShare) {
  store_spread_messages(1500, 700);
  const std::int64_t first = message_id(account_, "m0");
  ASSERT_EQ(message_id(account_, "m1499"), first + 1499) << "the fixture needs consecutive ids";
  const std::string n = "(id-" + std::to_string(first) + ")";
  struct Case {
    const char* name;
    std::string word;    // the messages with the word itself, as a condition on their rows
    std::string longer;  // those with only the longer word
  };
  const std::vector<Case> cases = {
      {"both sparse", n + "%9=0", n + "%13=0 AND " + n + "%9<>0"},
      {"the word in most, the longer one spread", n + "%10<>3", n + "%10=3"},
      {"the word in the oldest ids alone", n + "<1100", n + ">=1100 AND " + n + "%3=0"},
      {"the word sparse among the oldest ids and in all the newest", n + "%4=0 OR " + n + ">=1200",
       n + "<1200 AND " + n + "%4=1"},
  };
  for (const auto& c : cases) {
    exec(db(), "UPDATE messages SET subject='Subject '||id");
    exec(db(), "UPDATE messages SET subject='Subject '||id||' kiwi' WHERE " + c.word);
    exec(db(), "UPDATE messages SET subject='Subject '||id||' kiwifruit' WHERE " + c.longer);
    index_subjects();
    for (const char* sort : {"received_desc", "subject_asc"}) {
      SCOPED_TRACE(std::string(c.name) + " by " + sort);
      const std::string want =
          text(db(),
               "SELECT group_concat(id) FROM (SELECT id FROM messages WHERE subject LIKE '% kiwi' ORDER BY " +
                   sql_order(sort) + ")");
      ASSERT_GE(std::count(want.begin(), want.end(), ','), 100) << "the view needs a few pages";
      EXPECT_EQ(cursor_page_ids(search_query("kiwi", sort, 50), 60), want);
    }
  }
}

// A row is shown in its account's virtual Outbox when queued there and in a Gmail account's Trash
// when linked to it, each whether or not the store holds the other kind, and in its own folder when
// it holds neither.
TEST_F(MessageListTest, RowsAreShownInTheOutboxOrTheGmailTrashEachOnItsOwn) {
  store_messages(inbox_, "INBOX", 0, 2, std::nullopt, "t1");
  const auto first = message_id(account_, "INBOX0");
  const auto outbox = add_folder(account_, "OB", "outbox");
  const auto trash = add_folder(account_, "Trash", "trash");
  struct Case {
    const char* name;
    bool virtual_outbox;
    bool gmail;
    std::int64_t linked;  // the folder the first message is linked to, besides its own
    std::int64_t shown_in;
  };
  const std::vector<Case> cases = {
      {"virtual outbox alone", true, false, outbox, outbox},
      {"gmail trash alone", false, true, trash, trash},
      {"neither", false, false, trash, inbox_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(db(), "UPDATE folders SET is_virtual=" + std::to_string(c.virtual_outbox ? 1 : 0) +
                   " WHERE id=" + std::to_string(outbox));
    exec(db(), std::string("UPDATE accounts SET kind='") + (c.gmail ? "gmail" : "imap") + "'");
    exec(db(), "DELETE FROM message_folders WHERE folder_id IN(" + std::to_string(outbox) + "," +
                   std::to_string(trash) + ")");
    exec(db(), "INSERT INTO message_folders VALUES(" + std::to_string(first) + "," +
                   std::to_string(c.linked) + ")");
    MessageListQuery q;
    q.virtual_view = "search";
    q.search = "subject";
    q.limit = 10;
    auto page = query_message_page(store(), q, true, false, std::nullopt);
    ASSERT_TRUE(page.has_value()) << page.error().debug_string();
    ASSERT_EQ(page->rows.size(), 2u);
    for (const auto& row : page->rows) {
      EXPECT_EQ(row.folder_id.value(), row.id.value() == first ? c.shown_in : inbox_);
    }
  }
}

}  // namespace
}  // namespace quillpost_store::testing
