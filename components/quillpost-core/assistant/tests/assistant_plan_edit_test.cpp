// Editing a planned mail action before it is confirmed: the checks of the edit, the draft skeleton of
// the account, and the plan put back in place of the old one; then carrying the confirmed actions out,
// each at most once per request.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant_execution_support.hpp"
#include "mail_fixture.hpp"
#include "quillpost_core/ai/writing_help.hpp"
#include "quillpost_core/assistant/ai_assistant/action_runner.hpp"
#include "quillpost_core/assistant/ai_assistant/plan_edits.hpp"
#include "quillpost_core/assistant/ai_assistant/rules.hpp"
#include "quillpost_core/mail/compose/new_draft.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_store/settings_store.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;
using namespace quillpost_core::ai_assistant;  // NOLINT(google-build-using-namespace): test brevity
using ai_runtime::assistant_execute::AssistantPlanRegister;

// The id has 48 characters, a length the edits insist on: the cases below remove one character and
// are refused.
constexpr std::string_view kPlanId = "abcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdef";
constexpr std::string_view kRequest = "request-0000-0001";

// Each test gets a new fixture, and so its own register holding one freshly made plan. The calls
// under test and the checks work on that same register, which is how a test sees what a call
// stored.
class AssistantPlanEdit : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    // The account comes before the plan, because plan() copies its row id into the actions. In the
    // other order they would point at row 0.
    account = add_account("me@example.org");
    run(plans->insert(plan()));
  }

  // Tests address the actions by position: 0 is a new message, 1 an appointment without any
  // account, 2 a reply with no source message. The creation time is read from the clock on every
  // call, so two plans made here are not equal; tests compare with a copy taken from the register
  // instead.
  AssistantPlan plan() const {
    AssistantPlan p;
    p.id = std::string(kPlanId);
    p.request_id = std::string(kRequest);
    p.instruction = "Create a draft for anna@example.org about Thursday";
    p.created_at = DateTime::from_sys(std::chrono::system_clock::now());
    // The plan stays valid for 900 seconds, fifteen minutes, counted from its creation.
    p.expires_at = DateTime{p.created_at.unix_seconds + 900, 0};
    AssistantAction mail;
    mail.kind = AssistantActionKind::ComposeMail;
    mail.account_id = LocalId::from_row(account);
    mail.account_choices = {LocalId::from_row(account)};
    mail.subject = "Thursday";
    mail.body = "Thursday works";
    mail.status = AssistantActionStatus::Ready;
    AssistantAction event;
    event.kind = AssistantActionKind::CreateEvent;
    // The reply is copied from the message, so it offers the same single account. Tests that widen
    // the choices of action 0 leave this one as it is.
    AssistantAction reply = mail;
    reply.kind = AssistantActionKind::ReplyMail;
    reply.subject = "Re: Lunch";
    p.actions = {mail, event, reply};
    return p;
  }

  AssistantMailEditInput edit(std::string subject, std::string body, std::uint8_t index = 0) const {
    return AssistantMailEditInput{std::string(kPlanId), std::string(kRequest), index, std::move(subject),
                                  std::move(body)};
  }

  // The input carries plan id, request id and action index together, and all three must fit the
  // stored plan. AI is on unless a test turns it off.
  std::expected<AssistantPlan, CoreError> update(AssistantMailEditInput input, bool ai_enabled = true) {
    return run(update_plan_content(core(), plans, ai_enabled, std::move(input)));
  }

  std::int64_t account = 0;
  std::shared_ptr<AssistantPlanRegister> plans = std::make_shared<AssistantPlanRegister>();
};

