// An appointment's invitations, updates and cancellations asked for by an agent, over a real core: they
// leave only under the grant's send rule, as a mail send does (the send permission, the allowlist of a
// grant that sends by itself, the person's approval otherwise, the daily limit), and what the store then
// holds for the server is an appointment change that carries its scheduling messages.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_agents/agent_commands.hpp"
#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/send_approvals.hpp"
#include "quillpost_agents/tools/item_writing.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_platform/result.hpp"
#include "tool_fixture.hpp"

namespace {

using nlohmann::json;
using quillpost_agents::Grant;
using quillpost_agents::ToolContext;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::json::from_tree;
using quillpost_contracts::json::to_tree;
using quillpost_contracts::model::Address;
using quillpost_contracts::model::Attendee;
using quillpost_core::CoreError;

class InvitationSending : public quillpost_agents::testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    // A calendar server account that schedules (an Exchange account, whose server sends the invitations
    // itself): an appointment saved with its scheduling messages makes the server write to its attendees
    // at the next synchronisation.
    account = add_account("me@example.org", quillpost_contracts::model::AccountKind::ExchangeEws);
    quillpost_contracts::provider::CapabilitySet capabilities;
    capabilities.scheduling = true;
    exec_sql("UPDATE accounts SET capabilities_json='" +
             quillpost_contracts::json::to_json_text(capabilities) + "' WHERE id=" + std::to_string(account));
    exec_sql("INSERT INTO calendars(id,account_id,name,colour,remote_id,can_write) VALUES(900," +
             std::to_string(account) + ",'Work','#112233','work',1)");
    auto opened = quillpost_agents::open_journal(dir.path() / "agents");
    ASSERT_TRUE(opened) << opened.error().message;
    runtime->journal = std::move(*opened);
    quillpost_agents::tools::add_event_writing_tools(tools);
  }

  Grant grant(std::function<void(Grant&)> change = {}) {
    Grant g = grant_of(account);
    g.name = "Planner";
    g.created_at = "2026-01-01T00:00:00+00:00";
    g.permissions.calendar = true;
    g.permissions.send = true;
    g.send_policy.mode = "approval";
    g.send_policy.daily_limit = 20;
    if (change) change(g);
    if (quillpost_agents::grant_token_hash(journal(), g.id)) {
      EXPECT_TRUE(quillpost_agents::save_grant(journal(), g, std::nullopt));
    } else {
      EXPECT_TRUE(quillpost_agents::save_grant(journal(), g, std::string(64, '0')));
    }
    return g;
  }

  static quillpost_core::calendar::EventDraft meeting(std::vector<std::string> attendees) {
    quillpost_core::calendar::EventDraft d;
    d.calendar_id = LocalId::from_row(900);
    d.title = "Planning";
    d.description = "Next quarter";
    d.start = quillpost_contracts::DateTime{1'750'000'000, 0};
    d.end = quillpost_contracts::DateTime{1'750'003'600, 0};
    for (auto& email : attendees) {
      Attendee a;
      a.address = Address{std::nullopt, std::move(email)};
      a.rsvp = true;
      d.attendees.push_back(std::move(a));
    }
    return d;
  }

  // An events_upsert as the agent service runs it: through the tool gate, under a receipt reserved for
  // the request id, the outcome stored in it afterwards.
  std::expected<json, CoreError> upsert(const Grant& g, const quillpost_core::calendar::EventDraft& draft,
                                        const std::string& request_id, bool invitations = true) {
    auto tool = QP_TRY(quillpost_agents::authorize_tool(tools, g, "events_upsert"));
    EXPECT_TRUE(quillpost_agents::insert_receipt(journal(), g.id, request_id, "digest-" + request_id));
    json arguments = {
        {"draft", to_tree(draft)}, {"send_invitations", invitations}, {"request_id", request_id}};
    auto outcome = run(tool->handler(std::move(arguments), ToolContext{runtime, g, request_id}));
    const quillpost_agents::ReceiptOutcome record = outcome
                                                        ? quillpost_agents::ReceiptOutcome(*outcome)
                                                        : quillpost_agents::ReceiptOutcome(outcome.error());
    EXPECT_TRUE(quillpost_agents::store_receipt_outcome(journal(), g.id, request_id, record));
    return outcome;
  }

  // The agent's answer when it asks again with the same request id.
  json receipt(const Grant& g, const std::string& request_id) {
    auto stored = quillpost_agents::lookup_receipt(journal(), g.id, request_id, "digest-" + request_id);
    if (!stored || !*stored) return json("none");
    if (const auto* value = std::get_if<json>(&**stored)) return *value;
    return json(std::get<CoreError>(**stored).message);
  }

  std::int64_t events() { return query_int("SELECT count(*) FROM events"); }
  // Appointment changes queued for the server that make it send scheduling messages.
  std::int64_t scheduling_changes() {
    return query_int(
        "SELECT count(*) FROM local_ops WHERE json_extract(payload_json,'$.send_scheduling_messages')=1");
  }
  std::size_t pending() {
    auto listed = quillpost_agents::approvals_with_status(journal(), "pending");
    return listed ? listed->size() : 0;
  }

  quillpost_agents::AgentJournal& journal() { return *runtime->journal; }

  std::int64_t account = 0;
};

// Each grant meets one meeting invitation to bo@example.org: what it answers and what it leaves behind.
TEST_F(InvitationSending, OnlyTheGrantsSendRuleLetsInvitationsOut) {
  const std::string forbidden(quillpost_agents::texts::kForbidden);
  struct Case {
    const char* name;
    std::function<void(Grant&)> change;
    std::vector<std::string> attendees;
    // The error's message, or none when the appointment is saved with its invitations at once, or
    // "pending" when it waits for the person's approval.
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"read only: no calendar permission",
       [](Grant& g) {
         g.permissions = {};
         g.permissions.read = true;
       },
       {"bo@example.org"},
       forbidden},
      {"calendar writing without the send permission",
       [](Grant& g) { g.permissions.send = false; },
       {"bo@example.org"},
       forbidden},
      {"approval mode waits", {}, {"bo@example.org"}, "pending"},
      {"automatic within the allowlist",
       [](Grant& g) {
         g.send_policy.mode = "automatic";
         g.send_policy.allowed_recipients = {"bo@EXAMPLE.ORG"};
       },
       {"bo@example.org"},
       ""},
      {"automatic with one attendee outside the allowlist",
       [](Grant& g) {
         g.send_policy.mode = "automatic";
         g.send_policy.allowed_recipients = {"bo@example.org"};
       },
       {"bo@example.org", "eve@elsewhere.example"},
       forbidden},
      {"automatic with the organizer among the attendees",
       [](Grant& g) {
         g.send_policy.mode = "automatic";
         g.send_policy.allowed_recipients = {"bo@example.org"};
       },
       {"me@example.org", "bo@example.org"},
       ""},
      {"daily limit reached",
       [](Grant& g) {
         g.send_policy.mode = "automatic";
         g.send_policy.allowed_recipients = {"bo@example.org"};
         g.send_policy.daily_limit = 0;
       },
       {"bo@example.org"},
       std::string(quillpost_agents::texts::kDailyLimit)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec_sql("DELETE FROM local_ops");
    exec_sql("DELETE FROM events");
    Grant g = grant([&](Grant& x) {
      x.id = std::string(63, 'a') + static_cast<char>('0' + n);
      if (c.change) c.change(x);
    });
    const std::string request = "request-" + std::to_string(1000 + n++);
    const std::size_t waiting = pending();
    auto outcome = upsert(g, meeting(c.attendees), request);
    if (c.outcome.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(outcome->value("title", std::string()), "Planning");
      EXPECT_EQ(events(), 1);
      EXPECT_EQ(scheduling_changes(), 1);
      EXPECT_EQ(pending(), waiting);
    } else if (c.outcome == "pending") {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(outcome->value("status", std::string()), "pending_approval");
      EXPECT_EQ(events(), 0) << "nothing is saved before the person approves";
      EXPECT_EQ(scheduling_changes(), 0);
      EXPECT_EQ(pending(), waiting + 1);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message, c.outcome);
      EXPECT_EQ(events(), 0);
      EXPECT_EQ(scheduling_changes(), 0);
      EXPECT_EQ(pending(), waiting);
    }
  }
}

