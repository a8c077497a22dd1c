// mail_search over a real core: an account with two folders of mail (one message without its body), a
// folder limit, and an account outside the grant; and the walk's step rules, which keep every search
// moving and every cursor usable.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/agent_service.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/tokens.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/catalogue.hpp"
#include "quillpost_agents/tools/mail_reading.hpp"
#include "quillpost_agents/tools/mail_search.hpp"
#include "quillpost_core/mail/views/message_views.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_platform/cancellation_token.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_platform/timeout.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "tool_fixture.hpp"

namespace {

using nlohmann::json;
using quillpost_agents::Grant;
using quillpost_agents::tools::FolderStep;
using quillpost_agents::tools::kMaxSearchCursorOffset;
using quillpost_contracts::model::FolderRole;
using quillpost_core::testing::build_mail;
using quillpost_core::testing::MailSpec;

class MailSearchTool : public quillpost_agents::testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    a = add_account("a@example.org");
    b = add_account("b@example.org");
    auto folders = add_folders(a, {{"INBOX", FolderRole::Inbox}, {"Work"}});
    inbox = folders["INBOX"];
    work = folders["Work"];
    b_inbox = add_folders(b, {{"INBOX", FolderRole::Inbox}})["INBOX"];
    for (int i = 0; i < 3; ++i) {
      MailSpec spec;
      spec.subject = i == 0 ? "Invoice due" : "Hello";
      add_message(a, inbox, "i" + std::to_string(i), build_mail(spec), 1'700'000'000 + i, i != 2);
    }
    for (int i = 0; i < 2; ++i)
      add_message(a, work, "w" + std::to_string(i), build_mail({}), 1'700'000'100 + i);
    add_message(b, b_inbox, "b0", build_mail({}));
    quillpost_agents::tools::add_mail_search_tools(tools);
  }

  std::expected<json, quillpost_core::CoreError> search(json arguments, Grant g) {
    return call("mail_search", std::move(arguments), std::move(g));
  }

  std::int64_t a = 0, b = 0, inbox = 0, work = 0, b_inbox = 0;
};

// A message whose Subject is 8.5 MB, stored as a server's listing and download store it: each listing
// carries the subject's first 4 KiB, cut between two characters, and an agent is told the row was cut; the
// stored message keeps its header whole.
TEST_F(MailSearchTool, AHugeSubjectIsListedCutAndSaysSo) {
  using quillpost_store::message_rows::kMaxListedTextBytes;
  const auto huge_folder = add_folders(a, {{"Huge"}})["Huge"];
  std::string subject(kMaxListedTextBytes - 1, 's');
  subject += "\xC3\xA9";  // two bytes across the bound
  while (subject.size() < 8'500'000) subject += " and more of the subject";
  MailSpec spec;
  spec.subject = subject;
  spec.from = "\"" + std::string(10'000, 'N') + "\" <long@example.org>";
  const auto huge = add_message(a, huge_folder, "huge", build_mail(spec), 1'700'000'500);
  add_message(a, huge_folder, "small", build_mail({}), 1'700'000'400);
  const std::string shown = subject.substr(0, kMaxListedTextBytes - 1);

  // The interface's page of the folder.
  quillpost_core::views::MessageQuery query;
  query.folder_id = quillpost_contracts::identity::LocalId::from_row(huge_folder);
  query.limit = 50;
  auto page = run(quillpost_core::views::page_messages(core(), query, std::nullopt));
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->rows.size(), 2U);
  EXPECT_EQ(page->rows[0].subject, shown);
  ASSERT_EQ(page->rows[0].from.size(), 1U);
  EXPECT_EQ(page->rows[0].from[0].name->size(), kMaxListedTextBytes);
  EXPECT_EQ(page->rows[0].from[0].email, "long@example.org");
  EXPECT_EQ(page->rows[1].subject, "Hello");

  // The agent's search of the folder: bounded, and the cut row says so.
  auto found = search({{"account_id", id(a)}, {"folder_id", id(huge_folder)}}, grant_of({a}));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_LT(found->dump().size(), 64U * 1024);
  const json& rows = (*found)["rows"];
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0]["id"], id(huge));
  EXPECT_EQ(rows[0]["subject"], shown);
  EXPECT_EQ(rows[0]["truncated"], true);
  EXPECT_FALSE(rows[1].contains("truncated"));

  // Read on its own, the message's record is whole.
  quillpost_agents::tools::add_mail_reading_tools(tools);
  auto read = call("mail_read", {{"id", id(huge)}}, grant_of({a}));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["headers"]["subject"], subject);
  EXPECT_FALSE(read->contains("headers_truncated"));

