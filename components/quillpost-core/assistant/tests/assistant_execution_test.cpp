// Carrying out a confirmed plan: request checks, receipts that make each action happen once (also after
// a crash between claim and resolution), replay after expiry, rule changes, and the lock taken before the
// plan is copied.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/assistant/ai_assistant/execution.hpp"
#include "quillpost_core/assistant/ai_assistant/rules.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/settings_store.hpp"

namespace quillpost_core::ai_runtime::assistant_execute {
namespace {

using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::JsonValue;

// What the scripted action saw and did; the runner is a free coroutine, so it keeps this in one place.
struct Script {
  // Guards the fields below, since actions run on the runtime while the test's own thread reads
  // and resets them.
  std::mutex mutex;
  std::vector<std::string> ran;  // "index:subject" of each action carried out
  // Makes the runner stop between claim and resolution, leaving the receipt claimed but without an
  // outcome.
  bool crash_after_claim = false;
};
// One instance serves all tests in the process, so SetUp has to reset it or entries from an
// earlier test would remain.
Script& script() {
  static Script s;
  return s;
}

// Stands in for the real action: claims the receipt, "does" the action once, and resolves it.
boost::asio::awaitable<std::expected<AssistantActionOutcome, CoreError>> scripted_action(
    Core core, ActionRequest request) {
  // The request is a by-value parameter and so lives in the coroutine frame. A pointer to it stays
  // valid across the awaits below and saves copying the plan into each storage task.
  const ActionRequest* r = &request;
  // The claim is stored in a task of its own before the action has any effect. If the work is cut
  // off afterwards, the unresolved receipt is the evidence that it may have happened.
  QP_CO_LET(auto claimed, run_storage_task(core, [r](const quillpost_store::Store& store) {
              return quillpost_store::claim_assistant_action(store, r->request_key, r->plan.id, r->index,
                                                             "draft_mail", false, 0, r->rules.generation);
            }));
  // Leaving here, before anything is recorded, means that ran lists only actions whose claim was
  // granted.
  if (!claimed) co_return std::unexpected(protocol_error("claimed twice"));
  bool crash = false;
  {
    // The scope releases the mutex before the next co_await. The crash flag is copied out so it
    // can be tested without the lock.
    std::lock_guard lock(script().mutex);
    // Recorded ahead of the crash check, so an action that is cut off still counts as done once.
    script().ran.push_back(std::to_string(request.index) + ":" + request.plan.actions[request.index].subject);
    crash = script().crash_after_claim;
  }
  if (crash) co_return std::unexpected(protocol_error("The program stopped"));
  // The draft id depends on the index (action 1 gets 71), which lets a test tell whose outcome
  // came back.
  AssistantActionOutcome outcome{
      request.index, "draft_created", "Draft saved", LocalId::from_row(70 + request.index), std::nullopt, {}};
  const JsonValue stored = ai_assistant::action_outcome_to_json(outcome);
  const JsonValue* s = &stored;
  // Resolving under the same key stores the outcome as JSON, and later requests are answered from
  // it without running the action.
  QP_CO_AWAIT_CHECK(run_storage_task(core, [r, s](const quillpost_store::Store& store) {
    return quillpost_store::resolve_assistant_action(store, r->request_key, "completed", *s);
  }));
  co_return outcome;
}

// 48 hexadecimal digits, the one length accepted: the refusal table tries 47 and 49.
constexpr std::string_view kPlanId = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kRequest = "request-0000-0001";

class AssistantExecution : public testing::CoreFixture {
 protected:
  // The core is opened on the fixture's manual clock, the same one plan() reads, so advancing it
  // moves both the core's time and the plan's age. The plan goes in last, once the script is
  // reset.
  void SetUp() override {
    CoreOptions options;
    options.clock = clock;
    core_ = open_core(options).value();
    {
      std::lock_guard lock(script().mutex);
      script().ran.clear();
      script().crash_after_claim = false;
    }
    run(plans->insert(plan()));
  }