TEST_F(AssistantPlanEdit, NewTextIsCheckedAgainstTheAccountsSkeletonAndPutInPlace) {
  const auto before = run(plans->find(std::string(kPlanId))).value();
  auto edited = update(edit("  Friday instead ", "  Friday works better.\n"));
  ASSERT_TRUE(edited.has_value()) << edited.error().message;
  const auto& action = edited->actions[0];
  // Outer spaces and line breaks are trimmed from both texts before they are stored.
  EXPECT_EQ(action.subject, "Friday instead");
  EXPECT_EQ(action.body, "Friday works better.");
  // The preview is the new body, a blank line and then the account's own skeleton text, so it
  // shows what the draft will hold, not just the typed words.
  EXPECT_TRUE(action.preview_body.starts_with("Friday works better.\n\n")) << action.preview_body;
  EXPECT_TRUE(action.preview_complete);
  // The action was Ready before the edit. Changing its text takes that back, so the user has to
  // look at the new preview before it is carried out.
  EXPECT_EQ(action.status, AssistantActionStatus::NeedsReview);
  EXPECT_EQ(action.question, "Review the revised message before creating it");
  auto stored = run(plans->find(std::string(kPlanId)));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, *edited);
  // An edit does not extend the life of a plan: the expiry set at creation remains.
  EXPECT_EQ(stored->expires_at, before.expires_at);
  EXPECT_EQ(stored->actions[2], before.actions[2]);
}

TEST_F(AssistantPlanEdit, Refusals) {
  const auto before = run(plans->find(std::string(kPlanId))).value();
  const std::string content = "Check the revised message content";
  struct Case {
    std::string name;
    AssistantMailEditInput input;
    bool ai_enabled;
    std::string message;
  };
  // Each input below starts from a valid edit and breaks one thing, so the message can be traced
  // to that one check.
  auto short_id = edit("s", "b");
  short_id.plan_id.pop_back();
  auto long_request = edit("s", "b");
  long_request.request_id = std::string(257, 'r');
  auto other_request = edit("s", "b");
  other_request.request_id = "request-0000-0002";
  auto unknown = edit("s", "b");
  unknown.plan_id = std::string(48, '0');
  // The rows also fix which check speaks first. For the reply, "Re: Dinner" fails on the changed
  // subject, while the unchanged "Re: Lunch" gets past that and fails on the absent source. A body
  // of only spaces, a line break and a no-break space counts as blank. The string with NUL is
  // given its length of 3, since it would otherwise end after "a".
  const std::vector<Case> cases = {
      {"AI off", edit("s", "b"), false, content},
      {"plan id 47", short_id, true, content},
      {"request 257", long_request, true, content},
      {"blank body", edit("s", " \n\u00A0"), true, content},
      {"body 8001", edit("s", std::string(8001, 'b')), true, content},
      {"subject 501", edit(std::string(501, 's'), "b"), true, content},
      {"NUL in body", edit("s", std::string("a\0b", 3)), true, content},
      {"other request", other_request, true, "Assistant plan expired. Ask Quillpost again"},
      {"unknown plan", unknown, true, "Assistant plan expired. Ask Quillpost again"},
      {"index 3", edit("s", "b", 3), true, "Choose a proposed action"},
      {"appointment", edit("s", "b", 1), true, "Choose a mail action to revise"},
      {"reply subject", edit("Re: Dinner", "b", 2), true, "The reply subject cannot be changed here"},
      {"blank subject", edit(" ", "b"), true, "Add a subject to the revised message"},
      {"reply without source", edit("Re: Lunch", "b", 2), true, "Select the message or draft first"},
  };
  for (const auto& c : cases) {
    auto refused = update(c.input, c.ai_enabled);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
  }
  // One comparison after the loop covers all rows: if any refused edit had written to the plan, it
  // would differ here.
  EXPECT_EQ(run(plans->find(std::string(kPlanId))).value(), before);

  // Control characters of a subject are the message writer's to encode: the subject is taken as written.
  auto line_break = update(edit("Hi\r\nBcc: x@example.org", "b"));
  ASSERT_TRUE(line_break.has_value()) << line_break.error().message;
  EXPECT_EQ(line_break->actions.at(0).subject, "Hi\r\nBcc: x@example.org");

  // An action with a receipt is done; after a rules change the plan must be made again.
  auto claimed = run_storage_task(core(), [](const quillpost_store::Store& store) {
    // The receipt key is the request id, a colon and the action index. Claiming it directly in the
    // store makes action 0 look taken without running the plan.
    return quillpost_store::claim_assistant_action(store, "request-0000-0001:0", std::string(kPlanId), 0,
                                                   "draft_mail", false, 0, 0);
  });
  ASSERT_TRUE(run(std::move(claimed)).has_value());
  EXPECT_EQ(update(edit("s", "b")).error().message, "This action was already completed");
  ASSERT_TRUE(run(update_rules(core(), AssistantRules{})).has_value());
  // The receipt is still there, yet the message is now about the rules, so the rules are compared
  // before the receipt. Saving even default rules counts as a change for a plan made earlier.
  EXPECT_EQ(update(edit("s", "b")).error().message, "Assistant rules changed. Ask Quillpost again");
}

