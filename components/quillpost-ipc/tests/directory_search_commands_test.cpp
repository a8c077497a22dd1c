// "contacts.directory_search" through the command bridge: the query rules, the accounts that have no
// server directory, and the search itself on the live session of an Exchange account that talks to the
// stateful fake Exchange server.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "fake_ews.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_test_support/fake_provider.hpp"

namespace quillpost_ipc::testing {
namespace {

using quillpost_contracts::identity::LocalId;

// Calls one command with JSON text and checks both its answer and what reached the server, counted
// as ResolveNames operations on the fake. The fixture stores account 700 without a session, so a
// test starts offline until it calls connect_exchange or gives the scheduler a provider of its own
// under the same id. The expected answers fix the order of the command's checks: the query first,
// then the session, then what that session supports.
constexpr LocalId kAccount = LocalId::from_row(700);
constexpr const char* kRefused = "Enter between 2 and 256 characters to search the directory.";

class DirectorySearchCommandsTest : public BridgeFixture {
 protected:
  // Row 700 is also the id in kAccount and the "700" written out in search(), so the three have to
  // change together.
  DirectorySearchCommandsTest() {
    install_core();
    exec_sql(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) "
        "VALUES(700,'ews','Work','jo@example.test','#112233',0,'{}',0)");
  }

  // The ASSERT leaves this helper before set_session, so a session that failed to connect is not
  // handed to the scheduler.
  void connect_exchange() {
    auto session = std::make_shared<quillpost_ews::EwsProvider>(kAccount);
    auto probe = run(session->connect(ews.credentials(), ews.settings()));
    ASSERT_TRUE(probe) << probe.error().display_text();
    scheduler->set_session(kAccount, session);
  }

  // dump() escapes the tab and line break of the test queries, so they arrive as valid JSON and it
  // is the query rule that refuses them. It throws on invalid UTF-8, which is why the C1 control
  // is written as its two bytes C2 85.
  Answer search(const std::string& q) {
    return call("contacts.directory_search", nlohmann::json{{"accountId", "700"}, {"q", q}}.dump());
  }

  std::size_t searches() const {
    const auto operations = ews.operations();
    return static_cast<std::size_t>(std::count(operations.begin(), operations.end(), "ResolveNames"));
  }

