#pragma once
// The assistant's plan, the user's confirmation of it and what carrying it out did.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/assistant.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_core/ai/ai_assistant/record_module.hpp"

namespace quillpost_core::ai_assistant {

using quillpost_contracts::model::AssistantAction;
using quillpost_contracts::model::AssistantActionKind;
using quillpost_contracts::model::AssistantActionStatus;
using quillpost_contracts::model::AssistantRecipientCandidate;
using quillpost_contracts::model::AssistantRecipientResolution;
using quillpost_contracts::model::AssistantRecipientSource;
using quillpost_contracts::model::AssistantRules;

/// A plan of at most three proposed actions, kept in memory until it expires.
struct AssistantPlan {
  std::string id;
  std::string request_id;
  std::string instruction;
  quillpost_contracts::DateTime created_at;
  quillpost_contracts::DateTime expires_at;
  /// The rules generation the plan was made under; a plan is not acted on once the rules changed.
  std::uint64_t rule_generation = 0;
  std::vector<AssistantAction> actions;

  friend bool operator==(const AssistantPlan&, const AssistantPlan&) = default;
  friend constexpr auto describe(std::type_identity<AssistantPlan>) {
    namespace r = quillpost_contracts::reflect;
    using P = AssistantPlan;
    return r::strict_record<P>(
        {"AssistantPlan", kAssistantModule}, r::field("id", &P::id), r::field("request_id", &P::request_id),
        r::field("instruction", &P::instruction), r::field("created_at", &P::created_at),
        r::field("expires_at", &P::expires_at), r::field("rule_generation", &P::rule_generation),
        r::field("actions", &P::actions));
  }
};

/// What the user chose for one action before confirming.
struct AssistantActionChoice {
  std::uint8_t index = 0;
  std::optional<quillpost_contracts::identity::LocalId> account_id;
  std::optional<quillpost_contracts::identity::LocalId> calendar_id;
  std::optional<std::string> location;
  std::optional<std::string> recipient_email;
  std::vector<std::string> attendee_emails;
  std::optional<bool> send_now;

  friend bool operator==(const AssistantActionChoice&, const AssistantActionChoice&) = default;
  friend constexpr auto describe(std::type_identity<AssistantActionChoice>) {
    namespace r = quillpost_contracts::reflect;
    using C = AssistantActionChoice;
    return r::strict_record<C>(
        {"AssistantActionChoice", kAssistantModule}, r::field("index", &C::index),
        r::field("account_id", &C::account_id), r::field("calendar_id", &C::calendar_id),
        r::field("location", &C::location, r::kDefaultWhenMissing),
        r::field("recipient_email", &C::recipient_email), r::field("attendee_emails", &C::attendee_emails),
        r::field("send_now", &C::send_now, r::kDefaultWhenMissing));
  }
};

/// The user's confirmation of a plan.
struct AssistantExecuteInput {
  std::string plan_id;
  std::string request_id;
  std::vector<AssistantActionChoice> choices;
  /// The user approves the chosen actions for this one execution.
  bool approve_once = false;
  /// The actions to carry out; absent means all of them.
  std::optional<std::vector<std::uint8_t>> action_indices;

  friend bool operator==(const AssistantExecuteInput&, const AssistantExecuteInput&) = default;
  friend constexpr auto describe(std::type_identity<AssistantExecuteInput>) {
    namespace r = quillpost_contracts::reflect;
    using I = AssistantExecuteInput;
    return r::strict_record<I>({"AssistantExecuteInput", kAssistantModule}, r::field("plan_id", &I::plan_id),
                               r::field("request_id", &I::request_id), r::field("choices", &I::choices),
                               r::field("approve_once", &I::approve_once),
                               r::field("action_indices", &I::action_indices, r::kDefaultWhenMissing));
  }
};

/// What became of one action.
struct AssistantActionOutcome {
  std::uint8_t index = 0;
  /// "review_required", "draft_created", "queued", "event_created", "summary" or "search_results".
  std::string status;
  std::string message;
  std::optional<quillpost_contracts::identity::LocalId> draft_id;
  std::optional<quillpost_contracts::identity::LocalId> event_id;
  std::vector<quillpost_contracts::identity::LocalId> search_ids;

  friend bool operator==(const AssistantActionOutcome&, const AssistantActionOutcome&) = default;
  friend constexpr auto describe(std::type_identity<AssistantActionOutcome>) {
    namespace r = quillpost_contracts::reflect;
    using O = AssistantActionOutcome;
    return r::record<O>({"AssistantActionOutcome", kAssistantModule}, r::field("index", &O::index),
                        r::field("status", &O::status), r::field("message", &O::message),
                        r::field("draft_id", &O::draft_id), r::field("event_id", &O::event_id),
                        r::field("search_ids", &O::search_ids));
  }
};

/// The answer of an execution: one outcome for each action handled, in plan order.
struct AssistantReceipt {
  std::string plan_id;
  std::string request_id;
  std::vector<AssistantActionOutcome> outcomes;

  friend bool operator==(const AssistantReceipt&, const AssistantReceipt&) = default;
  friend constexpr auto describe(std::type_identity<AssistantReceipt>) {
    namespace r = quillpost_contracts::reflect;
    using R = AssistantReceipt;
    return r::record<R>({"AssistantReceipt", kAssistantModule}, r::field("plan_id", &R::plan_id),
                        r::field("request_id", &R::request_id), r::field("outcomes", &R::outcomes));
  }
};

}  // namespace quillpost_core::ai_assistant