  // The stored message keeps all of it: its row and its MIME text.
  EXPECT_EQ(query_int("SELECT length(CAST(subject AS BLOB)) FROM messages WHERE id=" + std::to_string(huge)),
            static_cast<std::int64_t>(subject.size()));
  auto record = quillpost_store::load_message_record(core().store(), huge);
  ASSERT_TRUE(record);
  auto raw = quillpost_store::blobs::read_blob_limited(core().store(), record->blob_ref, 64U << 20);
  ASSERT_TRUE(raw);
  EXPECT_NE(std::string(raw->begin(), raw->end()).find("Subject: " + subject + "\r\n"), std::string::npos);
}

TEST_F(MailSearchTool, PagesWalkTheFoldersInOrderAndEndWithoutACursor) {
  std::vector<json> pages;
  json arguments = {{"account_id", id(a)}, {"limit", 2}};
  for (int n = 0; n < 10; ++n) {
    auto page = search(arguments, grant_of({a}));
    ASSERT_TRUE(page) << page.error().message;
    pages.push_back(*page);
    if ((*page)["next_cursor"].is_null()) break;
    arguments["cursor"] = (*page)["next_cursor"];
  }
  ASSERT_EQ(pages.size(), 3U);
  std::vector<std::string> walked;
  std::set<std::string> ids;
  for (const json& page : pages) {
    for (const json& row : page["rows"]) {
      walked.push_back(row["folder_id"].get<std::string>());
      ids.insert(row["id"].get<std::string>());
    }
  }
  // Every message once, the inbox first, then Work: folders in ascending id order.
  EXPECT_EQ(ids.size(), 5U);
  EXPECT_EQ(walked, (std::vector<std::string>{id(inbox), id(inbox), id(inbox), id(work), id(work)}));
  const json coverage = pages[0]["content_coverage"];
  EXPECT_EQ(coverage["known_messages"], 5);
  EXPECT_EQ(coverage["cached_mime"], 4);
  EXPECT_EQ(coverage["remaining_missing"], 1);
  EXPECT_EQ(coverage["all_known_mime_cached"], false);
  EXPECT_EQ(pages[0]["order"], std::string(quillpost_agents::tools::texts::kSearchOrder));
}

// Whatever the page size, the pages together hold every message once in walk order, and a page that ends
// on a folder's last message hands over to the next folder instead of returning to the exhausted one.
TEST_F(MailSearchTool, EveryPageSizeWalksEachMessageOnceAndMovesOnAtAFolderEnd) {
  struct Case {
    int limit;
    std::size_t pages;
    json first_cursor;  // the first page's cursor position, null when it is the only page
  };
  const std::vector<Case> cases = {
      {1, 5, json{{"index", 0}, {"offset", 1}}},
      {2, 3, json{{"index", 0}, {"offset", 2}}},
      {3, 2, json{{"index", 1}, {"offset", 0}}},
      {4, 2, json{{"index", 1}, {"offset", 1}}},
      {5, 1, nullptr},
      {50, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    json arguments = {{"account_id", id(a)}, {"limit", c.limit}};
    std::vector<std::string> walked;
    std::size_t pages = 0;
    json first_cursor = nullptr;
    for (int n = 0; n < 10; ++n) {
      auto page = search(arguments, grant_of({a}));
      ASSERT_TRUE(page) << page.error().message;
      ++pages;
      for (const json& row : (*page)["rows"]) walked.push_back(row["id"].get<std::string>());
      if ((*page)["next_cursor"].is_null()) break;
      if (pages == 1) {
        const json cursor = json::parse((*page)["next_cursor"].get<std::string>());
        first_cursor = json{{"index", cursor["index"]}, {"offset", cursor["offset"]}};
      }
      arguments["cursor"] = (*page)["next_cursor"];
    }
    EXPECT_EQ(pages, c.pages);
    EXPECT_EQ(first_cursor, c.first_cursor);
    ASSERT_EQ(walked.size(), 5U);
    EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()).size(), 5U);
  }
}

