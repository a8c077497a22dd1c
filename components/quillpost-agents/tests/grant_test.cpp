/*
 * Checks how an agent grant is written to and read from its journal text, how it looks as a JSON
 * value, and how a request for a grant is read and validated. A request takes two steps:
 * grant_input_from_value judges the shape of the JSON, then validate_grant_input judges the
 * content and normalises the input in place. The journal reader is separate and has its own rules,
 * for example on null. Most cases sit in tables whose label is printed on failure, and the tests
 * share helpers but no state.
 */
#include "quillpost_agents/grant.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillpost_agents {
namespace {

using nlohmann::json;

LocalId id(std::int64_t v) { return LocalId::from_row(v); }

// Sets permissions.drafts alone and leaves the other permissions at their defaults, so the
// expected texts below also show that reading is on by default.
Grant sample_grant() {
  Grant g;
  g.id = std::string(64, 'a');
  // A name that is hard to write as JSON: quotes, a tab, a backslash, a slash, a DEL byte and a
  // character of two UTF-8 bytes.
  g.name = "Editor \"helper\"\t\\/\x7f\xc3\xa9";
  g.account_scope = AccountScope::Selected;
  g.token_generation = 7;
  g.account_ids = {id(1), id(2)};
  g.folder_ids = {id(10)};
  g.profile_id = id(3);
  g.profile_uuid = "0c1d2e3f-0000-4000-8000-000000000001";
  g.permissions.drafts = true;
  g.send_policy.mode = "automatic";
  g.send_policy.allowed_recipients = {"a@example.org"};
  g.send_policy.daily_limit = 5;
  g.created_at = "2025-01-31T08:15:42.120+00:00";
  return g;
}

// Leaves out the optional members account_scope, token_generation, profile_id and profile_uuid,
// and keeps permissions and send_policy empty. It must end with its closing brace, because the
// refusal test cuts off that last character to append a member.
constexpr std::string_view kMinimalBody =
    R"({"id":"g","name":"n","account_ids":[],"folder_ids":[],"permissions":{},"send_policy":{},)"
    R"("revoked":false,"created_at":"2025-01-01T00:00:00+00:00"})";

TEST(GrantJournalText, WritesDeclarationOrderWithMinimalEscapes) {
  Grant g = sample_grant();
  g.name = "q\"b\\s/\x01\x7f\n";
  // The expected text is compared byte for byte, so a changed member order fails the test. Row ids
  // are written as strings, generation and daily limit as numbers. The DEL byte stands in an
  // ordinary literal between the raw ones, since a raw literal does not process escapes.
  EXPECT_EQ(
      write_grant_json(g),
      std::string(R"({"id":")") + std::string(64, 'a') +
          R"(","name":"q\"b\\s/\u0001)"
          "\x7f"
          R"(\n","account_scope":"selected","token_generation":7,)"
          R"("account_ids":["1","2"],"folder_ids":["10"],"profile_id":"3",)"
          R"("profile_uuid":"0c1d2e3f-0000-4000-8000-000000000001",)"
          R"("permissions":{"read":true,"drafts":true,"send":false,"organize":false,"attachments":false,)"
          R"("calendar":false,"contacts":false,"tasks":false},)"
          R"("send_policy":{"mode":"automatic","allowed_recipients":["a@example.org"],"daily_limit":5},)"
          R"("revoked":false,"created_at":"2025-01-31T08:15:42.120+00:00"})");
}

TEST(GrantJournalText, RoundTripsToTheSameBytes) {
  const Grant g = sample_grant();
  const std::string text = write_grant_json(g);
  auto back = read_grant_json(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, g);
  // Equal values could still be spelled differently, so the text is compared as well as the grant.
  EXPECT_EQ(write_grant_json(*back), text);
}

