/*
 * Carries out the selected actions of a stored plan in plan order and gathers one outcome for each
 * into a receipt. Each action has its own key, made from the request id and its index, and a
 * receipt stored under that key is returned in place of a second run. When the plan is gone or has
 * expired, the answer is built from stored receipts alone. Before an unrecorded action runs, its
 * rule generation and the revision of its source message are compared with those kept at planning.
 * The assistant lock is held from the plan lookup through the last action.
 */
#include "quillpost_core/assistant/ai_assistant/execution.hpp"

#include <algorithm>
#include <set>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_core/assistant/ai_assistant/rules.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/settings_store.hpp"

namespace quillpost_core::ai_assistant {

namespace json = quillpost_contracts::json;
using quillpost_contracts::model::JsonValue;

JsonValue action_outcome_to_json(const AssistantActionOutcome& outcome) {
  // Through the generic value, whose objects keep their members sorted by name.
  auto value = json::read_json<JsonValue>(json::to_json_text(outcome));
  // Text that can't be read back yields an empty JsonValue, so the caller gets no error from here.
  return value ? std::move(*value) : JsonValue{};
}

std::expected<AssistantActionOutcome, std::string> read_action_outcome_json(const JsonValue& value) {
  // Refused before the tree is built, so a stored array, string or null comes back as an error
  // text instead of a half-filled outcome.
  if (!std::holds_alternative<JsonValue::Object>(value.value))
    return std::unexpected(std::string("not an object"));
  auto read = json::from_tree<AssistantActionOutcome>(json::json_value_to_tree(value));
  if (!read) return std::unexpected(read.error().text);
  return std::move(*read);
}

}  // namespace quillpost_core::ai_assistant