TEST_F(AssistantPlanEdit, AccountChoiceRebuildsThePreviewAndIsRefusedOutsideTheChoices) {
  const auto home = add_account("me@home.example");
  {
    // The new message may go from either account; its recipient was written as an address.
    auto p = plan();
    // Only action 0 gets both accounts. The reply keeps the first one alone, which lets the table
    // below ask it for an account that was not offered.
    p.actions[0].account_choices = {LocalId::from_row(account), LocalId::from_row(home)};
    // No account is chosen yet, so the one found at the end can only come from the selection.
    p.actions[0].account_id.reset();
    p.actions[0].status = AssistantActionStatus::NeedsChoice;
    p.actions[0].recipient =
        AssistantRecipientResolution{"anna@example.org",
                                     {AssistantRecipientCandidate{"anna@example.org", "anna@example.org",
                                                                  AssistantRecipientSource::ExplicitAddress,
                                                                  std::nullopt, std::nullopt, 120}},
                                     0,
                                     false};
    // This replaces the plan from SetUp, because both have the same id.
    run(plans->put(p));
  }
  const auto before = run(plans->find(std::string(kPlanId))).value();
  // The defaults describe a valid request, so a row states only what it changes.
  const auto select = [&](std::uint8_t index, std::int64_t chosen, bool ai_enabled = true,
                          std::string plan_id = std::string(kPlanId)) {
    return run(select_plan_account(core(), plans, ai_enabled,
                                   AssistantAccountSelectionInput{std::move(plan_id), std::string(kRequest),
                                                                  index, LocalId::from_row(chosen)}));
  };
  struct Case {
    std::string name;
    std::expected<AssistantPlan, CoreError> result;
    std::string message;
  };
  // The selections run while this table is being built, before the loop looks at any result. All
  // of them therefore work on the same stored plan, and the comparison after the loop covers them
  // together.
  const std::vector<Case> cases = {
      {"plan id 47", select(0, home, true, std::string(47, 'a')), "Invalid assistant plan"},
      {"AI off", select(0, home, false), "AI was disabled. Ask Quillpost again"},
      {"index 3", select(3, home), "Choose a proposed action"},
      {"appointment", select(1, home), "Choose an available sending account"},
      {"account not offered", select(2, home), "Choose an available sending account"},
      {"reply without source", select(2, account), "Select the message or draft first"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error().message, c.message) << c.name;
  }
  EXPECT_EQ(run(plans->find(std::string(kPlanId))).value(), before);

  auto chosen = select(0, home);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
  // Choosing the account was the only thing open, so the action becomes Ready at once. An edited
  // text, by contrast, goes to review first.
  const auto& action = chosen->actions[0];
  EXPECT_EQ(action.account_id, LocalId::from_row(home));
  EXPECT_EQ(action.status, AssistantActionStatus::Ready);
  EXPECT_TRUE(action.preview_complete);
  EXPECT_TRUE(action.preview_body.starts_with("Thursday works\n\n")) << action.preview_body;
  // The candidate had no account before. It is now tied to the chosen one, so recipient and sender
  // agree.
  EXPECT_EQ(action.recipient->candidates.at(0).account_id, LocalId::from_row(home));
  EXPECT_EQ(action.subject, "Thursday");
  EXPECT_EQ(run(plans->find(std::string(kPlanId))).value(), *chosen);
  EXPECT_EQ(chosen->expires_at, before.expires_at);
}