TEST(GrantJournalText, MissingOptionalMembersTakeDefaults) {
  // The omitted members take their defaults, and the empty permissions and send_policy objects are
  // filled in the same way.
  auto g = read_grant_json(kMinimalBody);
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ(g->account_scope, AccountScope::Selected);
  EXPECT_EQ(g->token_generation, 0u);
  EXPECT_FALSE(g->profile_id);
  EXPECT_FALSE(g->profile_uuid);
  EXPECT_EQ(g->permissions, Permissions{});
  EXPECT_EQ(g->send_policy, SendPolicy{});

  // Reading is on by default, so an explicit false has to survive and not be overwritten by the
  // default.
  auto none = read_grant_json(
      R"({"id":"g","name":"n","account_ids":[],"folder_ids":[],"permissions":{"read":false},"send_policy":{},)"
      R"("revoked":false,"created_at":"x"})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->permissions.read);
}

TEST(GrantJournalText, RefusesMalformedRecords) {
  const std::string base(kMinimalBody);
  // Replaces the closing brace with a comma, the extra member and a new brace: a body ending in
  // "created_at":"..."} then ends in "created_at":"...","colour":"red"}.
  const auto with = [&](std::string_view extra) {
    return base.substr(0, base.size() - 1) + "," + std::string(extra) + "}";
  };
  // The journal reader is strict: an unknown or repeated member refuses the whole record, also
  // inside send_policy, and nothing is rounded or converted. 4294967296 is 2^32, one more than an
  // unsigned 32-bit limit can hold. Ids must be strings, so [1] fails, and "0" fails because it is
  // no valid row. A null scope is refused here, although a request may carry one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"extra top-level member", with(R"("colour":"red")")},
      {"member given twice", with(R"("name":"again")")},
      {"scope in other case", with(R"("account_scope":"All")")},
      {"scope null", with(R"("account_scope":null)")},
      {"negative generation", with(R"("token_generation":-1)")},
      {"fractional generation", with(R"("token_generation":1.5)")},
      {"extra permission",
       R"({"id":"g","name":"n","account_ids":[],"folder_ids":[],"permissions":{"admin":true},"send_policy":{},"revoked":false,"created_at":"x"})"},
      {"permission not boolean",
       R"({"id":"g","name":"n","account_ids":[],"folder_ids":[],"permissions":{"read":1},"send_policy":{},"revoked":false,"created_at":"x"})"},
      {"negative daily limit",
       R"({"id":"g","name":"n","account_ids":[],"folder_ids":[],"permissions":{},"send_policy":{"daily_limit":-1},"revoked":false,"created_at":"x"})"},
      {"daily limit too large",
       R"({"id":"g","name":"n","account_ids":[],"folder_ids":[],"permissions":{},"send_policy":{"daily_limit":4294967296},"revoked":false,"created_at":"x"})"},
      {"repeated policy member",
       R"({"id":"g","name":"n","account_ids":[],"folder_ids":[],"permissions":{},"send_policy":{"mode":"approval","mode":"automatic"},"revoked":false,"created_at":"x"})"},
      {"account id zero",
       R"({"id":"g","name":"n","account_ids":["0"],"folder_ids":[],"permissions":{},"send_policy":{},"revoked":false,"created_at":"x"})"},
      {"account id a number",
       R"({"id":"g","name":"n","account_ids":[1],"folder_ids":[],"permissions":{},"send_policy":{},"revoked":false,"created_at":"x"})"},
      {"missing revoked",
       R"({"id":"g","name":"n","account_ids":[],"folder_ids":[],"permissions":{},"send_policy":{},"created_at":"x"})"},
      {"trailing text", base + " x"},
      {"array", "[1]"},
      {"empty", ""},
  };
  for (const auto& [label, text] : cases) {
    EXPECT_FALSE(read_grant_json(text).has_value()) << label;
  }
  // The same body with blanks and a newline around it is read, so the refusal of " x" above is due
  // to the text and not to the space.
  EXPECT_TRUE(read_grant_json("  " + base + "\n").has_value()) << "white space around the value";
}

