// JSON forms of assistant actions, invitation conflicts, agent grants and assistant rules.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_contracts/model/agent_access.hpp"
#include "quillpost_contracts/model/assistant.hpp"
#include "quillpost_contracts/model/views.hpp"

namespace quillpost_contracts::json {
namespace {

using identity::LocalId;
using namespace model;  // NOLINT(google-build-using-namespace): test brevity

// The expected text is complete, so a member that is renamed, reordered or dropped breaks the
// comparison. Unset optionals must appear as null and empty lists as [], not be left out.
TEST(JsonAssistantAction, QuestionActionWritesEveryMember) {
  AssistantAction a;
  a.kind = AssistantActionKind::NeedsClarification;
  a.status = AssistantActionStatus::NeedsReview;
  a.question = "Which Ann?";
  // The braces fill the resolution in field order: term, candidates, automatic choice, directory
  // flag. The ID built from row 1 is written as the string "1", while the score 90 stays a number.
  a.recipient = AssistantRecipientResolution{
      "Ann",
      {AssistantRecipientCandidate{"Ann Lee", "ann@example.org", AssistantRecipientSource::RecentMail,
                                   LocalId::from_row(1), std::nullopt, 90}},
      std::nullopt,
      false};
  EXPECT_EQ(
      to_json_text(a),
      R"({"kind":"needs_clarification","send_requested":false,"status":"needs_review","account_id":null,)"
      R"("account_choices":[],"calendar_id":null,"calendar_choices":[],)"
      R"("recipient":{"term":"Ann","candidates":[{"name":"Ann Lee","email":"ann@example.org","source":"recent_mail","account_id":"1","contact_id":null,"score":90}],"auto_selected":null,"used_directory":false},)"
      R"("attendees":[],"to":[],"cc":[],"bcc":[],"attachment_names":[],"subject":"","body":"","preview_body":"",)"
      R"("preview_complete":false,"title":"","location":"","meet":null,"start":null,"end":null,"timezone":"",)"
      R"("question":"Which Ann?","search_query":"","source_message_id":null,"source_revision":null})");
  a.kind = AssistantActionKind::SummarizeThread;
  EXPECT_NE(to_json_text(a).find(R"("kind":"summarize_thread")"), std::string::npos);
}

TEST(JsonViews, InvitationConflictsAndImageSummaries) {
  // The outer optional keeps two states apart: no value is written as null, a value holding no
  // conflicts as [].
  std::optional<std::vector<InvitationConflict>> conflicts;
  EXPECT_EQ(to_json_text(conflicts), "null");
  conflicts.emplace();
  EXPECT_EQ(to_json_text(conflicts), "[]");
  // Times are given as Unix seconds: 1714550400 is 08:00:00Z on 1 May 2024, and 3600 more gives
  // 09:00:00Z.
  conflicts->push_back(InvitationConflict{"Lunch", DateTime{1714550400, 0}, DateTime{1714554000, 0}, "Work"});
  EXPECT_EQ(
      to_json_text(conflicts),
      R"([{"title":"Lunch","start":"2024-05-01T08:00:00Z","end":"2024-05-01T09:00:00Z","calendar":"Work"}])");
  EXPECT_EQ(to_json_text(ImageSummary{3, 1}), R"({"total":3,"cached":1})");
}

// Members not assigned here keep their defaults, which the expected tree text relies on: revoked
// is false, the ID lists are empty and both profile members are null. Each call returns a fresh
// value, so a test may change its copy.
AgentGrant sample_grant() {
  AgentGrant g;
  g.id = "g1";
  g.name = "Helper";
  g.account_scope = AgentAccountScope::All;
  g.token_generation = 2;
  g.permissions.read = true;
  g.send_policy = AgentSendPolicy{AgentSendMode::Approval, {}, 10};
  g.created_at = "2024-05-01T08:00:00Z";
  return g;
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The length is passed explicitly, so the hash covers the whole string and does not stop at a
  // zero byte.
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  // The bytes must be unsigned for the shift to give an index from 0 to 15. For 0xAF, the high
  // half is 10 and the low half 15, giving "af".
  for (unsigned char c : digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(JsonGrant, TreeTextIsSortedAndBindsDigests) {
  // Tree keys come out in byte order at each level, so the text does not depend on the order in
  // which members are declared or assigned.
  EXPECT_EQ(
      dump_tree(to_tree(sample_grant())),
      R"({"account_ids":[],"account_scope":"all","created_at":"2024-05-01T08:00:00Z","folder_ids":[],"id":"g1",)"
      R"("name":"Helper","permissions":{"attachments":false,"calendar":false,"contacts":false,"drafts":false,)"
      R"("organize":false,"read":true,"send":false,"tasks":false},"profile_id":null,"profile_uuid":null,)"
      R"("revoked":false,"send_policy":{"allowed_recipients":[],"daily_limit":10,"mode":"approval"},)"
      R"("token_generation":2})");
  // Hashes one array of grant, tool name and arguments, so a change in any of the three changes
  // the input. Stable key order is what lets equal calls give equal digests.
  auto digest = [](const AgentGrant& g) {
    nlohmann::json call =
        nlohmann::json::array({to_tree(g), "mail_send", parse_tree(R"({"id":"5"})").value()});
    return sha256_hex(dump_tree(call));
  };
  AgentGrant revoked = sample_grant();
  revoked.revoked = true;
  EXPECT_NE(digest(sample_grant()), digest(revoked));
  // Two separately built grants must hash alike; otherwise the inequality above could hold merely
  // because the text varies between runs.
  EXPECT_EQ(digest(sample_grant()), digest(sample_grant()));
  EXPECT_EQ(to_json_text(AgentAccountScope::Selected), R"("selected")");
  EXPECT_EQ(read_json<AgentAccountScope>(R"("all")").value(), AgentAccountScope::All);
  // Variant names are matched by case, so "All" is refused although "all" is read.
  EXPECT_EQ(read_json<AgentAccountScope>(R"("All")").error().text,
            "unknown variant `All`, expected `all` or `selected`");
}

TEST(JsonAssistantRules, AllFieldsRequired) {
  AssistantRules none;
  // Doubles as the expected output for default rules and as the template that the lambda below
  // edits.
  const std::string text =
      R"({"generation":0,"auto_create_drafts":false,"auto_create_events":false,"auto_send_invitations":false,)"
      R"("auto_send_mail":false,"send_account_ids":[],"send_allowlist":[],"daily_send_limit":0})";
  EXPECT_EQ(to_json_text(none), text);
  EXPECT_EQ(read_json<AssistantRules>(text).value(), none);
  AssistantRules most = none;
  // 65535 is the largest value a u16 holds; the 65536 case further down is the first one refused.
  most.daily_send_limit = 65535;
  most.send_account_ids = {LocalId::from_row(3)};
  most.send_allowlist = {"@example.org"};
  EXPECT_NE(to_json_text(most).find(
                R"("send_account_ids":["3"],"send_allowlist":["@example.org"],"daily_send_limit":65535})"),
            std::string::npos);
  // Edits a copy of the valid text at the first match. The searched text must be present, because
  // replace throws std::out_of_range when find returns npos.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  EXPECT_EQ(
      read_json<AssistantRules>(with(R"("daily_send_limit":0)", R"("daily_send_limit":65536)")).error().text,
      "invalid value: integer `65536`, expected u16");
  // The leading comma is removed together with the member, so the text stays valid JSON and the
  // reader fails on the missing field, not on syntax.
  EXPECT_EQ(read_json<AssistantRules>(with(R"(,"daily_send_limit":0)", "")).error().text,
            "missing field `daily_send_limit`");
  // Both generation and auto_send_mail are absent here; the error names generation, the earlier
  // one in field order.
  EXPECT_EQ(read_json<AssistantRules>(
                R"({"auto_create_drafts":false,"auto_create_events":false,"auto_send_invitations":false,)"
                R"("send_account_ids":[],"send_allowlist":[],"daily_send_limit":0})")
                .error()
                .text,
            "missing field `generation`");
  // A member the rules do not know is refused, in the stored text and in the command argument alike.
  const std::string extra = with(R"("daily_send_limit":0)", R"("daily_send_limit":0,"extra":1)");
  const std::string unknown =
      "unknown field `extra`, expected one of `generation`, `auto_create_drafts`, `auto_create_events`, "
      "`auto_send_invitations`, `auto_send_mail`, `send_account_ids`, `send_allowlist`, `daily_send_limit`";
  EXPECT_EQ(read_json<AssistantRules>(extra).error().text, unknown);
  EXPECT_EQ(from_tree<AssistantRules>(parse_tree(extra).value()).error().text, unknown);
  // The text is valid JSON with the right type, so the refusal comes from the ID rule: row IDs
  // start at 1.
  EXPECT_EQ(from_tree<AssistantRules>(
                parse_tree(with(R"("send_account_ids":[])", R"("send_account_ids":["0"])")).value())
                .error()
                .text,
            "ID must be a positive SQLite row ID");
}

TEST(JsonRecordDescriptions, SnakeCaseNamesAndLowerCaseScopeReachTheRegistry) {
  types::TypeRegistry registry;
  types::describe_use<AgentGrant>(registry);
  types::describe_use<AssistantAction>(registry);
  // The scope is not described directly above; it is found because describing the grant also
  // registers the types it uses. The lookup returns a pointer, so it is asserted before being
  // followed.
  const auto* scope = registry.find("quillpost_agents::AgentAccountScope");
  ASSERT_NE(scope, nullptr);
  const auto& scope_enum = std::get<types::EnumDesc>(scope->description->kind);
  EXPECT_EQ(scope_enum.markers.size(), 2u);
  const auto* kind = registry.find("quillpost_core::ai_assistant::AssistantActionKind");
  ASSERT_NE(kind, nullptr);
  // Described by its variant names with the rename rule, which the interface's types apply.
  const auto& kind_enum = std::get<types::EnumDesc>(kind->description->kind);
  // The variant keeps its declared name and the rename rule travels separately as a marker, so
  // both parts are checked.
  EXPECT_EQ(kind_enum.variants[0].name, "ComposeMail");
  EXPECT_TRUE(std::ranges::any_of(kind_enum.markers,
                                  [](const types::Marker& marker) { return marker.value == "snake_case"; }));
  const auto* grant = registry.find("quillpost_agents::AgentGrant");
  ASSERT_NE(grant, nullptr);
  // The twelve fields match the twelve top-level members in the grant's tree text above; a new
  // grant field changes both.
  EXPECT_EQ(std::get<types::RecordDesc>(grant->description->kind).fields.fields.size(), 12u);
}

}  // namespace
}  // namespace quillpost_contracts::json
