// Assistant action receipts (claimed once, resolved once, the daily send count) and the rules save.

#include <gtest/gtest.h>

#include "quillpost_store/parts/assistant.hpp"
#include "store_fixture.hpp"

namespace quillpost_store::testing {
namespace {

using quillpost_contracts::model::JsonValue;

class AssistantReceipts : public StoreFixture {};

TEST_F(AssistantReceipts, ClaimOnceResolveOnce) {
  // After the action kind come the flag that subjects the claim to the daily limit, the limit
  // itself and the rules generation the caller planned under.
  EXPECT_EQ(claim_assistant_action(store, "r:0", "p", 0, "draft_mail", false, 0, 0), true);
  // A repeated claim answers false without checking the rules or the limit again.
  write(R"(INSERT INTO settings VALUES('internal.ai.assistant.rules.v1','{"generation":3}'))");
  // The stored generation 3 differs from the 0 passed here, and a limit of 0 would refuse a
  // counted send. The answer is still false and not an error, because the known key decides first.
  EXPECT_EQ(claim_assistant_action(store, "r:0", "p", 0, "send_mail", true, 0, 0), false);
  auto loaded = load_assistant_receipt(store, "r:0");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->state, "claimed");
  EXPECT_FALSE((*loaded)->result_json.has_value());

  JsonValue first{JsonValue::Object{{"status", JsonValue{std::string("draft_created")}}}};
  ASSERT_TRUE(resolve_assistant_action(store, "r:0", "completed", first).has_value());
  // The second resolution brings another state and another result. Both must be dropped, as the
  // two reads below confirm.
  auto again = resolve_assistant_action(store, "r:0", "uncertain", JsonValue{});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Assistant action was already resolved");
  EXPECT_EQ(load_assistant_receipt(store, "r:0").value()->result_json, first);
  EXPECT_EQ(load_assistant_receipt(store, "r:0").value()->state, "completed");

  // A key that was never claimed gets the same answer as a resolved one, so the message alone does
  // not tell the two apart.
  EXPECT_EQ(resolve_assistant_action(store, "never", "completed", first).error().message(),
            "Assistant action was already resolved");
  // The receipt is already resolved, yet the error is about the state, so the state name is
  // checked before the receipt.
  EXPECT_EQ(resolve_assistant_action(store, "r:0", "claimed", first).error().message(),
            "Invalid assistant receipt state");
  EXPECT_EQ(load_assistant_receipt(store, "none").value(), std::nullopt);
}

TEST_F(AssistantReceipts, ClaimChecksKeysGenerationAndTheDailyLimit) {
  struct Case {
    std::string key;
    std::string plan;
    std::string kind;
    bool valid;
  };
  // A key needs 1 to 300 characters: 300 pass, 301 do not. Plan and kind may be empty, but 257
  // characters are too many for a plan and 41 for a kind.
  for (const auto& c : std::vector<Case>{{"", "p", "k", false},
                                         {std::string(300, 'k'), "", "", true},
                                         {std::string(301, 'k'), "p", "k", false},
                                         {"a", std::string(257, 'p'), "k", false},
                                         {"b", "p", std::string(41, 'k'), false}}) {
    auto claimed = claim_assistant_action(store, c.key, c.plan, 1, c.kind, false, 0, 0);
    EXPECT_EQ(claimed.has_value(), c.valid) << c.key.size();
    if (!c.valid) {
      EXPECT_EQ(claimed.error().message(), "Invalid assistant action key");
    }
  }
  // With no rules saved the generation counts as 0, so a claim planned under 1 is refused.
  EXPECT_EQ(claim_assistant_action(store, "g", "p", 0, "draft_mail", false, 0, 1).error().message(),
            "Assistant rules changed. Review the plan again");

  // Two sends today, one yesterday and a draft: a limit of 3 allows one more send.
  write(
      "INSERT INTO assistant_action_receipts(request_key,plan_id,action_index,action_kind,state,claimed_at,"
      "updated_at) VALUES('s1','p',0,'send_mail','completed',datetime('now'),datetime('now')),"
      "('s2','p',1,'send_mail','uncertain',datetime('now'),datetime('now')),"
      "('s0','p',2,'send_mail','completed',datetime('now','-1 day'),datetime('now')),"
      "('d1','p',3,'draft_mail','completed',datetime('now'),datetime('now'))");
  // Today's s1 and s2 count, the uncertain one included, which makes two of three. This claim is
  // the third and counts while still unresolved, so the next one is refused.
  EXPECT_EQ(claim_assistant_action(store, "s3", "p", 0, "send_mail", true, 3, 0), true);
  EXPECT_EQ(claim_assistant_action(store, "s4", "p", 0, "send_mail", true, 3, 0).error().message(),
            "Daily assistant send limit reached");
  // A send the user approved is not held to the limit, and a limit of 0 refuses every counted claim.
  EXPECT_EQ(claim_assistant_action(store, "s4", "p", 0, "send_mail", false, 3, 0), true);
  EXPECT_EQ(claim_assistant_action(store, "s5", "p", 0, "send_mail", true, 0, 0).error().message(),
            "Daily assistant send limit reached");
  // A refused claim leaves no receipt, so its key stays free. That is why s4 could be claimed
  // after its refusal above.
  EXPECT_EQ(load_assistant_receipt(store, "s5").value(), std::nullopt);
}

// The number passed is the generation the caller believes is stored, and the text carries the one
// that follows. Saving from 0 works once; the repeat fails because 1 is stored by then.
TEST_F(AssistantReceipts, RulesSaveComparesTheGeneration) {
  EXPECT_EQ(load_assistant_rules_text(store).value(), std::nullopt);
  EXPECT_EQ(save_assistant_rules(store, 1, R"({"generation":2})").error().message(),
            "Assistant rules changed. Reload them first");
  ASSERT_TRUE(save_assistant_rules(store, 0, R"({"generation":1})").has_value());
  EXPECT_EQ(load_assistant_rules_text(store).value(), R"({"generation":1})");
  EXPECT_FALSE(save_assistant_rules(store, 0, R"({"generation":1})").has_value());
  ASSERT_TRUE(save_assistant_rules(store, 1, R"({"generation":2})").has_value());
  EXPECT_EQ(load_assistant_rules_text(store).value(), R"({"generation":2})");

  // Text that is not JSON blocks every save and stays as it is.
  write("UPDATE settings SET value_json='rules' WHERE key='internal.ai.assistant.rules.v1'");
  // The unreadable text is reported as a JSON error and not as changed rules, so it is not
  // mistaken for generation 0 and overwritten.
  EXPECT_EQ(save_assistant_rules(store, 0, R"({"generation":1})").error().kind(), StoreErrorKind::Json);
  EXPECT_EQ(load_assistant_rules_text(store).value(), "rules");
}

}  // namespace
}  // namespace quillpost_store::testing
