// The organising tools over a real core: each refusal leaves the message where and as it was, and each
// accepted change reaches the store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/mail_organising.hpp"
#include "tool_fixture.hpp"

namespace {

using nlohmann::json;
using quillpost_agents::AccountScope;
using quillpost_agents::Grant;
using quillpost_agents::ToolContext;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::FolderRole;
using quillpost_core::testing::build_mail;

class MailOrganisingTools : public quillpost_agents::testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    a = add_account("a@example.org");
    b = add_account("b@example.org");
    auto folders = add_folders(a, {{"INBOX", FolderRole::Inbox},
                                   {"Work"},
                                   {"Archive", FolderRole::Archive},
                                   {"Trash", FolderRole::Trash}});
    a_inbox = folders["INBOX"];
    a_work = folders["Work"];
    a_trash = folders["Trash"];
    // An Outbox, which the store keeps as a virtual folder.
    exec_sql("INSERT INTO folders(account_id,name,full_path,role,is_virtual) VALUES(" + std::to_string(a) +
             ",'Outbox','Outbox','outbox',1)");
    a_virtual = query_int("SELECT id FROM folders WHERE is_virtual=1 AND account_id=" + std::to_string(a));
    b_inbox = add_folders(b, {{"INBOX", FolderRole::Inbox}})["INBOX"];
    message = add_message(a, a_inbox, "1", build_mail({}));
    in_b = add_message(b, b_inbox, "2", build_mail({}));
    quillpost_agents::tools::add_mail_organising_tools(tools);
  }

  Grant grant(AccountScope scope, const std::vector<std::int64_t>& folders = {}) const {
    Grant g = grant_of({a}, folders);
    if (scope == AccountScope::All) g.account_ids.clear();
    g.account_scope = scope;
    return g;
  }

  std::string state_of(std::int64_t id) {
    return std::to_string(query_int("SELECT folder_id FROM messages WHERE id=" + std::to_string(id))) + "/" +
           std::to_string(query_int("SELECT seen FROM messages WHERE id=" + std::to_string(id))) + "/" +
           std::to_string(query_int("SELECT flagged FROM messages WHERE id=" + std::to_string(id)));
  }

  std::int64_t a = 0, b = 0, a_inbox = 0, a_work = 0, a_trash = 0, a_virtual = 0, b_inbox = 0;
  std::int64_t message = 0, in_b = 0;
};

TEST_F(MailOrganisingTools, RefusalsChangeNothing) {
  const std::string forbidden(quillpost_agents::texts::kForbidden);
  const std::string move_rule(quillpost_agents::tools::texts::kMoveRule);
  struct Case {
    std::string name;
    std::string tool;
    json arguments;
    Grant grant;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown argument",
       "mail_set_flags",
       {{"id", id(message)}, {"junk", true}},
       grant(AccountScope::Selected),
       "Protocol",
       "Unknown tool argument"},
      {"mark of the wrong type",
       "mail_set_flags",
       {{"id", id(message)}, {"seen", "yes"}},
       grant(AccountScope::Selected),
       "Protocol",
       "Invalid agent request fields"},
      {"flags of another account's message",
       "mail_set_flags",
       {{"id", id(in_b)}, {"flagged", true}},
       grant(AccountScope::Selected),
       "Forbidden",
       forbidden},
      {"flags of an unknown message",
       "mail_set_flags",
       {{"id", "424242"}, {"flagged", true}},
       grant(AccountScope::Selected),
       "NotFound",
       "Item not found"},
      {"flags outside the folder limit",
       "mail_set_flags",
       {{"id", id(message)}, {"flagged", true}},
       grant(AccountScope::Selected, {a_work}),
       "Forbidden",
       forbidden},
      {"move without a target",
       "mail_move",
       {{"id", id(message)}},
       grant(AccountScope::Selected),
       "Protocol",
       "Required ID is missing"},
      {"move to an unknown folder",
       "mail_move",
       {{"id", id(message)}, {"folder_id", "424242"}},
       grant(AccountScope::Selected),
       "NotFound",
       "Item not found"},
      {"move to a folder outside the grant",
       "mail_move",
       {{"id", id(message)}, {"folder_id", id(b_inbox)}},
       grant(AccountScope::Selected),
       "Forbidden",
       forbidden},
      {"move to a folder outside the folder limit",
       "mail_move",
       {{"id", id(message)}, {"folder_id", id(a_work)}},
       grant(AccountScope::Selected, {a_inbox}),
       "Forbidden",
       forbidden},
      {"move to another account",
       "mail_move",
       {{"id", id(message)}, {"folder_id", id(b_inbox)}},
       grant(AccountScope::All),
       "Protocol",
       move_rule},
      {"move to a virtual folder",
       "mail_move",
       {{"id", id(message)}, {"folder_id", id(a_virtual)}},
       grant(AccountScope::All),
       "Protocol",
       move_rule},
      {"archive without an Archive folder",
       "mail_archive",
       {{"id", id(in_b)}},
       grant(AccountScope::All),
       "Protocol",
       "Synchronize the target folder first"},
      {"trash outside the folder limit",
       "mail_trash",
       {{"id", id(message)}},
       grant(AccountScope::Selected, {a_inbox}),
       "Forbidden",
       forbidden},
  };
  const std::string before = state_of(message);
  const std::string before_b = state_of(in_b);
  for (const Case& c : cases) {
    auto outcome = call(c.tool, c.arguments, c.grant);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().code.name(), c.code) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
    EXPECT_EQ(state_of(message), before) << c.name;
    EXPECT_EQ(state_of(in_b), before_b) << c.name;
  }
}

