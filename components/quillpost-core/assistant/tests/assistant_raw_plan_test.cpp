// Reading the model's plan, its schema and limits, plan identifiers and preview cuts.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quillpost_core/assistant/ai_assistant/raw_plan.hpp"

namespace quillpost_core::ai_runtime::assistant {
namespace {

using ai_assistant::AssistantActionKind;
using ai_assistant::RawAction;
using ai_assistant::RawPlan;

// Follows a plan from the model's text to its preview. read_raw_plan_json judges the shape of the
// text, while raw_action_within_limits and check_plan_limits judge values and counts afterwards,
// so an empty actions list reads but then fails the plan check. The schema test pins the same
// maxima of three actions and twenty attendees in the exact dumped text. action_json supplies a
// valid object of fifteen keys: its first argument is raw JSON, quotes included, and its second
// lands behind the last member, so it has to begin with a comma.
std::string action_json(const std::string& kind = R"("compose_mail")", const std::string& extra = "") {
  return R"({"kind":)" + kind +
         R"(,"delivery":"draft","recipient":"Anna","account":"","subject":"Hi","body":"Thursday works",)"
         R"("title":"","start":"","end":"","calendar":"","attendees":[],"location":"","meeting_url":"",)"
         R"("question":"","search_query":"")" +
         extra + "}";
}

TEST(AssistantRawPlan, ReadsOnlyTheStrictForm) {
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  // Fourteen is the byte length of the removed member with its leading comma. The rest stays valid
  // JSON, so the refusal comes from the absent field and not from broken syntax.
  std::string missing = action_json();
  missing.replace(missing.find(R"(,"question":"")"), 14, "");
  // The values follow the key order of action_json, with the attendees list in eleventh place.
  // Position alone gives them their meaning, so this text depends on the order of the fields.
  const std::string fifteen = R"(["reply_mail","send","Piet","","Re","ok","","","","",["x"],"","","",""])";
  // Some forms besides plain objects read: an escaped key counts as the key it spells, a kind may
  // be an object whose single key maps to null, and arrays work with exactly one value for a plan
  // and fifteen for an action. A form feed is not JSON white space, so it is refused where a tab
  // or line break passes.
  const std::vector<Case> cases = {
      {"plain", R"({"actions":[)" + action_json() + "]}", true},
      {"white space around", " \n\t{\"actions\":[" + action_json() + "]}\r\n", true},
      {"empty actions", R"({"actions":[]})", true},
      {"code fence", "```json\n{\"actions\":[]}\n```", false},
      {"text after", R"({"actions":[]} ok)", false},
      {"other plan key", R"({"actions":[],"note":"x"})", false},
      {"actions twice", R"({"actions":[],"actions":[]})", false},
      {"actions missing", R"({})", false},
      {"actions null", R"({"actions":null})", false},
      {"field missing", R"({"actions":[)" + missing + "]}", false},
      {"sixteenth key", R"({"actions":[)" + action_json(R"("compose_mail")", R"(,"extra":"")") + "]}", false},
      {"key twice", R"({"actions":[)" + action_json(R"("compose_mail")", R"(,"body":"")") + "]}", false},
      {"kind capital", R"({"actions":[)" + action_json(R"("Compose_mail")") + "]}", false},
      {"kind variant name", R"({"actions":[)" + action_json(R"("ComposeMail")") + "]}", false},
      {"kind as object", R"({"actions":[)" + action_json(R"({"find_mail":null})") + "]}", true},
      {"escaped key", R"({"act\u0069ons":[]})", true},
      {"plan as one-element array", "[[" + action_json() + "]]", true},
      {"action as fifteen values", R"({"actions":[)" + fifteen + "]}", true},
      {"plan as two-element array", "[[" + action_json() + "],[]]", false},
      {"plan as empty array", "[]", false},
      {"kind as object holding a value", R"({"actions":[)" + action_json(R"({"find_mail":1})") + "]}", false},
      {"kind as object of two keys", R"({"actions":[)" + action_json(R"({"find_mail":null,"x":null})") + "]}",
       false},
      {"form feed before the plan", "\f{\"actions\":[]}", false},
      {"action as sixteen values",
       R"({"actions":[["reply_mail","send","Piet","","Re","ok","","","","",["x"],"","","","",""]]})", false},
      {"action as fourteen values",
       R"({"actions":[["reply_mail","send","","","","","","","","",[],"","",""]]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_raw_plan_json(c.text).has_value(), c.reads) << c.name;

  // All fifteen keys stay present here and one value is wrong. The null takes the place of the
  // attendees list, which shows that an empty list has to be written as [] and not as null.
  std::string body_null = action_json();
  body_null.replace(body_null.find(R"("attendees":[])"), 14, R"("attendees":null)");
  EXPECT_FALSE(read_raw_plan_json(R"({"actions":[)" + body_null + "]}").has_value());
  std::string number = action_json();
  number.replace(number.find(R"("recipient":"Anna")"), 18, R"("recipient":7)");
  EXPECT_FALSE(read_raw_plan_json(R"({"actions":[)" + number + "]}").has_value());
  // The ordinary literal puts a real line feed byte into the JSON string, where JSON allows only
  // the escaped form. The limit check does accept a line break in a body once it has been read.
  std::string raw_break = action_json();
  raw_break.replace(raw_break.find("Thursday works"), 14, "Thursday\nworks");
  EXPECT_FALSE(read_raw_plan_json(R"({"actions":[)" + raw_break + "]}").has_value());

  // One plan may mix both action forms. The values are checked too, since a reader that accepted
  // the array but shifted its positions would still pass the table above.
  auto read =
      read_raw_plan_json(R"({"actions":[)" + fifteen + "," + action_json(R"({"find_mail":null})") + "]}");
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->actions.size(), 2u);
  EXPECT_EQ(read->actions[0].kind, AssistantActionKind::ReplyMail);
  EXPECT_EQ(read->actions[0].attendees, std::vector<std::string>{"x"});
  EXPECT_EQ(read->actions[1].kind, AssistantActionKind::FindMail);
}

TEST(AssistantRawPlan, LimitsOfOneActionAndOfThePlan) {
  // Sets just enough to pass the limits, so a refusal in the table stems from the case's own
  // change.
  const auto base = [] {
    RawAction a;
    a.kind = AssistantActionKind::ComposeMail;
    a.delivery = "draft";
    return a;
  };
  const auto with = [&](auto change) {
    RawAction a = base();
    change(a);
    return a;
  };
  struct Case {
    std::string name;
    RawAction action;
    bool within;
  };
  // Sending is within limits for a composed mail but not for a created event, and the delivery
  // word is case-sensitive. The NUL case gives the length 3 explicitly, because a string built
  // from the bare literal would stop at the NUL and hold just "a".
  const std::vector<Case> cases = {
      {"draft", base(), true},
      {"send mail", with([](auto& a) { a.delivery = "send"; }), true},
      {"send event", with([](auto& a) { a.kind = AssistantActionKind::CreateEvent, a.delivery = "send"; }),
       false},
      {"Draft", with([](auto& a) { a.delivery = "Draft"; }), false},
      {"body 8000", with([](auto& a) { a.body.assign(8000, 'x'); }), true},
      {"body 8001", with([](auto& a) { a.body.assign(8001, 'x'); }), false},
      {"NUL", with([](auto& a) { a.title = std::string("a\0b", 3); }), false},
      {"20 attendees", with([](auto& a) { a.attendees.assign(20, "Anna"); }), true},
      {"21 attendees", with([](auto& a) { a.attendees.assign(21, "Anna"); }), false},
      {"attendee 129 bytes", with([](auto& a) { a.attendees = {std::string(129, 'a')}; }), false},
      {"line break in the body", with([](auto& a) { a.body = "Hi\nAnna"; }), true},
      // Only NUL is refused in a text: the message writer encodes a subject's other control characters.
      {"line break in the subject", with([](auto& a) { a.subject = "Hi\r\nBcc: x@example.org"; }), true},
      {"tab in the subject", with([](auto& a) { a.subject = "Hi\tthere"; }), true},
      {"C1 control in the subject", with([](auto& a) { a.subject = "Hi\u0085"; }), true},
      {"invalid UTF-8 in the subject", with([](auto& a) { a.subject = "Hi\xff"; }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_action_within_limits(c.action), c.within) << c.name;

  // One to three actions are accepted, matching minItems and maxItems in the schema.
  EXPECT_FALSE(check_plan_limits(RawPlan{}).has_value());
  EXPECT_TRUE(check_plan_limits(RawPlan{{base(), base(), base()}}).has_value());
  auto four = check_plan_limits(RawPlan{{base(), base(), base(), base()}});
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(four.error().message, "The local AI plan exceeds its limits");
  // A single action outside its limits fails the whole plan, even beside a valid one.
  EXPECT_FALSE(check_plan_limits(RawPlan{{base(), with([](auto& a) { a.delivery = "later"; })}}).has_value());
}

TEST(AssistantRawPlan, SchemaListsItsMembersInByteOrder) {
  // The comparison is on dumped text, so member order matters: additionalProperties, properties,
  // required, type.
  const std::string schema = plan_response_schema().dump();
  EXPECT_TRUE(schema.starts_with(R"({"additionalProperties":false,"properties":{"actions":{"items":)"))
      << schema;
  EXPECT_NE(schema.find(R"("maxItems":3,"minItems":1,"type":"array"})"), std::string::npos);
  EXPECT_NE(schema.find(R"("properties":{"account":{"type":"string"},"attendees":{"items":{"type":"string"},)"
                        R"("maxItems":20,"type":"array"},"body")"),
            std::string::npos);
  // Arrays are not sorted: the required list keeps its own order and starts with kind, although
  // account comes first among the properties.
  EXPECT_NE(
      schema.find(R"("required":["kind","delivery","attendees","recipient","account","subject","body",)"),
      std::string::npos);
  EXPECT_TRUE(schema.ends_with(R"("required":["actions"],"type":"object"})"));
}

TEST(AssistantRawPlan, IdentifiersAndPreviewCuts) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto id = new_plan_id();
    ASSERT_TRUE(id.has_value());
    // The size and the character set together pin the form: 48 lowercase hexadecimal digits, which
    // is 24 bytes written out.
    ASSERT_EQ(id->size(), 48u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 20u);

  // A preview of exactly kPreviewLimit bytes counts as complete, so the call must leave every
  // compared field alone, including the request to send.
  ai_assistant::AssistantAction whole;
  whole.preview_body.assign(kPreviewLimit, 'x');
  whole.send_requested = true;
  whole.preview_complete = true;
  whole.status = ai_assistant::AssistantActionStatus::Ready;
  auto kept = whole;
  truncate_preview_body(kept);
  EXPECT_EQ(kept, whole);

  // The preview is 31999 + 3 + 4 = 32006 bytes long. Cutting inside the three-byte character would
  // leave invalid UTF-8, so the cut moves back to its start and 31999 bytes remain.
  auto cut = whole;
  cut.body = "the full text";
  // A three-byte character on bytes 31999 to 32001 is not split.
  cut.preview_body = std::string(31999, 'x') + "\u20AC" + "tail";
  truncate_preview_body(cut);
  EXPECT_EQ(cut.preview_body.size(), 31999u);
  // A cut preview no longer shows the whole message, so the request to send is withdrawn and the
  // action goes to review with a question. The body keeps the full text.
  EXPECT_FALSE(cut.send_requested);
  EXPECT_FALSE(cut.preview_complete);
  EXPECT_EQ(cut.status, ai_assistant::AssistantActionStatus::NeedsReview);
  EXPECT_EQ(cut.question, "The full message is long. Open the saved draft in the composer before sending");
  EXPECT_EQ(cut.body, "the full text");
  // A second call finds a preview already under the limit and changes nothing, so repeating the
  // cut is harmless.
  auto twice = cut;
  truncate_preview_body(twice);
  EXPECT_EQ(twice, cut);
}

}  // namespace
}  // namespace quillpost_core::ai_runtime::assistant