// The value form sorts its members by name, unlike the journal text, and writes an absent profile
// as null.
TEST(GrantValueForm, MembersInByteOrderAndNullsForAbsentProfile) {
  Grant g = sample_grant();
  g.profile_id.reset();
  g.profile_uuid.reset();
  const std::string dumped = g.serialize().dump();
  // Position 1 is directly after the opening brace, so account_ids is the first member.
  EXPECT_EQ(dumped.find("\"account_ids\""), 1u);
  // The journal text has these two the other way round, with token_generation ahead of
  // send_policy.
  EXPECT_LT(dumped.find("\"send_policy\""), dumped.find("\"token_generation\""));
  const json value = g.serialize();
  EXPECT_TRUE(value.at("profile_id").is_null());
  EXPECT_TRUE(value.at("profile_uuid").is_null());
  EXPECT_EQ(value.at("account_ids"), json::array({"1", "2"}));
  // Permissions that are off are written too, so the number does not depend on what was granted.
  EXPECT_EQ(value.at("permissions").size(), 8u);
  EXPECT_EQ(value.at("send_policy").at("daily_limit"), 5);
  // Twelve counts the two null profile members, which are present and not dropped.
  EXPECT_EQ(value.size(), 12u);
}

TEST(GrantInputReader, RefusesEveryMalformedInputWithOneText) {
  // Shape errors from a wrong top-level type to a bad id share one message, so the label is what
  // tells the cases apart. A request may not choose its own id, and null is refused for
  // permissions, send_policy and account_ids.
  const std::vector<std::pair<std::string, json>> cases = {
      {"string", json("x")},
      {"number", json(1)},
      {"null", json(nullptr)},
      {"unknown member id", json{{"name", "a"}, {"id", "1"}}},
      {"name null", json{{"name", nullptr}}},
      {"name number", json{{"name", 5}}},
      {"no name", json::object()},
      {"permissions null", json{{"name", "a"}, {"permissions", nullptr}}},
      {"send policy null", json{{"name", "a"}, {"send_policy", nullptr}}},
      {"account ids null", json{{"name", "a"}, {"account_ids", nullptr}}},
      {"account id zero", json{{"name", "a"}, {"account_ids", {"0"}}}},
      {"scope unknown", json{{"name", "a"}, {"account_scope", "some"}}},
      {"profile id number", json{{"name", "a"}, {"profile_id", 3}}},
  };
  for (const auto& [label, value] : cases) {
    auto read = grant_input_from_value(value);
    // Stops on a wrong success, since error() may not be used on a result that holds a value.
    ASSERT_FALSE(read.has_value()) << label;
    EXPECT_EQ(read.error().message, "Invalid agent request fields") << label;
    EXPECT_EQ(read.error().code, quillpost_core::ErrorCode::Protocol) << label;
  }
  // For account_scope and profile_id a null means the same as leaving the member out.
  auto nulls =
      grant_input_from_value(json{{"name", "a"}, {"account_scope", nullptr}, {"profile_id", nullptr}});
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->account_scope);
  EXPECT_FALSE(nulls->profile_id);
}

