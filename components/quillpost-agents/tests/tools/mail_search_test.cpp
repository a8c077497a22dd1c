// mail_search over a real core: an account with two folders of mail (one message without its body), a
// folder limit, and an account outside the grant; and the walk's step rules, which keep every search
// moving and every cursor usable.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/mail_search.hpp"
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
       "Forbidden",
       forbidden},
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

// The walk's rules: a folder page that comes back empty while the count says more (rows deleted between
// the count and the page) moves on instead of asking again for ever, and no step leaves an offset deeper
// than a cursor may name.
TEST(MailSearchWalk, EveryStepMovesOnAndEveryOffsetFitsACursor) {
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
      {"page reaching the deepest offset", kMaxSearchCursorOffset - 50, 50, 500'000, {0, true}},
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
  EXPECT_EQ(quillpost_agents::tools::folder_request(50, 0), 50U);
  EXPECT_EQ(quillpost_agents::tools::folder_request(50, kMaxSearchCursorOffset - 10), 10U);
  EXPECT_EQ(quillpost_agents::tools::folder_request(50, kMaxSearchCursorOffset), 0U);
}

}  // namespace