TEST_F(MailSearchTool, AQueryAndAFolderLimitNarrowTheWalk) {
  auto found = search({{"account_id", id(a)}, {"query", "Invoice"}}, grant_of({a}));
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ((*found)["rows"].size(), 1U);
  EXPECT_EQ((*found)["rows"][0]["subject"], "Invoice due");
  EXPECT_TRUE((*found)["next_cursor"].is_null());

  auto limited = search({{"account_id", id(a)}}, grant_of({a}, {work}));
  ASSERT_TRUE(limited) << limited.error().message;
  EXPECT_EQ((*limited)["rows"].size(), 2U);
  EXPECT_EQ((*limited)["content_coverage"]["known_messages"], 2);
}

TEST_F(MailSearchTool, EveryRefusalHasItsFixedRecord) {
  namespace texts = quillpost_agents::tools::texts;
  auto first = search({{"account_id", id(a)}, {"limit", 1}}, grant_of({a}));
  ASSERT_TRUE(first) << first.error().message;
  const std::string cursor = (*first)["next_cursor"].get<std::string>();
  json parsed = json::parse(cursor);
  const auto with = [&](const char* key, json value) {
    json c = parsed;
    c[key] = std::move(value);
    return c.dump();
  };
  const std::string forbidden(quillpost_agents::texts::kForbidden);
  Grant wider = grant_of({a});
  wider.permissions.organize = true;
  struct Case {
    std::string name;
    json arguments;
    Grant grant;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"account outside the grant", {{"account_id", id(b)}}, grant_of({a}), "Forbidden", forbidden},
      {"folder of another account",
       {{"account_id", id(a)}, {"folder_id", id(b_inbox)}},
       grant_of({a, b}),
       "Forbidden",
       forbidden},
      {"unknown folder",
       {{"account_id", id(a)}, {"folder_id", "424242"}},
       grant_of({a}),
       "NotFound",
       "Item not found"},
      {"folder outside the folder limit",
       {{"account_id", id(a)}, {"folder_id", id(inbox)}},
       grant_of({a}, {work}),
       "Forbidden",
       forbidden},
      {"unknown argument",
       {{"account_id", id(a)}, {"sort", "date"}},
       grant_of({a}),
       "Protocol",
       std::string(texts::kUnknownArgument)},
      {"limit zero",
       {{"account_id", id(a)}, {"limit", 0}},
       grant_of({a}),
       "Protocol",
       std::string(texts::kLimitRange)},
      {"cursor not JSON",
       {{"account_id", id(a)}, {"cursor", "{index"}},
       grant_of({a}),
       "Protocol",
       std::string(texts::kSearchCursorInvalid)},
      {"cursor an array",
       {{"account_id", id(a)}, {"cursor", "[1,2]"}},
       grant_of({a}),
       "Protocol",
       std::string(texts::kSearchCursorScope)},
      {"cursor of another query",
       {{"account_id", id(a)}, {"query", "Invoice"}, {"cursor", cursor}},
       grant_of({a}),
       "Protocol",
       std::string(texts::kSearchCursorScope)},
      {"cursor of another folder",
       {{"account_id", id(a)}, {"folder_id", id(inbox)}, {"cursor", cursor}},
       grant_of({a}),
       "Protocol",
       std::string(texts::kSearchCursorScope)},
      {"cursor after the grant changed",
       {{"account_id", id(a)}, {"cursor", cursor}},
       wider,
       "Protocol",
       std::string(texts::kSearchCursorScope)},
      {"cursor offset a fraction",
       {{"account_id", id(a)}, {"cursor", with("offset", 1.5)}},
       grant_of({a}),
       "Protocol",
       std::string(texts::kCursorInvalid)},
      {"cursor offset of 2^32",
       {{"account_id", id(a)}, {"cursor", with("offset", 4294967296ULL)}},
       grant_of({a}),
       "Protocol",
       std::string(texts::kCursorInvalid)},
      {"cursor offset past the deepest",
       {{"account_id", id(a)}, {"cursor", with("offset", kMaxSearchCursorOffset + 1)}},
       grant_of({a}),
       "Protocol",
       std::string(texts::kSearchCursorInvalid)},
      {"cursor index past the folders",
       {{"account_id", id(a)}, {"cursor", with("index", 3)}},
       grant_of({a}),
       "Protocol",
       std::string(texts::kSearchCursorInvalid)},
  };
  for (const Case& c : cases) {
    auto outcome = search(c.arguments, c.grant);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().code.name(), c.code) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
  }
  // The end of the folder set is a place a cursor may name: an empty page and no further cursor.
  auto end = search({{"account_id", id(a)}, {"cursor", with("index", 2)}}, grant_of({a}));
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_TRUE((*end)["rows"].empty());
  EXPECT_TRUE((*end)["next_cursor"].is_null());
}