// Besides the usual forms, the scope may be an object with one lower-case key and a null value,
// and permissions and policy may be arrays whose members go by position.
TEST(GrantInputReader, ReadsTheScopePermissionsAndPolicyInTheirOtherForms) {
  struct Case {
    const char* label;
    json member;  // a member beside "name"
    bool read;
  };
  // The arrays may be shorter than the full list but not longer: nine entries exceed the eight
  // permissions, and four exceed mode, recipients and daily limit. The types are still checked at
  // each position, so a null permission or a limit of 1.5 is refused.
  const std::vector<Case> cases = {
      {"scope object selected", json{{"account_scope", {{"selected", nullptr}}}}, true},
      {"scope object all", json{{"account_scope", {{"all", nullptr}}}}, true},
      {"scope object with a value", json{{"account_scope", {{"all", true}}}}, false},
      {"scope object of two members", json{{"account_scope", {{"all", nullptr}, {"selected", nullptr}}}},
       false},
      {"scope object empty", json{{"account_scope", json::object()}}, false},
      {"scope object in other case", json{{"account_scope", {{"Selected", nullptr}}}}, false},
      {"permissions as an array", json{{"permissions", {false, true}}}, true},
      {"permissions array of nine",
       json{{"permissions", json::array({true, true, true, true, true, true, true, true, true})}}, false},
      {"permissions array with a null", json{{"permissions", {true, nullptr}}}, false},
      {"policy as an array", json{{"send_policy", {"automatic", {"a@example.org"}}}}, true},
      {"policy array of four", json{{"send_policy", {"approval", json::array(), 5, 1}}}, false},
      {"policy array with a fraction", json{{"send_policy", {"approval", json::array(), 1.5}}}, false},
  };
  for (const Case& c : cases) {
    // Works on a copy because the table is const. The name is added since a request without one is
    // refused whatever else it holds.
    json value = c.member;
    value["name"] = "a";
    EXPECT_EQ(grant_input_from_value(value).has_value(), c.read) << c.label;
  }
  auto selected = grant_input_from_value(json{{"name", "a"}, {"account_scope", {{"selected", nullptr}}}});
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(selected->account_scope, AccountScope::Selected);
  // [false, true] sets read and drafts by position and leaves the rest off. ["automatic"] gives
  // just the mode, so the allowlist stays empty and the daily limit takes its default of 20.
  auto listed = grant_input_from_value(
      json{{"name", "a"}, {"permissions", {false, true}}, {"send_policy", {"automatic"}}});
  ASSERT_TRUE(listed.has_value());
  Permissions drafts_only;
  // Has to be switched off by hand because a fresh Permissions allows reading.
  drafts_only.read = false;
  drafts_only.drafts = true;
  EXPECT_EQ(listed->permissions, drafts_only);
  EXPECT_EQ(listed->send_policy.mode, "automatic");
  EXPECT_TRUE(listed->send_policy.allowed_recipients.empty());
  EXPECT_EQ(listed->send_policy.daily_limit, 20u);
}

TEST(GrantValidation, NameOnlyBecomesReadOnlyAllMailboxGrant) {
  auto input = grant_input_from_value(json{{"name", "  Editor  "}});
  ASSERT_TRUE(input.has_value());
  // Validation changes its argument, so the checks below look at the same object and find the name
  // trimmed.
  ASSERT_TRUE(validate_grant_input(*input).has_value());
  EXPECT_EQ(input->name, "Editor");
  // Neither a scope nor accounts were given, which means all mailboxes. With accounts listed, the
  // same omission means the selected ones.
  EXPECT_EQ(effective_scope(*input), AccountScope::All);
  EXPECT_EQ(input->permissions, Permissions{});
  EXPECT_EQ(input->send_policy, SendPolicy{});
}

// The input must have a shape the reader accepts, so that a refusal comes from the validation and
// not from the step before it.
struct ValidationCase {
  std::string label;
  json input;
  std::string message;  // empty: passes
};

// Makes count ids that repeat after distinct values: ids(5, 2) gives 1, 2, 1, 2, 1. distinct must
// not be zero, as it is the divisor.
std::vector<LocalId> ids(std::size_t count, std::size_t distinct) {
  std::vector<LocalId> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(id(static_cast<std::int64_t>(1 + i % distinct)));
  return out;
}

// The same ids as strings, because the request reader refuses numbers: id_json(3, 2) gives
// ["1","2","1"].
json id_json(std::size_t count, std::size_t distinct) {
  json out = json::array();
  for (const LocalId& v : ids(count, distinct)) out.push_back(v.to_string());
  return out;
}

