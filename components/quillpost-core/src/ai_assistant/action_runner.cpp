// One confirmed assistant action, carried out at most once per request key.

#include "quillpost_core/ai_assistant/action_runner.hpp"

#include "quillpost_core/ai_assistant/instruction.hpp"
#include "quillpost_core/compose/draft_writer.hpp"
#include "quillpost_core/compose/new_draft.hpp"
#include "quillpost_core/compose/send.hpp"
#include "quillpost_core/views/message_views.hpp"
#include "quillpost_store/assistant.hpp"

namespace quillpost_core::ai_runtime::assistant_execute {

namespace {

using ai_assistant::AssistantActionKind;
using ai_assistant::AssistantActionStatus;
using assistant::review_outcome;

boost::asio::awaitable<std::expected<AssistantActionOutcome, CoreError>> find_mail(Core core,
                                                                                   ActionRequest request) {
  const auto& action = request.plan.actions.at(request.index);
  if (action.search_query.empty()) co_return review_outcome(request.index, "Enter a mail search term");
  views::MessageQuery query;
  query.search = action.search_query;
  query.sort = "received_desc";
  query.offset = 0;
  query.limit = 20;
  auto page = co_await views::list_messages(core, std::move(query));
  if (!page) co_return std::unexpected(page.error());
  AssistantActionOutcome outcome;
  outcome.index = request.index;
  outcome.status = "search_results";
  outcome.message = std::to_string(page->total) + " locally known matching messages";
  for (const auto& row : page->rows) outcome.search_ids.push_back(row.id);
  co_return outcome;
}

/// Saves a planned new message or reply as a local draft between the receipt's claim and resolution, and
/// queues it for sending when `send`.
boost::asio::awaitable<std::expected<AssistantActionOutcome, CoreError>> save_mail_draft(
    Core core, ActionRequest request, bool send) {
  const auto& action = request.plan.actions.at(request.index);
  if (!action.account_id ||
      (request.choice && request.choice->account_id && *request.choice->account_id != *action.account_id)) {
    co_return std::unexpected(protocol_error("Choose a sending account"));
  }
  if (action.kind == AssistantActionKind::ComposeMail && !action.recipient) {
    co_return review_outcome(request.index, "Choose a recipient or enter its exact email address");
  }
  if (action.body.empty() || action.body.size() > 8000) {
    co_return review_outcome(request.index, "Review the message text before creating a draft");
  }
  if (action.kind == AssistantActionKind::ComposeMail &&
      action.subject.find_first_not_of(" \t") == std::string::npos) {
    co_return review_outcome(request.index, "Add a subject before creating this message");
  }
  std::optional<quillpost_contracts::identity::LocalId> source;
  if (action.kind == AssistantActionKind::ReplyMail) {
    if (!action.source_message_id)
      co_return review_outcome(request.index, "Select the message or draft first");
    source = action.source_message_id;
  }
  const auto kind =
      source ? quillpost_contracts::model::ComposeKind::Reply : quillpost_contracts::model::ComposeKind::New;
  auto skeleton = co_await compose::new_draft(core, kind, source, action.account_id);
  if (!skeleton) co_return std::unexpected(skeleton.error());
  if (skeleton->account_id != *action.account_id) {
    co_return review_outcome(request.index, "The selected account no longer owns this message");
  }
  compose::Draft draft = std::move(*skeleton);
  if (action.kind == AssistantActionKind::ComposeMail) {
    draft.to = action.to;
    draft.cc = action.cc;
    draft.bcc = action.bcc;
    draft.subject = action.subject;
  }
  draft.text = draft.text.empty() ? action.body : action.body + "\n\n" + draft.text;
  if (send) {
    if (draft.to.empty() && draft.cc.empty() && draft.bcc.empty()) {
      co_return review_outcome(request.index, "Choose a recipient before sending");
    }
    if (!action.preview_complete) {
      co_return review_outcome(request.index, "Open the full draft in the composer before sending");
    }
  }

  const std::string* key = &request.request_key;
  const AssistantPlan* plan = &request.plan;
  const std::uint8_t index = request.index;
  const std::string kind_word = send ? "send_mail" : "draft_mail";
  const std::string* kind_ptr = &kind_word;
  // A send the user approved for this run is not counted against the daily limit.
  const bool counted = send && !request.approve_once;
  const std::uint16_t limit = request.rules.daily_send_limit;
  auto claimed = co_await run_storage_task(
      core, [key, plan, index, kind_ptr, counted, limit](const quillpost_store::Store& store) {
        return quillpost_store::claim_assistant_action(store, *key, plan->id, index, *kind_ptr, counted,
                                                       limit, plan->rule_generation);
      });
  if (!claimed) co_return std::unexpected(claimed.error());
  if (!*claimed) {
    co_return review_outcome(index, "This action was already claimed. Check Mail before trying again");
  }
  auto saved = co_await compose::save_draft(core, std::move(draft));
  AssistantActionOutcome outcome;
  std::string state = "completed";
  if (saved && saved->id) {
    outcome.index = index;
    outcome.status = "draft_created";
    outcome.message = "Draft saved locally";
    outcome.draft_id = saved->id;
    const auto draft_id = *saved->id;
    co_await compose::sync_after_draft_save(core, std::move(*saved));
    if (send) {
      auto reopened = co_await compose::new_draft(core, quillpost_contracts::model::ComposeKind::New,
                                                  draft_id, action.account_id);
      if (!reopened) co_return std::unexpected(reopened.error());
      if (!reopened->revision) co_return std::unexpected(protocol_error("Saved draft has no revision"));
      auto queued =
          co_await compose::send::queue_approved_send(core, draft_id, reopened->revision, std::nullopt);
      if (queued) {
        outcome.status = "queued";
        outcome.message = "Message queued locally for sending";
      } else {
        state = "uncertain";
        outcome.status = "review_required";
        outcome.message = "Draft saved, sending needs review: " + queued.error().message;
      }
    }
  } else {
    state = "uncertain";
    const std::string reason = saved ? std::string("the draft has no id") : saved.error().message;
    outcome = review_outcome(index, "Draft outcome uncertain: " + reason + ". Check Drafts");
  }
  const auto value = ai_assistant::action_outcome_to_json(outcome);
  const auto* stored = &value;
  const std::string* state_word = &state;
  auto resolved =
      co_await run_storage_task(core, [key, state_word, stored](const quillpost_store::Store& store) {
        return quillpost_store::resolve_assistant_action(store, *key, *state_word, *stored);
      });
  if (!resolved) co_return std::unexpected(resolved.error());
  co_return outcome;
}

bool enabled(const ai::AiState& state) { return ai::status_snapshot(state).choice == ai::AiChoice::Enabled; }

}  // namespace

boost::asio::awaitable<std::expected<AssistantActionOutcome, CoreError>> execute_action(
    Core core, ActionRequest request) {
  const auto& action = request.plan.actions.at(request.index);
  const auto index = request.index;
  if (!request.approve_once) {
    if (request.choice && request.choice->send_now) {
      co_return review_outcome(index, "Choose Send now or Save draft for this message");
    }
    if (action.status != AssistantActionStatus::Ready) {
      co_return review_outcome(index, "Review the proposed action and its missing details");
    }
  }
  switch (action.kind) {
    case AssistantActionKind::SummarizeThread: {
      AssistantActionOutcome outcome;
      outcome.index = index;
      outcome.status = "summary";
      outcome.message = action.body;
      co_return outcome;
    }
    case AssistantActionKind::FindMail:
      co_return co_await find_mail(std::move(core), std::move(request));
    case AssistantActionKind::NeedsClarification:
      co_return review_outcome(index, action.question);
    case AssistantActionKind::ComposeMail:
    case AssistantActionKind::ReplyMail: {
      const bool send =
          request.choice && request.choice->send_now ? *request.choice->send_now : action.send_requested;
      // Sending is carried out only when the user approved this one run.
      if (send && !request.approve_once) co_return review_outcome(index, "Confirm sending this message now");
      co_return co_await save_mail_draft(std::move(core), std::move(request), send);
    }
    case AssistantActionKind::ReviseDraft:
    case AssistantActionKind::CreateEvent:
      break;
  }
  co_return review_outcome(index, "This action cannot be carried out by the assistant yet");
}

ExecutionServices local_execution(ai::AiStatePtr state, ai::AiRuntimePtr runtime) {
  ExecutionServices services;
  services.plans = runtime->assistant_plans;
  services.ai_enabled = [state] { return enabled(*state); };
  services.run_action = [](Core core, ActionRequest request) {
    return execute_action(std::move(core), std::move(request));
  };
  return services;
}

}  // namespace quillpost_core::ai_runtime::assistant_execute