TEST_F(MailSearchTool, AnAccountOfMoreThan500FoldersIsSearchedOneFolderAtATime) {
  exec_sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<499) "
      "INSERT INTO folders(account_id,name,full_path,role,is_virtual) SELECT " +
      id(a) + ",'F'||i,'F'||i,NULL,0 FROM n");
  auto whole = search({{"account_id", id(a)}}, grant_of({a}));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message, std::string(quillpost_agents::tools::texts::kLargeAccount));
  auto one = search({{"account_id", id(a)}, {"folder_id", id(work)}}, grant_of({a}));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ((*one)["rows"].size(), 2U);
}

// The walk's rules: a folder page that comes back empty while the count says more (rows deleted between
// the count and the page) moves on instead of asking again for ever, and a page that ends deeper than a
// cursor may name still leaves the folder unfinished (its cursor is then refused).
TEST(MailSearchWalk, EveryStepMovesOnAndADeepPageKeepsItsFolder) {
  struct Case {
    std::string name;
    std::uint32_t offset;
    std::size_t returned;
    std::uint32_t total;
    FolderStep step;
  };
  const std::vector<Case> cases = {
      {"page within the folder", 0, 50, 120, {50, false}},
      {"page ending the folder", 100, 20, 120, {0, true}},
      {"empty page while the count says more", 40, 0, 120, {0, true}},
      {"count smaller than the rows seen", 40, 10, 30, {0, true}},
      {"page reaching the deepest offset",
       kMaxSearchCursorOffset - 50,
       50,
       500'000,
       {kMaxSearchCursorOffset, false}},
      {"page passing the deepest offset",
       kMaxSearchCursorOffset - 10,
       50,
       500'000,
       {kMaxSearchCursorOffset + 40, false}},
      {"page just short of the deepest offset",
       kMaxSearchCursorOffset - 51,
       50,
       500'000,
       {kMaxSearchCursorOffset - 1, false}},
  };
  for (const Case& c : cases) {
    const FolderStep step = quillpost_agents::tools::step_after_page(c.offset, c.returned, c.total);
    EXPECT_EQ(step.offset, c.step.offset) << c.name;
    EXPECT_EQ(step.folder_done, c.step.folder_done) << c.name;
  }
}

// The account's downloads as the preparation sees them: each request and its byte limit recorded; a failing
// message answers an error, a slow one holds its download until the batch's time is up (the test clock moved
// past it). A download admits the message's stored size, except for a body that sync cached meanwhile, which
// it finds cached and does not fetch (0 bytes admitted).
struct PreparationDownloads {
  static inline std::vector<std::int64_t> asked;
  // The byte limit each download was asked with, in order.
  static inline std::vector<std::uint64_t> limits;
  static inline std::int64_t failing = 0;
  static inline std::int64_t cached_meanwhile = 0;
  static inline std::int64_t slow = 0;
  // The size a message's body really has when it is not the size stored for it.
  static inline std::map<std::int64_t, std::uint64_t> real_sizes;
  static inline quillpost_platform::ManualClock* clock = nullptr;
};