TEST(GrantValidation, TableOfRefusalsAndPasses) {
  const std::string name_or_accounts = "Choose a name and between 1 and 100 accounts";
  const std::string all_with = "All-mailbox access cannot include selected accounts or a profile";
  const std::string policy = "Invalid send policy";
  const std::string exact = "Use exact email addresses in the recipient allowlist";
  const auto with_policy = [](json p) { return json{{"name", "a"}, {"send_policy", std::move(p)}}; };
  // A braced list with one string becomes a JSON array with one element, which is the form the
  // allowlist needs.
  const auto allow = [&](json list) { return with_policy(json{{"allowed_recipients", std::move(list)}}); };
  // 100 characters of two bytes each make 200 bytes. The refusal of this name shows that the limit
  // of 100 counts bytes and not characters.
  std::string two_byte_name;
  for (int i = 0; i < 100; ++i) two_byte_name += "\xc3\xa9";
  // 101 copies of one address would shrink to a single entry, yet they are refused, so the list is
  // counted before repeats are dropped.
  json many_recipients = json::array();
  for (int i = 0; i < 101; ++i) many_recipients.push_back("a@b.c");

  // Limits are tested on both sides: 100 and 101 bytes of name, and addresses of 250 + 4 = 254 and
  // 251 + 4 = 255 bytes. Ids are counted with their repeats, so 101 ids with 50 distinct fail. A
  // profile without accounts or scope is taken as all mailboxes and so clashes with the profile.
  // The address check is about form alone, which is why "@" passes. An empty allowlist matters
  // only when automatic mode and the send permission come together.
  const std::vector<ValidationCase> cases = {
      {"spaces only", json{{"name", "   "}}, name_or_accounts},
      {"101 bytes", json{{"name", std::string(101, 'x')}}, name_or_accounts},
      {"100 bytes", json{{"name", std::string(100, 'x')}}, ""},
      {"tab inside", json{{"name", "a\tb"}}, name_or_accounts},
      {"C1 control", json{{"name", "a\xc2\x85z"}}, name_or_accounts},
      {"200 bytes of 100 characters", json{{"name", two_byte_name}}, name_or_accounts},
      {"101 ids, 50 distinct", json{{"name", "a"}, {"account_ids", id_json(101, 50)}}, name_or_accounts},
      {"100 ids with repeats", json{{"name", "a"}, {"account_ids", id_json(100, 7)}}, ""},
      {"all with account", json{{"name", "a"}, {"account_scope", "all"}, {"account_ids", {"1"}}}, all_with},
      {"all with profile", json{{"name", "a"}, {"account_scope", "all"}, {"profile_id", "4"}}, all_with},
      {"no scope, profile only", json{{"name", "a"}, {"profile_id", "4"}}, all_with},
      {"selected without accounts", json{{"name", "a"}, {"account_scope", "selected"}}, name_or_accounts},
      {"501 folders", json{{"name", "a"}, {"folder_ids", id_json(501, 501)}}, name_or_accounts},
      {"501 folders with accounts",
       json{{"name", "a"}, {"account_ids", {"1"}}, {"folder_ids", id_json(501, 501)}}, name_or_accounts},
      {"mode in capitals", with_policy(json{{"mode", "Approval"}}), policy},
      {"mode with trailing space", with_policy(json{{"mode", "automatic "}}), policy},
      {"daily limit 0", with_policy(json{{"daily_limit", 0}}), policy},
      {"daily limit 1001", with_policy(json{{"daily_limit", 1001}}), policy},
      {"daily limit 1", with_policy(json{{"daily_limit", 1}}), ""},
      {"daily limit 1000", with_policy(json{{"daily_limit", 1000}}), ""},
      {"101 identical recipients", allow(many_recipients), policy},
      {"no at sign", allow({"someone"}), exact},
      {"space inside", allow({"a b@c.d"}), exact},
      {"two addresses with ;", allow({"a@b.c;d@e.f"}), exact},
      {"two addresses with ,", allow({"a@b.c,d@e.f"}), exact},
      {"angle brackets", allow({"<a@b.c>"}), exact},
      {"255 bytes", allow({std::string(251, 'x') + "@b.c"}), exact},
      {"254 bytes", allow({std::string(250, 'x') + "@b.c"}), ""},
      {"empty parts pass", allow({"@"}), ""},
      {"automatic send, empty allowlist",
       json{{"name", "a"}, {"permissions", {{"send", true}}}, {"send_policy", {{"mode", "automatic"}}}},
       "Automatic sending requires an explicit recipient allowlist"},
      {"automatic send, one entry",
       json{{"name", "a"},
            {"permissions", {{"send", true}}},
            {"send_policy", {{"mode", "automatic"}, {"allowed_recipients", {"a@b.c"}}}}},
       ""},
      {"automatic without send", json{{"name", "a"}, {"send_policy", {{"mode", "automatic"}}}}, ""},
      {"no read but calendar, contacts, tasks",
       json{{"name", "a"},
            {"permissions", {{"read", false}, {"calendar", true}, {"contacts", true}, {"tasks", true}}}},
       ""},
      {"no read but organize", json{{"name", "a"}, {"permissions", {{"read", false}, {"organize", true}}}},
       "Mail actions require read permission"},
  };
  for (const ValidationCase& c : cases) {
    auto input = grant_input_from_value(c.input);
    // A case refused by the reader would prove nothing about the validation, so the test stops
    // here.
    ASSERT_TRUE(input.has_value()) << c.label;
    auto checked = validate_grant_input(*input);
    if (c.message.empty()) {
      // The message after << is evaluated only on failure, so error() is not called on a
      // successful result.
      EXPECT_TRUE(checked.has_value()) << c.label << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.label;
      EXPECT_EQ(checked.error().message, c.message) << c.label;
      EXPECT_EQ(checked.error().code, quillpost_core::ErrorCode::Protocol) << c.label;
    }
  }
}