  // A different subject gives a plan with the same id and request key but other content, which is
  // how an edit is imitated: "Friday" yields Friday0 and Friday1.
  AssistantPlan plan(std::string subject = "Thursday") const {
    AssistantPlan p;
    p.id = std::string(kPlanId);
    p.request_id = std::string(kRequest);
    p.created_at = DateTime::from_sys(clock->now());
    // Fifteen minutes of life, so advancing the clock by 900 seconds lands exactly on the expiry.
    p.expires_at = DateTime{p.created_at.unix_seconds + 900, 0};
    for (int i = 0; i < 2; ++i) {
      ai_assistant::AssistantAction a;
      a.kind = ai_assistant::AssistantActionKind::ReplyMail;
      a.subject = subject + std::to_string(i);
      p.actions.push_back(a);
    }
    return p;
  }

  // No action indices are set, which asks for all actions of the plan.
  AssistantExecuteInput input(std::string_view plan_id = kPlanId, std::string_view request = kRequest) const {
    AssistantExecuteInput in;
    in.plan_id = std::string(plan_id);
    in.request_id = std::string(request);
    return in;
  }

  // The switch is a lambda read at call time, so a test can flip ai_enabled between requests. It
  // captures the fixture, which must outlive any execution using these services.
  ExecutionServices services() {
    return ExecutionServices{plans, [this] { return ai_enabled.load(); }, &scripted_action};
  }

  std::expected<AssistantReceipt, CoreError> execute(AssistantExecuteInput in) {
    return run(execute_assistant_plan(core(), services(), std::move(in)));
  }

  std::vector<std::string> ran() {
    std::lock_guard lock(script().mutex);
    return script().ran;
  }

  std::shared_ptr<quillpost_platform::ManualClock> clock =
      std::make_shared<quillpost_platform::ManualClock>();
  std::shared_ptr<AssistantPlanRegister> plans = std::make_shared<AssistantPlanRegister>();
  std::atomic<bool> ai_enabled = true;
};

// The same request is sent while the plan is live, at its expiry and without the register. The
// outcomes must be equal each time and the run count must stay at two.
TEST_F(AssistantExecution, EachActionRunsOnceAndRepeatsReplayItsOutcome) {
  auto first = execute(input());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_EQ(first->outcomes.size(), 2u);
  EXPECT_EQ(first->outcomes[1].draft_id, LocalId::from_row(71));
  EXPECT_EQ(ran(), (std::vector<std::string>{"0:Thursday0", "1:Thursday1"}));

  auto again = execute(input());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->outcomes, first->outcomes);
  EXPECT_EQ(ran().size(), 2u);

  // After the plan expired (at its very instant) and after it left memory, the receipts still answer.
  clock->advance(std::chrono::seconds(900));
  EXPECT_EQ(execute(input()).value().outcomes, first->outcomes);
  // This call gets only the core and the input, not the register, so its answer can come from
  // stored receipts alone.
  auto gone = run(replay_receipts(core(), input()));
  EXPECT_EQ(gone.value().outcomes, first->outcomes);
  // Both the id and the request key are new, and well formed, so the answer is the expiry message
  // and not the one for an invalid request.
  auto unknown = execute(input("ffffffffffffffffffffffffffffffffffffffffffffffff", "request-0000-0009"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "Assistant plan expired. Ask Quillpost again");
  EXPECT_EQ(ran().size(), 2u);
}

// After a claim without an outcome nobody can tell whether the action took effect, so it is
// reported for checking and not repeated. The other action of the plan is unaffected.
TEST_F(AssistantExecution, AnActionCutOffAfterItsClaimIsNeverDoneAgain) {
  {
    std::lock_guard lock(script().mutex);
    script().crash_after_claim = true;
  }
  auto in = input();
  // Limits the first request to action 0, leaving action 1 without a receipt for the second
  // request to carry out.
  in.action_indices = std::vector<std::uint8_t>{0};
  auto cut = execute(in);
  // The runner's error doesn't fail the request: it comes back as the outcome of that one action.
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->outcomes.at(0).status, "review_required");
  {
    std::lock_guard lock(script().mutex);
    // With the crash switched off, a repeated action 0 would succeed and show up as a second
    // "0:Thursday0" in ran.
    script().crash_after_claim = false;
  }
  auto after = execute(input());
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->outcomes.size(), 2u);
  EXPECT_EQ(after->outcomes[0].message,
            "The previous action may have completed. Check Mail or Calendar before trying again");
  EXPECT_EQ(after->outcomes[1].status, "draft_created");
  EXPECT_EQ(ran(), (std::vector<std::string>{"0:Thursday0", "1:Thursday1"}));
}