boost::asio::awaitable<std::expected<std::uint64_t, quillpost_core::CoreError>> recorded_preparation_download(
    quillpost_core::Core core, quillpost_contracts::identity::LocalId message, std::uint64_t limit) {
  PreparationDownloads::asked.push_back(message.value());
  PreparationDownloads::limits.push_back(limit);
  if (message.value() == PreparationDownloads::failing) {
    co_return std::unexpected(
        quillpost_agents::protocol_error("Connect this account to download the message."));
  }
  if (message.value() == PreparationDownloads::slow) {
    PreparationDownloads::clock->advance(std::chrono::seconds(60));
    // Cut short as a real download is when its caller stops waiting.
    auto slept = co_await PreparationDownloads::clock->sleep_for(std::chrono::hours(1));
    if (!slept) co_return std::unexpected(quillpost_agents::protocol_error("Download cancelled"));
  }
  if (message.value() == PreparationDownloads::cached_meanwhile) co_return std::uint64_t{0};
  if (const auto real = PreparationDownloads::real_sizes.find(message.value());
      real != PreparationDownloads::real_sizes.end()) {
    if (real->second > limit)
      co_return std::unexpected(quillpost_core::core_error("TooLarge", "too large", false));
    co_return real->second;
  }
  auto row = quillpost_store::get_message(core.store(), message.value());
  co_return row ? row->size : std::uint64_t{0};
}