TEST_F(InvitationSending, AnApprovedInvitationIsSavedWithItsMessagesOnceAndAnsweredToTheAgent) {
  const Grant g = grant();
  auto asked = upsert(g, meeting({"bo@example.org", "cy@example.net"}), "request-2001");
  ASSERT_TRUE(asked) << asked.error().message;
  const std::string approval = asked->value("approval_id", std::string());
  ASSERT_FALSE(approval.empty());

  // The settings window shows it as a send: the recipients, what is sent, the appointment's text; the
  // draft that is saved once approved is not shown.
  auto status = run(quillpost_agents::commands::agents_status(runtime, "settings"));
  ASSERT_TRUE(status) << status.error().message;
  ASSERT_EQ((*status)["approvals"].size(), 1u);
  const json& shown = (*status)["approvals"][0];
  EXPECT_EQ(shown.value("subject", std::string()), "Invitation: Planning");
  EXPECT_EQ(shown["to"], json::parse(R"([{"name":null,"email":"bo@example.org"},
                                         {"name":null,"email":"cy@example.net"}])"));
  EXPECT_EQ(shown.value("text", std::string()), "Next quarter");
  EXPECT_EQ(shown.value("account_id", std::string()), std::to_string(account));
  EXPECT_FALSE(shown.contains("event"));
  EXPECT_FALSE(shown.contains("kind"));

  auto reviewed = run(quillpost_agents::review_send_approval(runtime, approval, true));
  ASSERT_TRUE(reviewed) << reviewed.error().message;
  EXPECT_EQ(*reviewed, (json{{"approval_id", approval}, {"status", "invitations_sent"}}));
  EXPECT_EQ(events(), 1);
  EXPECT_EQ(scheduling_changes(), 1);
  EXPECT_EQ(receipt(g, "request-2001").value("title", std::string()), "Planning");

  // Approving again is refused and saves nothing more; the send was counted once.
  auto again = run(quillpost_agents::review_send_approval(runtime, approval, true));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, quillpost_agents::texts::kNotPending);
  EXPECT_EQ(events(), 1);
  EXPECT_EQ(scheduling_changes(), 1);
  Grant limited = g;
  limited.send_policy.daily_limit = 1;
  EXPECT_TRUE(quillpost_agents::save_grant(journal(), limited, std::nullopt));
  auto over = quillpost_agents::record_submission(journal(), limited, "another-request", LocalId::from_row(1),
                                                  std::chrono::system_clock::now());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, quillpost_agents::texts::kDailyLimit);
}