TEST_F(AssistantPlanEdit, AccountChoiceLooksTheRecipientUpAgainForThatAccount) {
  const auto home = add_account("me@home.example");
  struct Case {
    std::string name;
    std::string term;
    std::string message;  // empty: the choice succeeds
  };
  const std::vector<Case> cases = {
      {"address as written", "anna@example.org", ""},
      {"term too short to look up", "a", "Enter a recipient name or email address"},
  };
  for (const auto& c : cases) {
    // Planned under the first account, where the term found nobody.
    auto p = plan();
    p.actions[0].account_choices = {LocalId::from_row(account), LocalId::from_row(home)};
    p.actions[0].status = AssistantActionStatus::NeedsChoice;
    // The term has no candidates, as if the first account knew nobody by it. A candidate found
    // afterwards must come from a new lookup.
    p.actions[0].recipient = AssistantRecipientResolution{c.term, {}, std::nullopt, false};
    // Each round puts a fresh plan back, since a successful choice changes the stored one.
    run(plans->put(p));
    auto chosen =
        run(select_plan_account(core(), plans, true,
                                AssistantAccountSelectionInput{std::string(kPlanId), std::string(kRequest), 0,
                                                               LocalId::from_row(home)}));
    if (!c.message.empty()) {
      ASSERT_FALSE(chosen.has_value()) << c.name;
      EXPECT_EQ(chosen.error().message, c.message) << c.name;
      // A failed lookup must not leave the new account behind with the old recipient, so the whole
      // plan has to be as it was.
      EXPECT_EQ(run(plans->find(std::string(kPlanId))).value(), p) << c.name;
      continue;
    }
    ASSERT_TRUE(chosen.has_value()) << c.name << ": " << chosen.error().message;
    const auto& action = chosen->actions[0];
    ASSERT_TRUE(action.recipient.has_value()) << c.name;
    // The size is asserted before the first candidate is read, because indexing an empty vector is
    // undefined.
    ASSERT_EQ(action.recipient->candidates.size(), 1u) << c.name;
    EXPECT_EQ(action.recipient->candidates[0].email, "anna@example.org") << c.name;
    EXPECT_EQ(action.recipient->candidates[0].account_id, LocalId::from_row(home)) << c.name;
    // The selected value is an index into the candidates; the sole candidate is at 0, so the user
    // is not asked again.
    EXPECT_EQ(action.recipient->auto_selected, 0u) << c.name;
    EXPECT_EQ(action.status, AssistantActionStatus::Ready) << c.name;
  }
}