TEST_F(AssistantExecution, RefusalsOfTheWholeRequest) {
  // Starts from a valid request and applies one change, so each row is refused for that change
  // alone.
  const auto with = [&](auto change) {
    auto in = input();
    change(in);
    return in;
  };
  ai_assistant::AssistantActionChoice choice;
  struct Case {
    std::string name;
    AssistantExecuteInput in;
    std::string message;
  };
  const std::string invalid = "Invalid assistant plan request";
  // The rows sit just outside the limits, such as request keys of 15 and 257 characters. Control
  // characters are refused beyond ASCII as well, hence U+0085. The last row is well formed and
  // fails only when compared with the plan, so its message differs.
  const std::vector<Case> cases = {
      {"plan id 47", with([](auto& in) { in.plan_id.pop_back(); }), invalid},
      {"plan id 49", with([](auto& in) { in.plan_id.push_back('a'); }), invalid},
      {"plan id g", with([](auto& in) { in.plan_id[3] = 'g'; }), invalid},
      {"request 15", with([](auto& in) { in.request_id = std::string(15, 'r'); }), invalid},
      {"request 257", with([](auto& in) { in.request_id = std::string(257, 'r'); }), invalid},
      {"request tab", with([](auto& in) { in.request_id = "request\t000000001"; }), invalid},
      {"request U+0085", with([](auto& in) { in.request_id = "request\u0085000000001"; }), invalid},
      {"four choices", with([&](auto& in) { in.choices.assign(4, choice); }), invalid},
      {"same index", with([&](auto& in) {
         in.choices = {choice, choice};
       }),
       "Choose each assistant action only once"},
      {"choice index 3", with([&](auto& in) { in.choices = {choice}, in.choices[0].index = 3; }), invalid},
      {"21 attendees",
       with([&](auto& in) { in.choices = {choice}, in.choices[0].attendee_emails.assign(21, "a"); }),
       invalid},
      {"attendee 255", with([&](auto& in) {
         in.choices = {choice}, in.choices[0].attendee_emails = {std::string(255, 'a')};
       }),
       invalid},
      {"recipient 255",
       with([&](auto& in) { in.choices = {choice}, in.choices[0].recipient_email = std::string(255, 'a'); }),
       invalid},
      {"no indices", with([](auto& in) { in.action_indices = std::vector<std::uint8_t>{}; }), invalid},
      {"index 3", with([](auto& in) { in.action_indices = std::vector<std::uint8_t>{3}; }), invalid},
      {"index twice", with([](auto& in) {
         in.action_indices = std::vector<std::uint8_t>{0, 0};
       }),
       invalid},
      {"other request", input(kPlanId, "request-0000-0002"), "Request key does not match the plan"},
  };
  for (const auto& c : cases) {
    auto refused = execute(c.in);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
  }
  // The longest key that is accepted, one character below the refused 257.
  EXPECT_TRUE(check_execute_input(with([](auto& in) { in.request_id = std::string(256, 'r'); })).has_value());
  // Upper-case hexadecimal digits are read too; the plan is looked up by its exact text, so the upper-case
  // spelling of a real id names no plan.
  const auto upper = with([](auto& in) {
    for (auto& ch : in.plan_id) ch = static_cast<char>(std::toupper(ch));
  });
  EXPECT_TRUE(check_execute_input(upper).has_value()) << "an upper-case plan id was refused";
  EXPECT_EQ(execute(upper).error().message, "Assistant plan expired. Ask Quillpost again");
  // None of the refusals above got as far as the runner.
  EXPECT_TRUE(ran().empty());

  ai_enabled = false;
  EXPECT_EQ(execute(input()).error().message, "AI was disabled. Review the proposed actions again");
  // Switched back on, or the next refusal would be about the disabled AI and not the receipt.
  ai_enabled = true;

  // A receipt under the request key that belongs to another plan.
  auto other = run_storage_task(core(), [](const quillpost_store::Store& store) {
    // A receipt key is the request key, a colon and the action index. This one takes the place of
    // action 1 but carries another plan's id.
    return quillpost_store::claim_assistant_action(store, "request-0000-0001:1", "another", 1, "draft_mail",
                                                   false, 0, 0);
  });
  ASSERT_TRUE(run(std::move(other)).has_value());
  // The foreign receipt concerns only action 1, yet the whole request is refused, action 0
  // included.
  EXPECT_EQ(execute(input()).error().message, "Request key belongs to another plan");
}