TEST_F(MailOrganisingTools, FlagsSetOnlyWhatIsNamed) {
  exec_sql("UPDATE messages SET seen=1 WHERE id=" + id(message));
  auto flagged = call("mail_set_flags", {{"id", id(message)}, {"flagged", true}, {"seen", nullptr}},
                      grant(AccountScope::Selected));
  ASSERT_TRUE(flagged) << flagged.error().message;
  EXPECT_EQ(*flagged, (json{{"id", id(message)}, {"status", "saved"}}));
  EXPECT_EQ(query_int("SELECT flagged FROM messages WHERE id=" + id(message)), 1);
  EXPECT_EQ(query_int("SELECT seen FROM messages WHERE id=" + id(message)), 1);

  auto unread = call("mail_set_flags", {{"id", id(message)}, {"seen", false}}, grant(AccountScope::Selected));
  ASSERT_TRUE(unread) << unread.error().message;
  EXPECT_EQ(query_int("SELECT seen FROM messages WHERE id=" + id(message)), 0);
  EXPECT_EQ(query_int("SELECT flagged FROM messages WHERE id=" + id(message)), 1);
}

TEST_F(MailOrganisingTools, MovesAreRecordedForTheirTargets) {
  struct Case {
    std::string tool;
    std::int64_t message;
    json arguments;
    std::int64_t target;
  };
  const auto second = add_message(a, a_inbox, "3", build_mail({}));
  const std::vector<Case> cases = {
      {"mail_move", message, {{"id", id(message)}, {"folder_id", id(a_work)}}, a_work},
      {"mail_trash", second, {{"id", id(second)}}, a_trash},
  };
  for (const Case& c : cases) {
    auto moved = call(c.tool, c.arguments, grant(AccountScope::Selected));
    ASSERT_TRUE(moved) << c.tool << ": " << moved.error().message;
    EXPECT_EQ((*moved)["id"], id(c.message)) << c.tool;
    EXPECT_EQ((*moved)["status"], "queued") << c.tool;
    if ((*moved)["job_id"].is_null()) {
      EXPECT_EQ(query_int("SELECT folder_id FROM messages WHERE id=" + id(c.message)), c.target) << c.tool;
    } else {
      EXPECT_GT(query_int("SELECT count(*) FROM jobs WHERE id=" + (*moved)["job_id"].get<std::string>()), 0)
          << c.tool;
    }
  }
}

}  // namespace