namespace quillpost_core::ai_runtime::assistant_execute {

namespace {

using quillpost_contracts::identity::LocalId;

constexpr std::string_view kInvalidRequest = "Invalid assistant plan request";
constexpr std::string_view kPossiblyDone =
    "The previous action may have completed. Check Mail or Calendar before trying again";

// The outcome for an action that was held back, that failed, or whose earlier result is unknown;
// the message tells the user which.
AssistantActionOutcome review(std::uint8_t index, std::string_view message) {
  AssistantActionOutcome out;
  out.index = index;
  out.status = "review_required";
  out.message = std::string(message);
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Text that is not valid UTF-8 counts as holding a control character, so check_execute_input
// refuses it as well.
bool holds_control(std::string_view text) {
  auto characters = quillpost_platform::unicode::decode_utf8(text);
  return !characters ||
         std::any_of(characters->begin(), characters->end(), quillpost_platform::unicode::is_control);
}

// The receipt under `key`: none, or its outcome as stored (or the notice that it may have completed).
struct Replayed {
  // Empty when there is no receipt, which execute_assistant_plan takes as leave to run the action.
  std::optional<AssistantActionOutcome> outcome;
  // Set when the key was already used for a different plan; both callers then end the whole
  // request with an error.
  bool other_plan = false;
};

boost::asio::awaitable<std::expected<Replayed, CoreError>> replay_one(Core core, std::string key,
                                                                      std::string plan_id,
                                                                      std::uint8_t index) {
  // Points into this coroutine's own copy of the key, which lives in its frame until the awaited
  // storage task is done.
  const std::string* wanted = &key;
  QP_CO_LET(auto receipt, run_storage_task(core, [wanted](const quillpost_store::Store& store) {
              return quillpost_store::load_assistant_receipt(store, *wanted);
            }));
  if (!receipt) co_return Replayed{};
  if (receipt->plan_id != plan_id) co_return Replayed{std::nullopt, true};
  // A receipt without a readable result does not count as "not run": it falls through to the
  // notice that the action may have completed, and because that is an outcome, the caller does not
  // run the action again.
  if (receipt->result_json) {
    if (auto stored = ai_assistant::read_action_outcome_json(*receipt->result_json))
      co_return Replayed{*stored};
  }
  co_return Replayed{review(index, kPossiblyDone)};
}

}  // namespace

// The key has to be built the same way on execution and on replay, or stored receipts would not be
// found. Request id "abcdefghijklmnop" with index 2 gives "abcdefghijklmnop:2".
std::string request_key(std::string_view request_id, std::uint8_t index) {
  return std::string(request_id) + ":" + std::to_string(index);
}

std::expected<void, CoreError> check_execute_input(const AssistantExecuteInput& input) {
  const auto refuse = [] { return std::unexpected(protocol_error(kInvalidRequest)); };
  if (input.plan_id.size() != 48 || !std::all_of(input.plan_id.begin(), input.plan_id.end(), is_hex))
    return refuse();
  // Lengths here are bytes, not characters. The size tests come first, so an overlong id is never
  // decoded.
  if (input.request_id.size() < 16 || input.request_id.size() > 256 || holds_control(input.request_id))
    return refuse();
  if (input.choices.size() > 3) return refuse();
  if (input.action_indices) {
    const auto& indices = *input.action_indices;
    std::set<std::uint8_t> distinct(indices.begin(), indices.end());
    // The emptiness test must stay ahead of rbegin, which can't be read on an empty set. Indices
    // {0, 0} fail because the set holds one entry and the list two; {3} fails because 2 is the
    // highest index.
    if (indices.empty() || indices.size() > 3 || distinct.size() != indices.size() ||
        *distinct.rbegin() > 2) {
      return refuse();
    }
  }
  for (const auto& choice : input.choices) {
    if (choice.index > 2 || choice.attendee_emails.size() > 20) return refuse();
    if (std::any_of(choice.attendee_emails.begin(), choice.attendee_emails.end(),
                    [](const auto& e) { return e.size() > 254; })) {
      return refuse();
    }
    if (choice.recipient_email && choice.recipient_email->size() > 254) return refuse();
  }
  // Two choices for one action would leave it open which one counts, since the execution loop
  // stops at the first match.
  std::set<std::uint8_t> chosen;
  for (const auto& choice : input.choices) chosen.insert(choice.index);
  if (chosen.size() != input.choices.size()) {
    return std::unexpected(protocol_error("Choose each assistant action only once"));
  }
  return {};
}

// Names the state of a message so that a later change can be noticed. A draft at revision 7 gives
// "draft:7"; other mail gives "mime:" and the hex fingerprint. Without a cached body or a
// fingerprint there is no token, which is not an error.
boost::asio::awaitable<std::expected<std::optional<std::string>, CoreError>> source_revision_token(
    Core core, LocalId message) {
  const std::int64_t row = message.value();
  auto token = co_await run_storage_task(
      core,
      [row](const quillpost_store::Store& store)
          -> std::expected<std::optional<std::string>, quillpost_store::StoreError> {
        auto stored = QP_TRY(quillpost_store::get_message(store, row));
        if (stored.flags.draft) {
          auto draft = QP_TRY(quillpost_store::load_editable_draft(store, row));
          return "draft:" + std::to_string(draft.revision);
        }
        if (!stored.body_cached) return std::nullopt;
        auto fingerprint = QP_TRY(quillpost_store::message_fingerprint(store, row));
        if (!fingerprint) return std::nullopt;
        return "mime:" + quillpost_contracts::identity::fingerprint_to_hex(*fingerprint);
      });
  co_return token;
}

boost::asio::awaitable<std::expected<AssistantReceipt, CoreError>> replay_receipts(
    Core core, AssistantExecuteInput input) {
  // With no indices given, all three possible actions are looked up; those without a receipt are
  // left out, and only an entirely empty result is an error.
  std::vector<std::uint8_t> indices = input.action_indices.value_or(std::vector<std::uint8_t>{0, 1, 2});
  AssistantReceipt receipt{input.plan_id, input.request_id, {}};
  for (std::uint8_t index : indices) {
    QP_CO_LET(auto replayed, replay_one(core, request_key(input.request_id, index), input.plan_id, index));
    if (replayed.other_plan) co_return std::unexpected(protocol_error("Request key belongs to another plan"));
    if (replayed.outcome) receipt.outcomes.push_back(std::move(*replayed.outcome));
  }
  if (receipt.outcomes.empty())
    co_return std::unexpected(protocol_error("Assistant plan expired. Ask Quillpost again"));
  co_return receipt;
}

boost::asio::awaitable<std::expected<AssistantReceipt, CoreError>> execute_assistant_plan(
    Core core, ExecutionServices services, AssistantExecuteInput input) {
  QP_CO_CHECK(check_execute_input(input));
  // The lock comes before the copy: a plan edit that finished just before is the plan carried out.
  auto guard = co_await core.assistant_lock().lock();
  if (!guard) co_return std::unexpected(protocol_error(texts::kStorageWorkerStopped));
  auto found = co_await services.plans->find(input.plan_id);
  const auto now = quillpost_contracts::DateTime::from_sys(core.clock().now());
  // Expiry is weighed only for the plan's own request id; any other id goes on to the mismatch
  // error below. The lock is given back first, as the replay only reads receipts. This path also
  // comes before the AI switch, so past outcomes can still be fetched with AI off.
  if (!found || (found->request_id == input.request_id && now >= found->expires_at)) {
    guard->unlock();
    co_return co_await replay_receipts(core, std::move(input));
  }
  const AssistantPlan plan = std::move(*found);
  if (plan.request_id != input.request_id)
    co_return std::unexpected(protocol_error("Request key does not match the plan"));
  // A service without an ai_enabled callback counts as switched off.
  if (!services.ai_enabled || !services.ai_enabled()) {
    co_return std::unexpected(protocol_error("AI was disabled. Review the proposed actions again"));
  }
  QP_CO_LET(auto rules, ai_assistant::load_rules(core));

  AssistantReceipt receipt{plan.id, input.request_id, {}};
  // Walks the plan, not the request: actions run in plan order whatever order the indices came in,
  // and an index the plan does not have is passed over.
  for (std::size_t i = 0; i < plan.actions.size(); ++i) {
    const auto index = static_cast<std::uint8_t>(i);
    if (input.action_indices && std::find(input.action_indices->begin(), input.action_indices->end(),
                                          index) == input.action_indices->end()) {
      continue;
    }
    const std::string key = request_key(input.request_id, index);
    // Comes before the rule and source checks, so a repeated request gets its recorded outcome
    // even if the rules or the message have changed since.
    QP_CO_LET(auto replayed, replay_one(core, key, plan.id, index));
    if (replayed.other_plan) co_return std::unexpected(protocol_error("Request key belongs to another plan"));
    if (replayed.outcome) {
      receipt.outcomes.push_back(std::move(*replayed.outcome));
      continue;
    }
    if (rules.generation != plan.rule_generation) {
      receipt.outcomes.push_back(review(index, "Assistant rules changed. Ask Quillpost again"));
      continue;
    }
    const auto& action = plan.actions[i];
    if (action.source_message_id) {
      // Read afresh for each action just before it runs, so a change to the message during an
      // earlier action is noticed too.
      QP_CO_LET(auto token, source_revision_token(core, *action.source_message_id));
      if (token != action.source_revision) {
        receipt.outcomes.push_back(review(index, "The selected message changed. Ask Quillpost again"));
        continue;
      }
    }
    std::optional<AssistantActionChoice> choice;
    for (const auto& c : input.choices) {
      if (c.index == index) {
        choice = c;
        break;
      }
    }
    ActionRequest request;
    // Copied, not moved, because later rounds of the loop still need the plan and the rules.
    request.plan = plan;
    request.index = index;
    request.rules = rules;
    request.request_key = key;
    request.choice = std::move(choice);
    request.approve_once = input.approve_once;
    auto outcome = co_await services.run_action(core, std::move(request));
    // A failed action becomes a review outcome with its error text, and the remaining actions
    // still get their turn.
    receipt.outcomes.push_back(outcome ? std::move(*outcome) : review(index, outcome.error().message));
  }
  co_return receipt;
}

}  // namespace quillpost_core::ai_runtime::assistant_execute