// The preparation over four messages without bodies, one in the inbox and three in "Work".
class MailSearchPreparation : public MailSearchTool {
 protected:
  void SetUp() override {
    MailSearchTool::SetUp();
    for (int i = 0; i < 3; ++i) {
      missing.push_back(
          add_message(a, work, "m" + std::to_string(i), build_mail({}), 1'700'000'200 + i, false));
    }
    missing.insert(missing.begin(),
                   query_int("SELECT id FROM messages WHERE body_cached=0 AND folder_id=" + id(inbox)));
    std::sort(missing.begin(), missing.end());
    PreparationDownloads::asked.clear();
    PreparationDownloads::limits.clear();
    PreparationDownloads::real_sizes.clear();
    PreparationDownloads::failing = 0;
    PreparationDownloads::cached_meanwhile = 0;
    PreparationDownloads::slow = 0;
    PreparationDownloads::clock = &clock;
    runtime->clock = &clock;
    runtime->download_body = &recorded_preparation_download;
  }

  std::expected<json, quillpost_core::CoreError> prepare(json arguments) {
    return call("mail_search_prepare", std::move(arguments), grant_of({a}));
  }

  // Follows next_cursor, a new request each time, until the traversal is complete; the batches' outcomes.
  std::vector<json> traverse(json arguments) {
    std::vector<json> batches;
    for (int n = 0; n < 10; ++n) {
      request_id = "prepare-" + std::to_string(n) + "-0000";
      auto batch = prepare(arguments);
      EXPECT_TRUE(batch) << batch.error().message;
      if (!batch) break;
      batches.push_back(*batch);
      if ((*batch)["traversal_complete"].get<bool>()) break;
      arguments["cursor"] = (*batch)["next_cursor"];
    }
    return batches;
  }

  quillpost_platform::ManualClock clock;
  std::vector<std::int64_t> missing;
};

TEST_F(MailSearchPreparation, ATraversalDealsWithEveryMissingBodyOnceInIdOrder) {
  PreparationDownloads::failing = missing[1];
  const auto batches = traverse({{"account_id", id(a)}, {"max_messages", 2}});
  ASSERT_EQ(batches.size(), 2U);
  EXPECT_EQ(batches[0]["stop_reason"], "message_budget");
  EXPECT_EQ(batches[1]["stop_reason"], "traversal_complete");
  EXPECT_TRUE(batches[1]["next_cursor"].is_null());
  EXPECT_EQ(PreparationDownloads::asked, missing);
  // One failed download does not stop its batch.
  EXPECT_EQ(batches[0]["outcomes"][1],
            (json{{"code", "Protocol"}, {"id", id(missing[1])}, {"retryable", false}, {"status", "failed"}}));
  EXPECT_EQ(batches[0]["outcomes"][0]["status"], "cached");
  EXPECT_EQ(batches[1]["outcomes"].size(), 2U);
  EXPECT_EQ(batches[1]["restart_search_pagination"], true);
  EXPECT_EQ(batches[1]["content_coverage"]["known_messages"], 8);
}

// A body that never arrives within the batch's time would hold every later batch at the same message if
// the cursor stayed before it; the traversal moves past it and ends.
TEST_F(MailSearchPreparation, ADownloadOutOfTimeEndsItsBatchAndTheNextBatchMovesOn) {
  PreparationDownloads::slow = missing[0];
  const auto batches = traverse({{"account_id", id(a)}, {"timeout_seconds", 5}});
  ASSERT_EQ(batches.size(), 2U);
  EXPECT_EQ(batches[0]["stop_reason"], "time_budget");
  EXPECT_EQ(batches[0]["outcomes"], json::array({json{{"id", id(missing[0])}, {"status", "timeout"}}}));
  EXPECT_FALSE(batches[0]["next_cursor"].is_null());
  EXPECT_EQ(batches[1]["stop_reason"], "traversal_complete");
  EXPECT_EQ(PreparationDownloads::asked, missing);
}

TEST_F(MailSearchPreparation, ABodyOverTheRemainingBytesIsPassedOver) {
  exec_sql("UPDATE messages SET size=2000 WHERE id=" + id(missing[0]));
  auto batch = prepare({{"account_id", id(a)}, {"max_bytes", 1000}});
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_EQ((*batch)["outcomes"][0],
            (json{{"id", id(missing[0])}, {"status", "size_exceeds_remaining_budget"}}));
  EXPECT_EQ(PreparationDownloads::asked, (std::vector<std::int64_t>{missing[1], missing[2], missing[3]}));
}

TEST_F(MailSearchPreparation, EveryRefusalHasItsFixedRecord) {
  namespace texts = quillpost_agents::tools::texts;
  auto first = prepare({{"account_id", id(a)}, {"max_messages", 1}});
  ASSERT_TRUE(first) << first.error().message;
  const std::string cursor = (*first)["next_cursor"].get<std::string>();
  PreparationDownloads::asked.clear();
  struct Case {
    std::string name;
    json arguments;
    std::string code;
    std::string message;
  };
  const std::string bound(texts::kInvalidBound), limit(texts::kBoundLimit);
  const std::vector<Case> cases = {
      {"account outside the grant",
       {{"account_id", id(b)}},
       "Forbidden",
       std::string(quillpost_agents::texts::kForbidden)},
      {"max_messages zero", {{"account_id", id(a)}, {"max_messages", 0}}, "Protocol", limit},
      {"max_messages 26", {{"account_id", id(a)}, {"max_messages", 26}}, "Protocol", limit},
      {"max_messages negative", {{"account_id", id(a)}, {"max_messages", -1}}, "Protocol", bound},
      {"max_bytes a string", {{"account_id", id(a)}, {"max_bytes", "10"}}, "Protocol", bound},
      {"max_bytes over 25 MiB", {{"account_id", id(a)}, {"max_bytes", 26'214'401}}, "Protocol", limit},
      {"timeout_seconds 21", {{"account_id", id(a)}, {"timeout_seconds", 21}}, "Protocol", limit},
      {"timeout_seconds a fraction", {{"account_id", id(a)}, {"timeout_seconds", 1.5}}, "Protocol", bound},
      {"cursor not JSON",
       {{"account_id", id(a)}, {"cursor", "{"}},
       "Protocol",
       std::string(texts::kPreparationCursorInvalid)},
      {"cursor of another folder set",
       {{"account_id", id(a)}, {"folder_id", id(work)}, {"cursor", cursor}},
       "Protocol",
       std::string(texts::kPreparationCursorScope)},
      {"cursor after negative",
       {{"account_id", id(a)},
        {"cursor", json{{"after", -1}, {"scope", json::parse(cursor)["scope"]}}.dump()}},
       "Protocol",
       std::string(texts::kPreparationCursorInvalid)},
  };
  for (const Case& c : cases) {
    auto outcome = prepare(c.arguments);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().code.name(), c.code) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
  }
  runtime->download_body = nullptr;
  auto unavailable = prepare({{"account_id", id(a)}});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message, "Agent tools are not available in this session");
  EXPECT_TRUE(PreparationDownloads::asked.empty());
}

