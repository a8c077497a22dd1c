// The senders of recent mail that the assistant offers as recipients: found through the sender index,
// newest first, one per address, and only those that the search names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_fixture.hpp"
#include "quillpost_store/parts/assistant.hpp"

namespace quillpost_store::testing {
namespace {

using quillpost_contracts::model::Address;

class AssistantRecipientsTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    account = add_account();
    folder = add_folder(account, "INBOX", "inbox");
  }

  void receive(const std::string& remote_id, std::int64_t received, std::vector<Address> from) {
    auto m = envelope(account, remote_id, "INBOX", received);
    m.from = std::move(from);
    auto applied = apply(account, {element(folder, {m}, {}, token, "t-" + remote_id)});
    ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
    token = "t-" + remote_id;
  }

  std::vector<std::string> emails(std::string_view search, std::uint32_t limit = 50) {
    auto found = search_assistant_recipients(store(), search, limit);
    EXPECT_TRUE(found.has_value()) << found.error().debug_string();
    std::vector<std::string> out;
    if (found) {
      for (const auto& a : *found) out.push_back(a.email);
    }
    return out;
  }

  std::int64_t account = 0;
  std::int64_t folder = 0;
  std::optional<std::string> token;
};

TEST_F(AssistantRecipientsTest, NewestSendersNamedBySearchOncePerAddress) {
  receive("m1", 100, {{std::string("Anna Smit"), "anna@example.org"}});
  receive("m2", 300, {{std::string("Anna Jansen"), "anna.jansen@work.example"}});
  receive("m3", 200, {{std::nullopt, "ANNA@example.org"}});
  // Of two senders only the one the search names.
  receive("m4", 250,
          {{std::string("Carl"), "carl@example.org"}, {std::string("Anna Berg"), "a.berg@example.org"}});
  // A whole word is needed: Hannah is not Anna.
  receive("m5", 400, {{std::string("Hannah"), "hannah@example.org"}});
  // Junk, deleted and purged mail is left out.
  receive("m6", 500, {{std::string("Anna Junk"), "anna@junk.example"}});
  receive("m7", 600, {{std::string("Anna Gone"), "anna@gone.example"}});
  receive("m8", 700, {{std::string("Anna Purged"), "anna@purged.example"}});
  exec(db(), "UPDATE messages SET junk=1 WHERE remote_id='m6'");
  exec(db(), "UPDATE messages SET deleted=1 WHERE remote_id='m7'");
  exec(db(), "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) VALUES (90," +
                 std::to_string(account) + ",'\"Purge\"','{}',5)");
  exec(db(), "UPDATE messages SET pending_purge=90 WHERE remote_id='m8'");

  // The newer spelling of an address wins over the older one, as stored and without a name.
  EXPECT_EQ(emails("  Anna "),
            (std::vector<std::string>{"anna.jansen@work.example", "a.berg@example.org", "ANNA@example.org"}));
  auto found = search_assistant_recipients(store(), "anna", 50);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->at(1).name, std::optional<std::string>("Anna Berg"));
  EXPECT_FALSE(found->at(2).name.has_value());
  // The limit counts messages, newest first.
  EXPECT_EQ(emails("anna", 2), (std::vector<std::string>{"anna.jansen@work.example", "a.berg@example.org"}));
  EXPECT_EQ(emails("jansen"), (std::vector<std::string>{"anna.jansen@work.example"}));
  // A quotation mark stays inside the phrase.
  EXPECT_TRUE(emails("an\"na").empty());
  EXPECT_TRUE(emails("nobody").empty());
}

TEST_F(AssistantRecipientsTest, RefusesSearchesOutsideItsLimits) {
  struct Case {
    std::string name;
    std::string search;
    std::uint32_t limit;
  };
  const std::vector<Case> cases = {
      {"one byte after trimming", " a ", 10},
      {"empty", "", 10},
      {"129 bytes", std::string(129, 'a'), 10},
      {"a tab inside", "an\tna", 10},
      {"a C1 control", "an\xc2\x85na", 10},
      {"limit 0", "anna", 0},
      {"limit 51", "anna", 51},
  };
  for (const auto& c : cases) {
    auto found = search_assistant_recipients(store(), c.search, c.limit);
    ASSERT_FALSE(found.has_value()) << c.name;
    EXPECT_EQ(found.error().debug_string().find("Invalid assistant recipient search") == std::string::npos,
              false)
        << c.name << ": " << found.error().debug_string();
  }
  EXPECT_TRUE(search_assistant_recipients(store(), std::string(128, 'a'), 50).has_value());
  EXPECT_TRUE(search_assistant_recipients(store(), "\xc3\xa9", 1).has_value());
}

}  // namespace
}  // namespace quillpost_store::testing
