// The JSON forms of the assistant's plan, confirmation and receipt records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/ai/ai_assistant/records.hpp"
#include "quillpost_core/ai/writing_help.hpp"

namespace quillpost_core::ai_assistant {
namespace {

namespace json = quillpost_contracts::json;
using quillpost_contracts::identity::LocalId;

// Compares the complete text, so a renamed, moved or left-out member fails here. The two times are
// not set and come out as the epoch, 1970-01-01T00:00:00Z.
TEST(AssistantRecords, PlanAndReceiptWriteEveryMemberInOrder) {
  AssistantPlan plan;
  plan.id = "p";
  plan.request_id = "r";
  plan.instruction = "i";
  plan.rule_generation = 7;
  EXPECT_EQ(json::to_json_text(plan),
            R"({"id":"p","request_id":"r","instruction":"i","created_at":"1970-01-01T00:00:00Z",)"
            R"("expires_at":"1970-01-01T00:00:00Z","rule_generation":7,"actions":[]})");
  // The outcome sets index, status, message and a draft id of row 4; the last two members are left
  // empty. The row id is written as the string "4", the empty event id as null rather than left
  // out, and the empty search ids as [].
  AssistantReceipt receipt{
      "p", "r", {AssistantActionOutcome{1, "queued", "Sent", LocalId::from_row(4), {}, {}}}};
  EXPECT_EQ(json::to_json_text(receipt),
            R"({"plan_id":"p","request_id":"r","outcomes":[{"index":1,"status":"queued","message":"Sent",)"
            R"("draft_id":"4","event_id":null,"search_ids":[]}]})");
}

TEST(AssistantRecords, ReadingFollowsEachRecordsRules) {
  struct Case {
    std::string name;
    // A plain function pointer, so the readers below must be lambdas without captures.
    bool (*reads)(const std::string&);
    std::string text;
    bool ok;
  };
  const auto execute = [](const std::string& t) {
    return json::read_json<AssistantExecuteInput>(t).has_value();
  };
  const auto outcome = [](const std::string& t) {
    return json::read_json<AssistantActionOutcome>(t).has_value();
  };
  const auto plan_input = [](const std::string& t) {
    return json::read_json<AssistantPlanInput>(t).has_value();
  };
  // 255 is still accepted as a choice index, while the table refuses 256, and -1 for an outcome.
  const std::string choice = R"({"index":255,"attendee_emails":[]})";
  // The records differ in strictness. The execute input, its choices and the plan input refuse an
  // unknown member, while an outcome reads past one. action_indices may be missing or null, but an
  // outcome's search_ids, a choice's attendee_emails and the plan's timezone must be there. A plan
  // input also reads as an array by position: six values with the time zone last are accepted, and
  // five without it are refused.
  const std::vector<Case> cases = {
      {"indices missing", execute, R"({"plan_id":"p","request_id":"r","choices":[],"approve_once":false})",
       true},
      {"indices null", execute,
       R"({"plan_id":"p","request_id":"r","choices":[],"approve_once":false,"action_indices":null})", true},
      {"unknown member", execute,
       R"({"plan_id":"p","request_id":"r","choices":[],"approve_once":false,"extra":1})", false},
      {"choice", execute,
       R"({"plan_id":"p","request_id":"r","approve_once":true,"choices":[)" + choice + "]}", true},
      {"choice without attendees", execute,
       R"({"plan_id":"p","request_id":"r","approve_once":true,"choices":[{"index":0}]})", false},
      {"choice index 256", execute,
       R"({"plan_id":"p","request_id":"r","approve_once":true,"choices":[{"index":256,"attendee_emails":[]}]})",
       false},
      {"choice unknown member", execute,
       R"({"plan_id":"p","request_id":"r","approve_once":true,"choices":[{"index":0,"attendee_emails":[],"x":1}]})",
       false},
      {"outcome extra member", outcome,
       R"({"index":0,"status":"summary","message":"m","search_ids":["3"],"later":true})", true},
      {"outcome without search ids", outcome, R"({"index":0,"status":"summary","message":"m"})", false},
      {"outcome index -1", outcome, R"({"index":-1,"status":"s","message":"m","search_ids":[]})", false},
      {"plan input seventh member", plan_input,
       R"({"instruction":"i","request_id":"r","timezone":"UTC","hint":1})", false},
      {"plan input with the time zone only", plan_input,
       R"({"instruction":"i","request_id":"r","timezone":"UTC"})", true},
      {"plan input without a time zone", plan_input, R"({"instruction":"i","request_id":"r"})", false},
      {"plan input time zone null", plan_input, R"({"instruction":"i","request_id":"r","timezone":null})",
       false},
      {"plan input as six values", plan_input, R"(["i","r",null,null,null,"UTC"])", true},
      {"plan input as five values", plan_input, R"(["i","r",null,null,null])", false},
  };
  // EXPECT keeps the loop going, so one run names every case that fails.
  for (const auto& c : cases) EXPECT_EQ(c.reads(c.text), c.ok) << c.name;

  // An empty action_indices list stays distinct from a missing one: the optional has a value and
  // that value is empty. A null send_now reads as no value, and the string "5" becomes the id of
  // row 5.
  auto read = json::read_json<AssistantExecuteInput>(
      R"({"plan_id":"p","request_id":"r","approve_once":false,"action_indices":[],"choices":[{"index":0,)"
      R"("attendee_emails":["a@b.example"],"send_now":null,"calendar_id":"5"}]})");
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->action_indices.has_value());
  EXPECT_TRUE(read->action_indices->empty());
  ASSERT_EQ(read->choices.size(), 1u);
  EXPECT_FALSE(read->choices[0].send_now.has_value());
  EXPECT_EQ(read->choices[0].calendar_id, LocalId::from_row(5));
}

}  // namespace
}  // namespace quillpost_core::ai_assistant