// A download under way when the agent's connection goes away: the call is abandoned at that moment, with
// its download; the lock is free for the next call, and the abandoned request is only ever told that it
// was interrupted.
struct HeldDownload {
  static inline quillpost_platform::CancellationToken caller;
  static inline quillpost_platform::Notify* gate = nullptr;
  static inline int finished = 0;
};

boost::asio::awaitable<std::expected<std::uint64_t, quillpost_core::CoreError>> held_download(
    quillpost_core::Core /*core*/, quillpost_contracts::identity::LocalId /*message*/,
    std::uint64_t /*limit*/) {
  HeldDownload::caller.cancel();
  auto opened = co_await HeldDownload::gate->notified();
  if (!opened) co_return std::unexpected(quillpost_agents::protocol_error("Download cancelled"));
  ++HeldDownload::finished;
  co_return std::uint64_t{1};
}

TEST_F(MailSearchPreparation, AConnectionDroppedDuringABatchLeavesNoLockAndItsRequestUncertain) {
  quillpost_core::testing::TempDir journal_dir;
  auto journal = quillpost_agents::open_journal(journal_dir.path());
  ASSERT_TRUE(journal) << journal.error().message;
  runtime->journal = std::move(*journal);
  Grant grant = grant_of({a});
  grant.name = "Agent";
  grant.created_at = "2025-01-01T00:00:00+00:00";
  const std::string token(64, '7');
  ASSERT_TRUE(save_grant(*runtime->journal, grant, quillpost_agents::sha256_hex(token)));
  quillpost_agents::AgentService service(runtime, quillpost_agents::tools::agent_tool_registry());
  quillpost_platform::Notify gate;
  HeldDownload::gate = &gate;
  HeldDownload::caller = quillpost_platform::CancellationToken();
  HeldDownload::finished = 0;
  runtime->download_body = &held_download;

  const json first_call = {{"account_id", id(a)}, {"max_messages", 1}, {"request_id", "prepare-held-0001"}};
  auto dropped = run(quillpost_platform::with_cancellation(
      HeldDownload::caller, service.call_tool(token, "mail_search_prepare", first_call)));
  EXPECT_FALSE(dropped);
  EXPECT_EQ(HeldDownload::finished, 0);

  EXPECT_TRUE(runtime->lock.try_lock().has_value()) << "the abandoned call holds no lock";

  // The next call gets the lock at once.
  gate.notify_one();
  runtime->download_body = &recorded_preparation_download;
  auto next = run(
      service.call_tool(token, "mail_search_prepare",
                        {{"account_id", id(a)}, {"max_messages", 1}, {"request_id", "prepare-next-0002"}}));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(HeldDownload::finished, 0) << "the abandoned download did not go on";

  // The cut-off request's receipt stays reserved: every repeat is told it was interrupted.
  for (int repeat = 0; repeat < 2; ++repeat) {
    auto replay = run(service.call_tool(token, "mail_search_prepare", first_call));
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error(), quillpost_agents::interrupted_error());
  }
}