TEST_F(AssistantPlanEdit, AConfirmedMessageIsSavedAsADraftOncePerRequest) {
  namespace execute = ai_runtime::assistant_execute;
  // The real action runner is passed in with a check that keeps AI on, so the drafts and receipts
  // counted below are really written to the store.
  const execute::ExecutionServices services{plans, &always_enabled, &execute::execute_action};
  // With no list of indexes at the end, the whole plan is carried out, hence three outcomes later.
  // Other calls here pass {{0}} to name only the first action.
  const auto confirm = [&](std::vector<AssistantActionChoice> choices = {}, bool approve_once = false) {
    return run(execute::execute_assistant_plan(
        core(), services,
        AssistantExecuteInput{std::string(kPlanId), std::string(kRequest), std::move(choices), approve_once,
                              std::nullopt}));
  };
  // Counting rows in the store shows whether a draft was written, independently of what the
  // outcome says.
  const auto drafts = [&] { return query_int("SELECT count(*) FROM messages WHERE draft=1"); };
  add_folders(account, {{"INBOX", quillpost_contracts::model::FolderRole::Inbox},
                        {"Drafts", quillpost_contracts::model::FolderRole::Drafts},
                        {"Sent", quillpost_contracts::model::FolderRole::Sent}});
  {
    // The new message goes to the address the user wrote; without a recipient it waits for one.
    auto p = plan();
    p.actions[0].recipient =
        AssistantRecipientResolution{"anna@example.org",
                                     {AssistantRecipientCandidate{"anna@example.org", "anna@example.org",
                                                                  AssistantRecipientSource::ExplicitAddress,
                                                                  std::nullopt, std::nullopt, 120}},
                                     0,
                                     false};
    p.actions[0].to = {quillpost_contracts::model::Address{std::nullopt, "anna@example.org"}};
    auto fresh = run(compose::new_draft(core(), quillpost_contracts::model::ComposeKind::New, std::nullopt,
                                        LocalId::from_row(account)));
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
    // The preview is put together in the same form as after an edit: body, blank line, then the
    // text of a fresh draft for this account.
    p.actions[0].preview_body = "Thursday works\n\n" + fresh->text;
    p.actions[0].preview_complete = true;
    run(plans->put(p));
    // The plan object is used again under another id, so the register now holds two plans that
    // share one request id.
    p.id = std::string(48, 'd');
    // Only the resolution is removed; the address in "to" stays. The action still waits for a
    // recipient, so an address there does not replace a resolved one, and neither does the
    // approval given in this call.
    p.actions[0].recipient.reset();
    run(plans->put(p));
    auto waiting = run(execute::execute_assistant_plan(
        core(), services,
        AssistantExecuteInput{std::string(48, 'd'), std::string(kRequest), {}, true, {{0}}}));
    ASSERT_TRUE(waiting.has_value()) << waiting.error().message;
    EXPECT_EQ(waiting->outcomes.at(0).message, "Choose a recipient or enter its exact email address");
  }

  // A choice of Send now or Save draft is asked for again unless the user approved this one run.
  auto asked =
      confirm({AssistantActionChoice{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, false}});
  ASSERT_TRUE(asked.has_value()) << asked.error().message;
  EXPECT_EQ(asked->outcomes.at(0).message, "Choose Send now or Save draft for this message");
  // The question leaves no draft behind. It also does not use up the request, since the next run
  // with the same request id does save one.
  EXPECT_EQ(drafts(), 0);

  auto first = confirm();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // Each action has its own outcome, so the appointment and the reply that cannot go ahead do not
  // hold back the first message.
  ASSERT_EQ(first->outcomes.size(), 3u);
  EXPECT_EQ(first->outcomes[0].status, "draft_created");
  EXPECT_EQ(first->outcomes[0].message, "Draft saved locally");
  ASSERT_TRUE(first->outcomes[0].draft_id.has_value());
  // The id from the outcome is part of the query, which proves that it names the saved draft with
  // this subject and recipient.
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE draft=1 AND subject='Thursday' AND to_json LIKE "
                      "'%anna@example.org%' AND id=" +
                      std::to_string(first->outcomes[0].draft_id->value())),
            1);
  EXPECT_EQ(first->outcomes[1].status, "review_required");
  EXPECT_EQ(first->outcomes[2].message, "Select the message or draft first");
  EXPECT_EQ(drafts(), 1);

  // The same request again (a retry after a restart) answers the stored outcome and saves nothing.
  auto again = confirm();
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->outcomes.at(0), first->outcomes[0]);
  EXPECT_EQ(drafts(), 1);

  // A message planned for sending is sent only when the user approved this run.
  {
    auto p = run(plans->find(std::string(kPlanId))).value();
    // Receipts are kept by request and action index. Under the old request id, action 0 would only
    // answer with the draft outcome stored above, so a new request is needed as well as a new plan
    // id.
    p.id = std::string(48, 'e');
    p.request_id = "request-0000-0003";
    p.actions[0].send_requested = true;
    p.actions[0].preview_complete = true;
    run(plans->put(p));
    // The same plan and request are used for every call, so only the approval differs between the
    // refused and the accepted run.
    const auto send = [&](bool approve_once) {
      return run(execute::execute_assistant_plan(
          core(), services,
          AssistantExecuteInput{std::string(48, 'e'), "request-0000-0003", {}, approve_once, {{0}}}));
    };
    auto unconfirmed = send(false);
    ASSERT_TRUE(unconfirmed.has_value()) << unconfirmed.error().message;
    EXPECT_EQ(unconfirmed->outcomes.at(0).message, "Confirm sending this message now");
    // The refused run writes nothing, not even a draft in place of the message.
    EXPECT_EQ(drafts(), 1);
    auto sent = send(true);
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
    // "queued" means that the message waits locally; the outcome does not claim delivery.
    EXPECT_EQ(sent->outcomes.at(0).status, "queued") << sent->outcomes.at(0).message;
    EXPECT_EQ(sent->outcomes.at(0).message, "Message queued locally for sending");
    EXPECT_EQ(query_int("SELECT count(*) FROM assistant_action_receipts WHERE action_kind='send_mail' AND "
                        "state='completed'"),
              1);
    // Confirmed again: the stored outcome, no second message.
    EXPECT_EQ(send(true)->outcomes.at(0), sent->outcomes.at(0));
    // The count has no filter on state, so a second receipt would show up even if it had been
    // claimed and never completed.
    EXPECT_EQ(query_int("SELECT count(*) FROM assistant_action_receipts WHERE action_kind='send_mail'"), 1);
  }

  // A receipt claimed by a run that ended before it resolved (the program was killed) is not tried again.
  const auto before_interrupted = drafts();
  auto p = plan();
  p.id = std::string(48, 'c');
  p.request_id = "request-0000-0002";
  run(plans->put(p));
  // The receipt is claimed and left unresolved, the state in which a killed run leaves it. The key
  // must match the new request id and index 0 for the run below to find it.
  auto claimed = run_storage_task(core(), [](const quillpost_store::Store& store) {
    return quillpost_store::claim_assistant_action(store, "request-0000-0002:0", std::string(48, 'c'), 0,
                                                   "draft_mail", false, 0, 0);
  });
  ASSERT_TRUE(run(std::move(claimed)).has_value());
  auto interrupted = run(execute::execute_assistant_plan(
      core(), services,
      AssistantExecuteInput{std::string(48, 'c'), "request-0000-0002", {}, false, std::nullopt}));
  ASSERT_TRUE(interrupted.has_value()) << interrupted.error().message;
  // This plan has no recipient, yet the answer is not a request to choose one: the open receipt is
  // noticed first. Whether the earlier run finished cannot be known, so the user is told to look
  // instead of risking a second message.
  EXPECT_EQ(interrupted->outcomes.at(0).message,
            "The previous action may have completed. Check Mail or Calendar before trying again");
  EXPECT_EQ(drafts(), before_interrupted);
}