TEST_F(InvitationSending, ARejectedOrRevokedInvitationSavesNothing) {
  const Grant g = grant();
  auto first = upsert(g, meeting({"bo@example.org"}), "request-3001");
  auto second = upsert(g, meeting({"bo@example.org"}), "request-3002");
  ASSERT_TRUE(first && second);
  auto rejected =
      run(quillpost_agents::review_send_approval(runtime, first->value("approval_id", ""), false));
  ASSERT_TRUE(rejected) << rejected.error().message;
  EXPECT_EQ(rejected->value("status", std::string()), "rejected");

  // The grant loses its send permission while the second waits: approving it is refused.
  Grant changed = g;
  changed.permissions.send = false;
  EXPECT_TRUE(quillpost_agents::save_grant(journal(), changed, std::nullopt));
  auto refused = run(quillpost_agents::review_send_approval(runtime, second->value("approval_id", ""), true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, quillpost_agents::texts::kForbidden);
  EXPECT_EQ(events(), 0);
  EXPECT_EQ(scheduling_changes(), 0);
}

// A change of a meeting writes to the attendees it had as well as to those it has: one taken off the
// list gets a cancellation, so it must be on the allowlist too.
TEST_F(InvitationSending, AChangeAlsoWritesToTheAttendeesTakenOff) {
  const Grant g = grant([](Grant& x) {
    x.send_policy.mode = "automatic";
    x.send_policy.allowed_recipients = {"bo@example.org", "cy@example.net"};
  });
  auto made = upsert(g, meeting({"bo@example.org", "cy@example.net"}), "request-4001");
  ASSERT_TRUE(made) << made.error().message;
  exec_sql("UPDATE local_ops SET state='done'");  // synchronised
  auto draft = meeting({"bo@example.org"});
  auto id = from_tree<LocalId>(made->at("id"));
  auto revision = from_tree<Fingerprint>(made->at("revision"));
  ASSERT_TRUE(id && revision);
  draft.id = *id;
  draft.expected_revision = *revision;

  Grant narrower = g;
  narrower.send_policy.allowed_recipients = {"bo@example.org"};
  EXPECT_TRUE(quillpost_agents::save_grant(journal(), narrower, std::nullopt));
  auto refused = upsert(narrower, draft, "request-4002");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, quillpost_agents::texts::kForbidden);

  EXPECT_TRUE(quillpost_agents::save_grant(journal(), g, std::nullopt));
  auto changed = upsert(g, draft, "request-4003");
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(scheduling_changes(), 2);

  // Without asking for invitations the change is saved and nothing is sent.
  exec_sql("UPDATE local_ops SET state='done'");
  revision = from_tree<Fingerprint>(changed->at("revision"));
  ASSERT_TRUE(revision);
  draft.expected_revision = *revision;
  draft.title = "Planning, moved";
  auto quiet = upsert(narrower, draft, "request-4004", false);
  ASSERT_TRUE(quiet) << quiet.error().message;
  EXPECT_EQ(scheduling_changes(), 2);
}

// The program ended after the person approved and before the appointment was saved: the next start
// saves it with its invitations, once, however often it is resumed.
TEST_F(InvitationSending, AnApprovalTakenBeforeTheEndIsFinishedOnceAtTheNextStart) {
  const Grant g = grant();
  auto asked = upsert(g, meeting({"bo@example.org"}), "request-5001");
  ASSERT_TRUE(asked) << asked.error().message;
  const std::string approval = asked->value("approval_id", std::string());
  auto body = quillpost_agents::load_approval(journal(), approval);
  ASSERT_TRUE(body);
  (*body)["status"] = "submitting";
  ASSERT_TRUE(quillpost_agents::reset_receipt(journal(), g.id, "request-5001"));
  ASSERT_TRUE(quillpost_agents::save_approval(journal(), approval, *body));

  for (int start = 0; start < 2; ++start) {
    auto resumed = run(quillpost_agents::resume_approved_sends(runtime));
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_EQ(*resumed, start == 0 ? 1u : 0u);
  }
  EXPECT_EQ(events(), 1);
  EXPECT_EQ(scheduling_changes(), 1);
  EXPECT_EQ(receipt(g, "request-5001").value("title", std::string()), "Planning");
  auto after = quillpost_agents::load_approval(journal(), approval);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->value("status", std::string()), "queued");
}

}  // namespace