// Each body is downloaded alone with the part of the byte budget still unspent: what the bodies before it
// admitted counts, not the sizes stored for them, so a body larger than its stored size fits when the one
// before it took less than its own.
TEST_F(MailSearchPreparation, EachDownloadIsAskedWithTheBytesStillUnspent) {
  struct Case {
    const char* name;
    std::int64_t stored;                        // the size stored for the first two messages
    std::int64_t failing;                       // index into missing, -1 for none
    std::map<std::size_t, std::uint64_t> real;  // index into missing -> the body's real size
    std::vector<std::string> statuses;          // of the first two outcomes
    std::vector<std::uint64_t> limits;
  };
  const Case cases[] = {
      {"the first takes its stored size", 600, -1, {}, {"cached", "size_exceeds_remaining_budget"}, {1000}},
      {"the first fails", 600, 0, {}, {"failed", "cached"}, {1000, 1000}},
      // Both fit by their stored sizes; the first takes less than its own, the second more than its own.
      {"the first takes less than stored", 400, -1, {{0, 100}, {1, 700}}, {"cached", "cached"}, {1000, 900}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first_two = "(" + id(missing[0]) + "," + id(missing[1]) + ")";
    exec_sql("UPDATE messages SET body_cached=0 WHERE id IN" + first_two);
    exec_sql("UPDATE messages SET size=" + std::to_string(c.stored) + " WHERE id IN" + first_two);
    PreparationDownloads::asked.clear();
    PreparationDownloads::limits.clear();
    PreparationDownloads::real_sizes.clear();
    for (const auto& [index, size] : c.real) PreparationDownloads::real_sizes[missing[index]] = size;
    PreparationDownloads::failing = c.failing < 0 ? 0 : missing[static_cast<std::size_t>(c.failing)];
    request_id = "prepare-fit-" + std::to_string(n++) + "-000";
    auto batch = prepare({{"account_id", id(a)}, {"max_bytes", 1000}, {"max_messages", 2}});
    ASSERT_TRUE(batch) << batch.error().message;
    EXPECT_EQ((*batch)["outcomes"][0]["status"], c.statuses[0]);
    EXPECT_EQ((*batch)["outcomes"][1]["status"], c.statuses[1]);
    EXPECT_EQ(PreparationDownloads::limits, c.limits);
  }
}

// The deadline passes during the third download: the two before it keep their outcomes, the third is a
// timeout, and the batch ends there.
TEST_F(MailSearchPreparation, TheDownloadsBeforeTheDeadlineKeepTheirOutcomes) {
  PreparationDownloads::slow = missing[2];
  auto batch = prepare({{"account_id", id(a)}, {"timeout_seconds", 5}});
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_EQ((*batch)["stop_reason"], "time_budget");
  ASSERT_EQ((*batch)["outcomes"].size(), 3U);
  EXPECT_EQ((*batch)["outcomes"][0]["status"], "cached");
  EXPECT_EQ((*batch)["outcomes"][1]["status"], "cached");
  EXPECT_EQ((*batch)["outcomes"][2], (json{{"id", id(missing[2])}, {"status", "timeout"}}));
  EXPECT_EQ((*batch)["downloaded"], 2);
  EXPECT_EQ(PreparationDownloads::asked, (std::vector<std::int64_t>{missing[0], missing[1], missing[2]}));
}

// A body that sync cached after the candidates were listed was not downloaded by the batch: it is "cached"
// with no bytes admitted and is not counted among the downloads.
TEST_F(MailSearchPreparation, ABodyCachedMeanwhileIsReportedWithoutBytesOrADownload) {
  exec_sql("UPDATE messages SET size=7000 WHERE id IN(" + id(missing[0]) + "," + id(missing[1]) + ")");
  PreparationDownloads::cached_meanwhile = missing[1];
  auto batch = prepare({{"account_id", id(a)}});
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_EQ((*batch)["outcomes"][0],
            (json{{"admitted_bytes", 7000}, {"id", id(missing[0])}, {"status", "cached"}}));
  EXPECT_EQ((*batch)["outcomes"][1],
            (json{{"admitted_bytes", 0}, {"id", id(missing[1])}, {"status", "cached"}}));
  EXPECT_EQ((*batch)["downloaded"], 3);
  const std::int64_t others =
      query_int("SELECT SUM(size) FROM messages WHERE id IN(" + id(missing[2]) + "," + id(missing[3]) + ")");
  EXPECT_EQ((*batch)["admitted_bytes"], 7000 + others);
  // Each download is limited to the bytes that the downloads before it left, as they admitted them.
  const std::uint64_t all = quillpost_agents::tools::kDefaultPreparationBytes;
  const auto third =
      static_cast<std::uint64_t>(query_int("SELECT size FROM messages WHERE id=" + id(missing[2])));
  EXPECT_EQ(PreparationDownloads::limits,
            (std::vector<std::uint64_t>{all, all - 7000, all - 7000, all - 7000 - third}));
}

}  // namespace
