// The contact reading tools over a real core: the Local Folders address book with two contacts, a server
// account's book, and grants of one account or the other.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/contact_reading.hpp"
#include "quillpost_core/calendars/contacts/contacts_service.hpp"
#include "tool_fixture.hpp"

namespace {

using nlohmann::json;
using quillpost_agents::AccountScope;
using quillpost_agents::Grant;
using quillpost_agents::ToolContext;
using quillpost_contracts::identity::LocalId;

class ContactReadingTools : public quillpost_agents::testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    local = core().local_folders().value();
    local_book = query_int("SELECT id FROM addressbooks WHERE account_id=" + std::to_string(local));
    exec_sql(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) "
        "VALUES(710,'imap','Mail','me@mail.example','#112233',0,'{}',0)");
    exec_sql(
        "INSERT INTO addressbooks(id,account_id,name,remote_id) VALUES(711,710,'Collected','collected')");
    for (const std::string name : {"Ada", "Grace"}) {
      quillpost_core::contacts::ContactDraft d;
      d.addressbook_id = LocalId::from_row(local_book);
      d.creation_token = "contact-" + name + "-0123456789";
      d.display_name = name;
      auto saved = run(quillpost_core::contacts::upsert_contact(core(), d));
      ASSERT_TRUE(saved) << saved.error().message;
      contacts.push_back(saved->id.value());
    }
    quillpost_agents::tools::add_contact_reading_tools(tools);
  }

  std::int64_t local = 0, local_book = 0;
  std::vector<std::int64_t> contacts;
};

TEST_F(ContactReadingTools, EveryRefusalHasItsFixedRecord) {
  const std::string forbidden(quillpost_agents::texts::kForbidden);
  const std::string book = std::to_string(local_book);
  struct Case {
    std::string name;
    std::string tool;
    json arguments;
    std::int64_t account;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"book of another account", "contacts_list", {{"addressbook_id", book}}, 710, "Forbidden", forbidden},
      // The book is refused before the page is read.
      {"book of another account, bad limit",
       "contacts_list",
       {{"addressbook_id", book}, {"limit", 0}},
       710,
       "Forbidden",
       forbidden},
      {"unknown book", "contacts_list", {{"addressbook_id", "424242"}}, local, "Forbidden", forbidden},
      {"limit zero",
       "contacts_list",
       {{"addressbook_id", book}, {"limit", 0}},
       local,
       "Protocol",
       "limit must be between 1 and 100"},
      {"limit 101",
       "contacts_list",
       {{"addressbook_id", book}, {"limit", 101}},
       local,
       "Protocol",
       "limit must be between 1 and 100"},
      {"negative limit",
       "contacts_list",
       {{"addressbook_id", book}, {"limit", -1}},
       local,
       "Protocol",
       "Invalid limit"},
      {"fractional limit",
       "contacts_list",
       {{"addressbook_id", book}, {"limit", 1.5}},
       local,
       "Protocol",
       "Invalid limit"},
      {"limit as text",
       "contacts_list",
       {{"addressbook_id", book}, {"limit", "10"}},
       local,
       "Protocol",
       "Invalid limit"},
      {"offset past its limit",
       "contacts_list",
       {{"addressbook_id", book}, {"offset", 100001}},
       local,
       "Protocol",
       "Offset exceeds its limit"},
      {"negative offset",
       "contacts_list",
       {{"addressbook_id", book}, {"offset", -1}},
       local,
       "Protocol",
       "Invalid offset"},
      {"empty query",
       "contacts_list",
       {{"addressbook_id", book}, {"query", ""}},
       local,
       "Protocol",
       "String field exceeds its limit"},
      {"query over 4096 bytes",
       "contacts_list",
       {{"addressbook_id", book}, {"query", std::string(4097, 'a')}},
       local,
       "Protocol",
       "String field exceeds its limit"},
      {"query with a zero byte",
       "contacts_list",
       {{"addressbook_id", book}, {"query", std::string("a\0b", 3)}},
       local,
       "Protocol",
       "String field exceeds its limit"},
      {"query not text",
       "contacts_list",
       {{"addressbook_id", book}, {"query", 7}},
       local,
       "Protocol",
       "Required string field is missing"},
      {"contact of another account",
       "contacts_get",
       {{"id", std::to_string(contacts[0])}},
       710,
       "Forbidden",
       forbidden},
      // The core's own failure for a contact that does not exist.
      {"unknown contact",
       "contacts_get",
       {{"id", "424242"}},
       local,
       "Protocol",
       "Local storage operation failed"},
  };
  for (const Case& c : cases) {
    auto outcome = call(c.tool, c.arguments, grant_of(c.account));
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().code.name(), c.code) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
  }
}

TEST_F(ContactReadingTools, ReadsStayInsideTheGrant) {
  auto books = call("addressbooks_list", json::object(), grant_of(710));
  ASSERT_TRUE(books) << books.error().message;
  ASSERT_EQ(books->size(), 1U) << books->dump();
  EXPECT_EQ((*books)[0]["id"], "711");

  const std::string book = std::to_string(local_book);
  auto all = call("contacts_list", {{"addressbook_id", book}, {"query", nullptr}}, grant_of(local));
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->size(), 2U) << all->dump();

  auto page = call("contacts_list", {{"addressbook_id", book}, {"offset", 1}, {"limit", 1}}, grant_of(local));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->size(), 1U) << page->dump();

  auto found = call("contacts_list", {{"addressbook_id", book}, {"query", "Grace"}}, grant_of(local));
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1U) << found->dump();
  EXPECT_EQ((*found)[0]["display_name"], "Grace");

  auto one = call("contacts_get", {{"id", std::to_string(contacts[0])}}, grant_of(local));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ((*one)["display_name"], "Ada");
  EXPECT_EQ((*one)["addressbook_id"], book);
}

// Contact records and address-book summaries carry their own members only.
TEST_F(ContactReadingTools, RecordsCarryOnlyTheirOwnMembers) {
  auto one = call("contacts_get", {{"id", std::to_string(contacts[0])}}, grant_of(local));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_FALSE(one->contains("content_is_untrusted")) << one->dump();
  EXPECT_FALSE(one->contains("untrusted_fields")) << one->dump();

  auto all = call("contacts_list", {{"addressbook_id", std::to_string(local_book)}}, grant_of(local));
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 2U) << all->dump();
  for (const json& contact : *all) {
    EXPECT_FALSE(contact.contains("content_is_untrusted")) << contact.dump();
    EXPECT_FALSE(contact.contains("untrusted_fields")) << contact.dump();
  }

  auto books = call("addressbooks_list", json::object(), grant_of(710));
  ASSERT_TRUE(books) << books.error().message;
  ASSERT_EQ(books->size(), 1U) << books->dump();
  EXPECT_FALSE((*books)[0].contains("content_is_untrusted"));
  EXPECT_FALSE((*books)[0].contains("untrusted_fields"));
}

}  // namespace