  quillpost_test_support::FakeEws ews;
};

TEST_F(DirectorySearchCommandsTest, AnswersTheDirectoryEntriesOfTheTrimmedQuery) {
  connect_exchange();
  std::vector<quillpost_test_support::FakeEws::Person> people = {
      {.name = "Ann Lee", .email = "ann@acme.test", .company = "Acme", .phones = {"+1 555"}},
      {.name = "Anneke", .email = "anneke@acme.test", .contact = false},
  };
  ews.set_directory(people);
  // Two plain spaces lead and an em space (U+2003) trails, so the trim has to know Unicode spaces
  // as well as ASCII ones.
  Answer found = search("  ann\xE2\x80\x83");
  ASSERT_TRUE(found.ok) << found.json;
  EXPECT_EQ(found.json,
            R"([{"display_name":"Ann Lee","emails":["ann@acme.test"],"phones":["+1 555"],"org":"Acme"},)"
            R"({"display_name":"Anneke","emails":["anneke@acme.test"],"phones":[],"org":null}])");
  // The closing tags are part of the text looked for, so a space left on either side of "ann"
  // would fail here.
  EXPECT_NE(ews.last_request("ResolveNames").find("<m:UnresolvedEntry>ann</m:UnresolvedEntry>"),
            std::string::npos);

  // No match is an empty answer; at most 50 people are answered.
  Answer nobody = search("zed");
  ASSERT_TRUE(nobody.ok) << nobody.json;
  EXPECT_EQ(nobody.json, "[]");
  people.clear();
  for (int i = 0; i < 60; ++i)
    people.push_back({.name = "Person " + std::to_string(i), .email = std::to_string(i) + "@acme.test"});
  ews.set_directory(people);
  Answer many = search("person");
  ASSERT_TRUE(many.ok) << many.json;
  // All 60 names match, ten more than the limit, and the lower-case query finds the capitalised
  // names.
  EXPECT_EQ(many.tree().size(), 50u);
}

TEST_F(DirectorySearchCommandsTest, QueryRulesComeBeforeAnyServerWork) {
  connect_exchange();
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string q;
    bool accepted;
  };
  // The limits apply at different moments. The lower one counts bytes after the trim: " a " has
  // three bytes but trims to one and is refused, while the euro sign passes with three. The upper
  // one counts before the trim: 1 + 255 + 1 = 257 is refused although 255 would remain. Control
  // characters are also looked for before it, or "ab\n" would pass as "ab".
  const Case cases[] = {
      {"one character", "a", false},
      {"one character between spaces", " a ", false},
      {"one three-byte character", euro, true},
      {"two characters", "ab", true},
      {"256 bytes", std::string(256, 'a'), true},
      {"257 bytes", std::string(257, 'a'), false},
      {"257 bytes that trim to fewer", " " + std::string(255, 'a') + " ", false},
      {"a tab inside", "a\tb", false},
      {"a line break inside", "ab\n", false},
      {"a C1 control", "ab\xC2\x85", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because every accepted query before it has raised the count.
    const auto before = searches();
    Answer answer = search(c.q);
    if (c.accepted) {
      EXPECT_TRUE(answer.ok) << answer.json;
      EXPECT_EQ(searches(), before + 1);
    } else {
      ASSERT_FALSE(answer.ok);
      EXPECT_EQ(answer.tree()["code"], "Protocol");
      EXPECT_EQ(answer.tree()["message"], kRefused);
      EXPECT_EQ(answer.tree()["retryable"], false);
      EXPECT_EQ(searches(), before);
    }
  }
}

TEST_F(DirectorySearchCommandsTest, AccountsWithoutADirectoryAndServerFailures) {
  // Not connected: the query rule still comes first.
  Answer short_query = search("a");
  ASSERT_FALSE(short_query.ok);
  EXPECT_EQ(short_query.tree()["message"], kRefused);
  Answer offline = search("ann");
  ASSERT_FALSE(offline.ok);
  EXPECT_EQ(offline.tree()["code"], "Network");
  EXPECT_EQ(offline.tree()["message"], "Connect this account before using this server feature.");

  struct Case {
    const char* name;
    bool directory;
    bool contacts;
    std::string message;
  };
  // Each row switches off one of two separate conditions, the capability flag and the contacts
  // interface, and each has its own message.
  const Case cases[] = {
      {"no server directory", false, true, "Not supported: This account has no server directory."},
      {"no contacts interface", true, false, "Not supported: Directory search"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quillpost_test_support::FakeProvider::Options options;
    options.contacts = c.contacts;
    auto other = quillpost_test_support::FakeProvider::create(options);
    quillpost_contracts::provider::CapabilitySet capabilities;
    capabilities.directory_search = c.directory;
    other->set_capabilities(capabilities);
    scheduler->set_session(kAccount, other);
    Answer refused = search("ann");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.tree()["code"], "Unsupported");
    EXPECT_EQ(refused.tree()["message"], c.message);
    EXPECT_EQ(refused.tree()["retryable"], false);
    const auto calls = other->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "search_directory"), 0);
  }

  // A server failure is converted as every provider error is.
  connect_exchange();
  // Set after the connect, which talks to the same fake and has to succeed first.
  ews.unavailable_for(10, "0");
  Answer busy = search("ann");
  ASSERT_FALSE(busy.ok);
  EXPECT_NE(busy.tree()["code"], "Protocol") << busy.json;
  EXPECT_EQ(busy.tree()["retryable"], true) << busy.json;

  // Arguments are checked by the bridge.
  EXPECT_FALSE(call("contacts.directory_search", R"({"accountId":"700"})").ok);
  EXPECT_FALSE(call("contacts.directory_search", R"({"accountId":"700","q":5})").ok);
}

}  // namespace
}  // namespace quillpost_ipc::testing