TEST(GrantValidation, NormalisesIdsAndAllowlist) {
  // The name is wrapped in an ideographic space and a no-break space, so trimming has to know more
  // than ASCII blanks. Repeated ids are given out of order.
  auto input = grant_input_from_value(json{
      {"name", "\u3000Agent\u00a0"},
      {"account_ids", {"3", "1", "3"}},
      {"folder_ids", {"9", "9", "2"}},
      {"send_policy",
       {{"allowed_recipients", {" Ann@Example.ORG ", "Ann@example.org", "ann@example.org", "x@y@Z.COM"}}}}});
  ASSERT_TRUE(input.has_value());
  ASSERT_TRUE(validate_grant_input(*input).has_value());
  EXPECT_EQ(input->name, "Agent");
  // 3, 1, 3 becomes 1, 3: sorted, with the repeat removed.
  EXPECT_EQ(input->account_ids, (std::vector<LocalId>{id(1), id(3)}));
  EXPECT_EQ(input->folder_ids, (std::vector<LocalId>{id(2), id(9)}));
  // No scope was sent, so the listed accounts decide it.
  EXPECT_EQ(effective_scope(*input), AccountScope::Selected);
  EXPECT_EQ(input->send_policy.allowed_recipients,
            (std::vector<std::string>{"Ann@example.org", "ann@example.org", "x@y@z.com"}));
}

// A row id in a request is a string of digits from 1 up to 9223372036854775807. One more than that
// is refused and does not wrap round to a negative row, and the plain number 42 fails where the
// string "42" passes.
TEST(RequestLocalId, ReadsDigitStringsOnly) {
  EXPECT_EQ(request_local_id_from_value(json("42")).value(), id(42));
  for (const json& bad :
       {json(nullptr), json(42), json("0"), json("-1"), json("9223372036854775808"), json("")}) {
    auto read = request_local_id_from_value(bad);
    ASSERT_FALSE(read.has_value()) << bad.dump();
    // The text is the same one the grant reader gives for a malformed request.
    EXPECT_EQ(read.error().message, "Invalid agent request fields");
  }
}

}  // namespace
}  // namespace quillpost_agents