TEST_F(AssistantPlanEdit, APlanPutBackAfterItWasDroppedKeepsTheRegisterWithinItsLimit) {
  // A register of its own is needed for an exact count, as the one in the fixture already holds
  // the plan from SetUp.
  AssistantPlanRegister full;
  // Forty letters and eight digits give the usual 48 characters. Starting at 10000000 keeps the
  // number at eight digits for every k, so all ids are distinct and equally long.
  const auto id = [](int k) { return std::string(40, 'b') + std::to_string(10000000 + k); };
  for (int k = 0; k < 51; ++k) {
    auto p = plan();
    p.id = id(k);
    run(full.insert(std::move(p)));
  }
  // The 51st plan dropped the first; an edit of the first written back must not make it 51.
  ASSERT_FALSE(run(full.find(id(0))).has_value());
  // The plan is made anew because the dropped one can no longer be read; only its id matters here.
  auto edited = plan();
  edited.id = id(0);
  run(full.put(std::move(edited)));
  int kept = 0;
  // All 51 ids are tried, since the register is asked only by id. A result of 50 means that
  // exactly one plan had to go.
  for (int k = 0; k < 51; ++k) kept += run(full.find(id(k))).has_value() ? 1 : 0;
  EXPECT_EQ(kept, 50);
  // The plan just put back must be among those kept. Making room by dropping it again would also
  // give 50, but the user's edit would be lost.
  EXPECT_TRUE(run(full.find(id(0))).has_value());
}

}  // namespace
}  // namespace quillpost_core::testing