// Action 1 is completed under the old rules and action 0 is left open. After the update the first
// still replays its outcome, while the second is held back.
TEST_F(AssistantExecution, ChangedRulesAskForReviewWhileReceiptsStillReplay) {
  auto in = input();
  in.action_indices = std::vector<std::uint8_t>{1};
  ASSERT_TRUE(execute(in).has_value());
  // Default-constructed rules are enough: saving them is what outdates the plan.
  ASSERT_TRUE(run(ai_assistant::update_rules(core(), ai_assistant::AssistantRules{})).has_value());
  auto after = execute(input());
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->outcomes.size(), 2u);
  EXPECT_EQ(after->outcomes[0].message, "Assistant rules changed. Ask Quillpost again");
  EXPECT_EQ(after->outcomes[1].status, "draft_created");
  EXPECT_EQ(ran(), std::vector<std::string>{"1:Thursday1"});
}

// Runs an execution as its own task and hands its answer over.
boost::asio::awaitable<void> execute_into(
    Core core, ExecutionServices services, AssistantExecuteInput in,
    std::shared_ptr<std::promise<std::expected<AssistantReceipt, CoreError>>> out) {
  // The arguments are parameters held by this coroutine, so they stay alive after the test's spawn
  // call has returned.
  auto receipt = co_await execute_assistant_plan(std::move(core), std::move(services), std::move(in));
  out->set_value(std::move(receipt));
}

// The execution must read the plan only after it has the lock. A copy taken on arrival would carry
// out the Thursday version although the edit was finished first.
TEST_F(AssistantExecution, AnEditFinishedBeforeTheLockIsTheOneCarriedOut) {
  // A plan edit holds the assistant lock while the execution arrives.
  auto edit = core().assistant_lock().try_lock();
  ASSERT_TRUE(edit.has_value());
  auto answer = std::make_shared<std::promise<std::expected<AssistantReceipt, CoreError>>>();
  auto done = answer->get_future();
  // Spawned and not passed to run, which would wait here for an execution that itself waits for
  // the lock this test holds.
  runtime.spawn(execute_into(core(), services(), input(), answer));
  while (core().assistant_lock().waiter_count() == 0) std::this_thread::yield();
  // The execution is queued on the lock by now, so the replacement surely happens after its
  // arrival and before its turn.
  ASSERT_TRUE(run(plans->replace(plan("Friday"))));
  // Has to precede done.get(), which would otherwise block forever.
  edit->unlock();
  auto receipt = done.get();
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message;
  EXPECT_EQ(ran(), (std::vector<std::string>{"0:Friday0", "1:Friday1"}));
}

TEST(AssistantOutcomes, StoredFormSortsItsMembersAndReadsBackLeniently) {
  AssistantActionOutcome outcome{2,
                                 "search_results",
                                 "Found 2",
                                 std::nullopt,
                                 std::nullopt,
                                 {LocalId::from_row(5), LocalId::from_row(6)}};
  const JsonValue stored = ai_assistant::action_outcome_to_json(outcome);
  // Members come out in alphabetical order, ids as strings and absent ids as null, so equal
  // outcomes give equal text.
  EXPECT_EQ(quillpost_contracts::json::to_json_text(stored),
            R"({"draft_id":null,"event_id":null,"index":2,"message":"Found 2","search_ids":["5","6"],)"
            R"("status":"search_results"})");
  EXPECT_EQ(ai_assistant::read_action_outcome_json(stored).value(), outcome);
  // Both draft_id and event_id are missing and "later" is unknown, yet the outcome is still read.
  auto extra = quillpost_contracts::json::read_json<JsonValue>(
      R"({"index":0,"status":"queued","message":"m","search_ids":[],"later":{"x":1}})");
  EXPECT_TRUE(ai_assistant::read_action_outcome_json(extra.value()).has_value());
  // The same values by position, without member names, are refused: leniency covers members, not
  // the shape.
  auto array = quillpost_contracts::json::read_json<JsonValue>(R"([0,"queued","m",null,null,[]])");
  EXPECT_FALSE(ai_assistant::read_action_outcome_json(array.value()).has_value());
}

}  // namespace
}  // namespace quillpost_core::ai_runtime::assistant_execute
