/*
 * Applies a user's edit to one action of a stored assistant plan: revised message text, or another
 * sending account. Both edits test their input, then go through `open_plan_edit`, which takes the
 * assistant lock and confirms that the plan is still current and the action not yet done. They
 * build a fresh draft skeleton for the account, recompute the preview from it and put the whole
 * plan back in the register. The lock lives in the `PlanEdit` until the edit returns, so reading
 * and storing the plan form one step for whoever takes the same lock. An edit that fails on the
 * way returns before the plan is put back.
 */
#include "quillpost_core/assistant/ai_assistant/plan_edits.hpp"

#include "instruction_text.hpp"
#include "quillpost_core/assistant/ai_assistant/raw_plan.hpp"
#include "quillpost_core/assistant/ai_assistant/recipients.hpp"
#include "quillpost_core/assistant/ai_assistant/rules.hpp"
#include "quillpost_core/mail/compose/new_draft.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/settings_store.hpp"

namespace quillpost_core::ai_assistant {

namespace {

using ai_runtime::assistant_execute::request_key;

// Both edits refuse an action of another kind, since only these have a body and a sending account
// to change.
bool is_mail(AssistantActionKind kind) {
  return kind == AssistantActionKind::ComposeMail || kind == AssistantActionKind::ReplyMail ||
         kind == AssistantActionKind::ReviseDraft;
}

/// A stored plan taken for an edit of one of its actions; the assistant lock is held while it lives.
struct PlanEdit {
  quillpost_platform::AsyncMutexGuard guard;
  AssistantPlan plan;
};

/// Takes the assistant lock and the stored plan `plan_id` of `request_id` for an edit of its action `index`.
/// Errors: "Assistant plan expired. Ask Quillpost again" (also for another request's plan), "Assistant rules
/// changed. Ask Quillpost again", "This action was already completed", "Choose a proposed action".
boost::asio::awaitable<std::expected<PlanEdit, CoreError>> open_plan_edit(
    Core core, std::shared_ptr<ai_runtime::assistant_execute::AssistantPlanRegister> plans,
    std::string plan_id, std::string request_id, std::uint8_t index) {
  // Taken before the plan is looked up; otherwise two edits could start from the same plan and the
  // later `put` would undo the earlier one.
  auto guard = co_await core.assistant_lock().lock();
  if (!guard) co_return std::unexpected(protocol_error(texts::kStorageWorkerStopped));
  auto found = co_await plans->find(plan_id);
  const auto now = quillpost_contracts::DateTime::from_sys(core.clock().now());
  // A plan is already expired at the exact moment of `expires_at`. A missing plan, another
  // request's plan and an expired one share a message, so the caller cannot tell them apart.
  if (!found || found->request_id != request_id || now >= found->expires_at) {
    co_return std::unexpected(protocol_error("Assistant plan expired. Ask Quillpost again"));
  }
  PlanEdit edit{.guard = std::move(*guard), .plan = std::move(*found)};
  QP_CO_LET(auto rules, load_rules(core));
  // The plan was made under one generation of the rules; after a change it is refused instead of
  // being adapted.
  if (rules.generation != edit.plan.rule_generation) {
    co_return std::unexpected(protocol_error("Assistant rules changed. Ask Quillpost again"));
  }
  const std::string key = request_key(request_id, index);
  // The task gets a pointer to `key`, which lives in this coroutine's frame and so outlasts the
  // awaited task.
  const std::string* k = &key;
  QP_CO_LET(auto receipt, run_storage_task(core, [k](const quillpost_store::Store& store) {
              return quillpost_store::load_assistant_receipt(store, *k);
            }));
  // A receipt under this request and index means the action has been carried out, and editing it
  // would no longer change anything.
  if (receipt) co_return std::unexpected(protocol_error("This action was already completed"));
  // Callers index `plan.actions` without a test of their own and rely on this one: with two
  // actions, 0 and 1 pass and 2 is refused.
  if (index >= edit.plan.actions.size())
    co_return std::unexpected(protocol_error("Choose a proposed action"));
  co_return edit;
}

/// The new draft that the mail action of `kind` starts from in `account`: a reply to or a revision of
/// `source`, or a new message. Errors: "Select the message or draft first" (a reply or revision without
/// its source), "The selected account cannot own this message", and those of the new draft.
boost::asio::awaitable<std::expected<quillpost_contracts::model::Draft, CoreError>> action_skeleton(
    Core core, AssistantActionKind kind, std::optional<quillpost_contracts::identity::LocalId> source,
    quillpost_contracts::identity::LocalId account) {
  if (kind == AssistantActionKind::ComposeMail) {
    // A new message must not start from whatever message the action happens to carry.
    source.reset();
  } else if (!source) {
    co_return std::unexpected(protocol_error("Select the message or draft first"));
  }
  // A revision also uses New; what sets it apart from a new message is the source that goes along.
  const auto compose_kind = kind == AssistantActionKind::ReplyMail
                                ? quillpost_contracts::model::ComposeKind::Reply
                                : quillpost_contracts::model::ComposeKind::New;
  QP_CO_LET(auto skeleton, compose::new_draft(core, compose_kind, source, account));
  // The new draft may come back under a different account than the one asked for; accepting it
  // would send from an account the user did not choose.
  if (skeleton.account_id != account) {
    co_return std::unexpected(protocol_error("The selected account cannot own this message"));
  }
  co_return skeleton;
}

}  // namespace

// The action must already have an account, so `select_plan_account` has to come first when the
// planner left that open.
boost::asio::awaitable<std::expected<AssistantPlan, CoreError>> update_plan_content(
    Core core, std::shared_ptr<ai_runtime::assistant_execute::AssistantPlanRegister> plans, bool ai_enabled,
    AssistantMailEditInput input) {
  namespace text = ai_runtime::assistant::detail;
  // A view into `input.body`, which must stay unchanged until the action takes its copy.
  const std::string_view trimmed_body = text::trim(input.body);
  // Runs before the lock is taken. The sizes count bytes of the untrimmed text, so a body of 8000
  // two-byte letters is 16000 and refused.
  if (!ai_enabled || input.plan_id.size() != 48 || input.request_id.size() > 256 || trimmed_body.empty() ||
      input.body.size() > 8000 || input.subject.size() > 500 || input.body.find('\0') != std::string::npos) {
    co_return std::unexpected(protocol_error("Check the revised message content"));
  }
  QP_CO_LET(auto edit, open_plan_edit(core, plans, input.plan_id, input.request_id, input.index));
  AssistantPlan& plan = edit.plan;
  AssistantAction& action = plan.actions[input.index];
  if (!is_mail(action.kind)) co_return std::unexpected(protocol_error("Choose a mail action to revise"));
  if (action.kind != AssistantActionKind::ComposeMail) {
    // Compared exactly, without trimming: the caller has to hand back the subject as the plan
    // holds it.
    if (input.subject != action.subject) {
      co_return std::unexpected(protocol_error("The reply subject cannot be changed here"));
    }
  } else {
    const std::string_view subject = text::trim(input.subject);
    if (subject.empty()) co_return std::unexpected(protocol_error("Add a subject to the revised message"));
    action.subject = std::string(subject);
  }
  if (!action.account_id) co_return std::unexpected(protocol_error("Choose a sending account first"));
  QP_CO_LET(auto skeleton, action_skeleton(core, action.kind, action.source_message_id, *action.account_id));
  action.body = std::string(trimmed_body);
  // A revision replaces the draft's text, so the body is the whole preview. A new message or reply
  // gets the skeleton's text after a blank line: "Thanks" becomes "Thanks", an empty line, then
  // that text.
  action.preview_body =
      action.kind == AssistantActionKind::ReviseDraft ? action.body : action.body + "\n\n" + skeleton.text;
  action.preview_complete = true;
  // Even an action that was Ready goes back to review, as its text is no longer what was planned.
  action.status = AssistantActionStatus::NeedsReview;
  action.question = "Review the revised message before creating it";
  ai_runtime::assistant::truncate_preview_body(action);
  // Copied before the move into the register; `plan` must not be read after that.
  AssistantPlan answer = plan;
  co_await plans->put(std::move(plan));
  co_return answer;
}

boost::asio::awaitable<std::expected<AssistantPlan, CoreError>> select_plan_account(
    Core core, std::shared_ptr<ai_runtime::assistant_execute::AssistantPlanRegister> plans, bool ai_enabled,
    AssistantAccountSelectionInput input) {
  if (input.plan_id.size() != 48 || input.request_id.size() > 256) {
    co_return std::unexpected(protocol_error("Invalid assistant plan"));
  }
  if (!ai_enabled) co_return std::unexpected(protocol_error("AI was disabled. Ask Quillpost again"));
  QP_CO_LET(auto edit, open_plan_edit(core, plans, input.plan_id, input.request_id, input.index));
  AssistantPlan& plan = edit.plan;
  AssistantAction& action = plan.actions[input.index];
  const auto& choices = action.account_choices;
  // The account has to be among the choices stored with the action, so a caller cannot bring in
  // one the planner never offered.
  if (!is_mail(action.kind) || std::find(choices.begin(), choices.end(), input.account_id) == choices.end()) {
    co_return std::unexpected(protocol_error("Choose an available sending account"));
  }
  QP_CO_LET(auto skeleton, action_skeleton(core, action.kind, action.source_message_id, input.account_id));
  action.account_id = input.account_id;
  // For a reply or revision these fields follow from the source message and the account. A new
  // message keeps the subject and recipient that were planned.
  if (action.kind != AssistantActionKind::ComposeMail) {
    action.subject = skeleton.subject;
    action.to = skeleton.to;
    action.cc = skeleton.cc;
    action.bcc = skeleton.bcc;
    // Emptied first, or choosing an account twice would list the names twice.
    action.attachment_names.clear();
    for (const auto& attachment : skeleton.attachments) {
      action.attachment_names.push_back(attachment.filename.value_or("Attachment"));
    }
  }
  action.preview_body =
      action.kind == AssistantActionKind::ReviseDraft ? action.body : action.body + "\n\n" + skeleton.text;
  action.preview_complete = true;
  if (action.recipient) {
    // The candidates depend on the account (its directory is searched): the term is looked up again.
    QP_CO_LET(auto resolved, resolve_recipient(core, input.account_id, action.recipient->term));
    action.recipient = std::move(resolved);
  }
  // Settled means there is no recipient to look up, or the lookup picked one by itself; several
  // open candidates do not count.
  const bool recipient_settled = !action.recipient || action.recipient->auto_selected.has_value();
  // Otherwise the status stays as it was: a new message with a body but no subject does not become
  // Ready by choosing an account.
  if (!action.body.empty() && (action.kind != AssistantActionKind::ComposeMail || !action.subject.empty()) &&
      recipient_settled) {
    action.status = AssistantActionStatus::Ready;
  }
  ai_runtime::assistant::truncate_preview_body(action);
  AssistantPlan answer = plan;
  co_await plans->put(std::move(plan));
  co_return answer;
}

}  // namespace quillpost_core::ai_assistant
