// One confirmed assistant action, carried out at most once per request key.

#include "quillpost_core/assistant/ai_assistant/action_runner.hpp"

#include <algorithm>

#include "instruction_text.hpp"
#include "quillpost_core/assistant/ai_assistant/instruction.hpp"
#include "quillpost_core/assistant/ai_assistant/recipients.hpp"
#include "quillpost_core/assistant/ai_assistant/rules.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/mail/compose/draft_writer.hpp"
#include "quillpost_core/mail/compose/new_draft.hpp"
#include "quillpost_core/mail/compose/send.hpp"
#include "quillpost_core/mail/views/message_views.hpp"
#include "quillpost_core/object/listings.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/text_values.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/settings_store.hpp"

namespace quillpost_core::ai_runtime::assistant_execute {

std::optional<std::string> pick_recipient_address(
    const ai_assistant::AssistantRecipientResolution& resolution, const std::optional<std::string>& chosen) {
  if (chosen) {
    if (ai_assistant::is_email_address(*chosen)) return *chosen;
    return std::nullopt;
  }
  if (resolution.auto_selected && *resolution.auto_selected < resolution.candidates.size()) {
    return resolution.candidates[*resolution.auto_selected].email;
  }
  return std::nullopt;
}

namespace {
bool same_ignoring_ascii_case(std::string_view a, std::string_view b);
}  // namespace

boost::asio::awaitable<std::expected<std::optional<std::string>, CoreError>> confirm_recipient(
    Core core, std::optional<quillpost_contracts::identity::LocalId> account,
    ai_assistant::AssistantRecipientResolution resolution, std::optional<std::string> chosen,
    bool approve_once) {
  auto picked = pick_recipient_address(resolution, chosen);
  if (!picked || approve_once) co_return picked;
  // The same term looked up now must still choose this address by itself.
  auto looked_up = co_await ai_assistant::resolve_recipient(core, account, resolution.term);
  auto fresh = QP_CO_TRY(std::move(looked_up));
  if (!fresh.auto_selected || *fresh.auto_selected >= fresh.candidates.size()) co_return std::nullopt;
  const auto& candidate = fresh.candidates[*fresh.auto_selected];
  if (!same_ignoring_ascii_case(candidate.email, *picked)) co_return std::nullopt;
  co_return candidate.email;
}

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
  QP_CO_LET(auto page, views::list_messages(core, std::move(query)));
  AssistantActionOutcome outcome;
  outcome.index = request.index;
  outcome.status = "search_results";
  outcome.message = std::to_string(page.total) + " locally known matching messages";
  for (const auto& row : page.rows) outcome.search_ids.push_back(row.id);
  co_return outcome;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto fold = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return fold(x) == fold(y);
         });
}

std::vector<std::string> lowered_addresses(const std::vector<quillpost_contracts::model::Address>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& address : list) {
    std::string email = address.email;
    for (char& c : email) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back(std::move(email));
  }
  return out;
}

/// Claims the receipt of `request` under `kind_word`, counted against the daily send limit when `counted`.
boost::asio::awaitable<std::expected<bool, CoreError>> claim_receipt(Core core, ActionRequest request,
                                                                     std::string kind_word, bool counted) {
  const std::string* key = &request.request_key;
  const AssistantPlan* plan = &request.plan;
  const std::uint8_t index = request.index;
  const std::string* kind_ptr = &kind_word;
  const std::uint16_t limit = request.rules.daily_send_limit;
  co_return co_await run_storage_task(
      core, [key, plan, index, kind_ptr, counted, limit](const quillpost_store::Store& store) {
        return quillpost_store::claim_assistant_action(store, *key, plan->id, index, *kind_ptr, counted,
                                                       limit, plan->rule_generation);
      });
}

/// Writes `outcome` into the receipt under `key` in `state` and answers it.
boost::asio::awaitable<std::expected<AssistantActionOutcome, CoreError>> resolve_receipt(
    Core core, std::string key, std::string state, AssistantActionOutcome outcome) {
  const auto value = ai_assistant::action_outcome_to_json(outcome);
  const auto* stored = &value;
  const std::string* key_ptr = &key;
  const std::string* state_word = &state;
  QP_CO_AWAIT_CHECK(
      run_storage_task(core, [key_ptr, state_word, stored](const quillpost_store::Store& store) {
        return quillpost_store::resolve_assistant_action(store, *key_ptr, *state_word, *stored);
      }));
  co_return outcome;
}

/// Fills the opened `draft` with the planned message, or answers why it needs the user's review first: the
/// opened reply or revision must still be what the plan showed, a send needs recipients (and, without the
/// user's approval of this run, the rules' consent), and the text to be saved must be the preview.
std::optional<std::string> settle_mail_draft(compose::Draft& draft, const ActionRequest& request,
                                             const std::optional<std::string>& confirmed, bool send) {
  const auto& action = request.plan.actions.at(request.index);
  const bool revise = action.kind == AssistantActionKind::ReviseDraft;
  if (action.kind == AssistantActionKind::ComposeMail) {
    draft.to = {quillpost_contracts::model::Address{std::nullopt, *confirmed}};
    draft.subject = action.subject;
  } else {
    // What is saved must be what the plan showed: the same people, attachments and subject.
    std::vector<std::string> names;
    for (const auto& attachment : draft.attachments)
      names.push_back(attachment.filename.value_or("Attachment"));
    if (lowered_addresses(draft.to) != lowered_addresses(action.to) ||
        lowered_addresses(draft.cc) != lowered_addresses(action.cc) ||
        lowered_addresses(draft.bcc) != lowered_addresses(action.bcc) || names != action.attachment_names ||
        draft.subject != action.subject) {
      return std::string("Reply or draft details changed. Ask Quillpost again");
    }
  }
  if (send) {
    std::vector<std::string> recipients;
    for (const auto* list : {&draft.to, &draft.cc, &draft.bcc}) {
      for (const auto& address : *list) recipients.push_back(address.email);
    }
    if (recipients.empty()) return std::string("Choose a recipient before sending");
    if (!request.approve_once &&
        !ai_assistant::rules_allow_automatic_send(request.rules, *action.account_id, recipients)) {
      return std::string("Sending is outside the configured account, recipient or daily rules");
    }
  }
  if (revise) {
    draft.text = action.body;
    draft.html.reset();
  } else {
    // The new text stands above what the draft opened with (the signature, the quoted message), in both
    // parts; the HTML part carries the text escaped, so nothing the model wrote becomes markup.
    draft.text = action.body + "\n\n" + draft.text;
    draft.html = "<div>" + escape_html_text(action.body) + "</div>" + draft.html.value_or("");
  }
  // What is saved must be what the plan showed; a preview that was cut cannot be compared, so its draft is
  // saved only with the user's approval of this run and is not sent from here.
  if (action.preview_complete) {
    if (draft.text != action.preview_body) {
      return std::string("The reply or signature changed. Ask Quillpost again");
    }
  } else if (send || !request.approve_once) {
    return std::string("Open the full draft in the composer before sending");
  }

  return std::nullopt;
}

/// Saves a planned new message, reply or revised draft as a local draft between the receipt's claim and
/// resolution, and queues a new message or reply for sending when `send`. Sending without the user's
/// approval of this run needs a short direct send command and the rules' account, recipients and daily
/// limit; a revised draft is saved only with that approval and never sent from here.
boost::asio::awaitable<std::expected<AssistantActionOutcome, CoreError>> save_mail_draft(
    Core core, ActionRequest request, bool send) {
  const auto& action = request.plan.actions.at(request.index);
  const bool revise = action.kind == AssistantActionKind::ReviseDraft;
  if (!request.approve_once && !assistant::scan_instruction_intent(request.plan.instruction, action)) {
    co_return review_outcome(request.index, "Confirm that this action matches your request");
  }
  if (!action.account_id ||
      (request.choice && request.choice->account_id && *request.choice->account_id != *action.account_id)) {
    co_return std::unexpected(protocol_error("Choose a sending account"));
  }
  std::optional<std::string> confirmed;
  if (action.recipient) {
    // Settled before the call: a conditional's temporary in the call of a coroutine is not kept safely.
    std::optional<std::string> chosen;
    if (request.choice) chosen = request.choice->recipient_email;
    QP_CO_LET(auto address,
              confirm_recipient(core, action.account_id, *action.recipient, chosen, request.approve_once));
    confirmed = std::move(address);
  }
  if (action.kind == AssistantActionKind::ComposeMail && !confirmed) {
    co_return review_outcome(request.index, "Choose a recipient or enter its exact email address");
  }
  if (action.body.empty() || action.body.size() > 8000) {
    co_return review_outcome(request.index, "Review the message text before creating a draft");
  }
  if (action.kind == AssistantActionKind::ComposeMail && assistant::detail::trim(action.subject).empty()) {
    co_return review_outcome(request.index, "Add a subject before creating this message");
  }
  if (revise && send) {
    co_return review_outcome(
        request.index,
        "Open the revised draft in the composer to review all recipients and attachments before sending");
  }
  if (send && !request.approve_once && !assistant::is_direct_send_command(request.plan.instruction)) {
    co_return review_outcome(request.index, "Confirm sending this message now");
  }
  // A draft is saved without approval only when the rules allow it or the instruction asks for one; a
  // revised draft never is.
  if (!send && !request.approve_once &&
      ((!request.rules.auto_create_drafts && !assistant::scan_draft_wording(request.plan.instruction)) ||
       revise)) {
    co_return review_outcome(request.index, "Review and approve this draft");
  }
  std::optional<quillpost_contracts::identity::LocalId> source;
  if (action.kind != AssistantActionKind::ComposeMail) {
    if (!action.source_message_id)
      co_return review_outcome(request.index, "Select the message or draft first");
    source = action.source_message_id;
  }
  const auto kind = action.kind == AssistantActionKind::ReplyMail
                        ? quillpost_contracts::model::ComposeKind::Reply
                        : quillpost_contracts::model::ComposeKind::New;
  QP_CO_LET(auto skeleton, compose::new_draft(core, kind, source, action.account_id));
  if (skeleton.account_id != *action.account_id) {
    co_return review_outcome(request.index, "The selected account no longer owns this message");
  }
  compose::Draft draft = std::move(skeleton);
  if (auto review = settle_mail_draft(draft, request, confirmed, send)) {
    co_return review_outcome(request.index, std::move(*review));
  }

  const std::uint8_t index = request.index;
  const std::string key = request.request_key;
  // A send the user approved for this run is not counted against the daily limit.
  const bool counted = send && !request.approve_once;
  QP_CO_LET(auto claimed, claim_receipt(core, request, send ? "send_mail" : "draft_mail", counted));
  if (!claimed) {
    co_return review_outcome(index, "This action was already claimed. Check Mail before trying again");
  }
  auto saved = co_await compose::save_draft(core, std::move(draft));
  if (!saved) {
    co_return co_await resolve_receipt(
        core, key, "uncertain",
        review_outcome(index, "Draft outcome uncertain: " + saved.error().message + ". Check Drafts"));
  }
  AssistantActionOutcome outcome;
  outcome.index = index;
  outcome.status = "draft_created";
  outcome.message = "Draft saved locally";
  outcome.draft_id = saved->id;
  std::string state = "completed";
  if (send) {
    if (!saved->id) co_return std::unexpected(protocol_error("Saved draft has no local ID"));
    const auto draft_id = *saved->id;
    QP_CO_LET(auto reopened, compose::new_draft(core, quillpost_contracts::model::ComposeKind::New, draft_id,
                                                action.account_id));
    if (!reopened.revision) co_return std::unexpected(protocol_error("Saved draft has no revision"));
    auto queued =
        co_await compose::send::queue_approved_send(core, draft_id, reopened.revision, std::nullopt);
    if (queued) {
      outcome.status = "queued";
      outcome.message = "Message queued locally for sending";
    } else {
      state = "uncertain";
      outcome.status = "review_required";
      outcome.message = "Draft saved, sending needs review: " + queued.error().message;
    }
  }
  co_return co_await resolve_receipt(core, key, std::move(state), std::move(outcome));
}

/// Stores a planned appointment in its chosen writable calendar between the receipt's claim and
/// resolution. The creation token is the request key, so the calendar itself also answers a repeated
/// creation with the appointment made the first time.
boost::asio::awaitable<std::expected<AssistantActionOutcome, CoreError>> create_appointment(
    Core core, ActionRequest request) {
  namespace text = assistant::detail;
  namespace model = quillpost_contracts::model;
  const auto& action = request.plan.actions.at(request.index);
  const std::uint8_t index = request.index;
  const std::string location =
      request.choice && request.choice->location ? *request.choice->location : action.location;
  if (location.size() > 500 || location.find('\0') != std::string::npos) {
    co_return std::unexpected(protocol_error("Enter a location of at most 500 characters"));
  }
  if (!request.approve_once && !assistant::scan_instruction_intent(request.plan.instruction, action)) {
    co_return review_outcome(index, "Confirm that this appointment matches your request");
  }
  const auto calendar_id = assistant::chosen_calendar(action, request.choice);
  if (!calendar_id) co_return std::unexpected(protocol_error("Choose a writable calendar"));
  if (!action.start || !action.end || !(*action.start < *action.end)) {
    co_return review_outcome(index, "Choose an unambiguous appointment time");
  }
  if (text::trim(action.title).empty()) co_return review_outcome(index, "Add an appointment title");
  std::vector<model::Attendee> attendees;
  for (std::size_t i = 0; i < action.attendees.size(); ++i) {
    std::optional<std::string> chosen;
    if (request.choice && i < request.choice->attendee_emails.size())
      chosen = request.choice->attendee_emails[i];
    if (chosen && *chosen == "__remove__") continue;
    QP_CO_LET(auto address,
              confirm_recipient(core, action.account_id, action.attendees[i], chosen, request.approve_once));
    if (!address) co_return review_outcome(index, "Choose every attendee's exact email address");
    model::Attendee attendee;
    attendee.address = model::Address{std::nullopt, std::move(*address)};
    attendee.rsvp = true;
    attendees.push_back(std::move(attendee));
  }
  if (!request.approve_once &&
      !(request.rules.auto_create_events && (attendees.empty() || request.rules.auto_send_invitations))) {
    co_return review_outcome(index, "Review and approve this appointment and its invitations");
  }
  QP_CO_LET(auto calendars, calendar::list_calendars(core));
  const auto found = std::find_if(calendars.begin(), calendars.end(),
                                  [&](const auto& view) { return view.calendar.id == *calendar_id; });
  if (found == calendars.end() || !found->calendar.can_write) {
    co_return review_outcome(index, "The selected calendar is no longer writable");
  }
  std::string description = action.body;
  if (action.meet && description.find(action.meet->url) == std::string::npos) {
    if (!description.empty()) description += "\n\n";
    description += "Join meeting: " + action.meet->url;
  }
  calendar::EventDraft event;
  event.calendar_id = *calendar_id;
  event.creation_token = request.request_key;
  event.title = action.title;
  event.description = std::move(description);
  const auto trimmed = text::trim(location);
  event.location = !trimmed.empty() ? std::string(trimmed) : action.meet ? action.meet->url : std::string();
  event.start = *action.start;
  event.end = *action.end;
  event.tz = action.timezone;
  event.attendees = std::move(attendees);
  event.meet = action.meet;
  const bool invite = !event.attendees.empty();

  const std::string key = request.request_key;
  QP_CO_LET(auto claimed, claim_receipt(core, request, "create_event", false));
  if (!claimed) {
    co_return review_outcome(index,
                             "This appointment was already claimed. Check Calendar before trying again");
  }
  auto stored = co_await calendar::upsert_event(core, std::move(event), invite);
  if (!stored) {
    co_return co_await resolve_receipt(
        core, key, "uncertain",
        review_outcome(index,
                       "Appointment outcome uncertain: " + stored.error().message + ". Check Calendar"));
  }
  AssistantActionOutcome outcome;
  outcome.index = index;
  outcome.status = "event_created";
  outcome.message = "Appointment saved locally; calendar synchronization is pending";
  outcome.event_id = stored->event.id;
  co_return co_await resolve_receipt(core, key, "completed", std::move(outcome));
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
    case AssistantActionKind::ReplyMail:
    case AssistantActionKind::ReviseDraft: {
      const bool send =
          request.choice && request.choice->send_now ? *request.choice->send_now : action.send_requested;
      co_return co_await save_mail_draft(std::move(core), std::move(request), send);
    }
    case AssistantActionKind::CreateEvent:
      co_return co_await create_appointment(std::move(core), std::move(request));
  }
  co_return review_outcome(index, "Review the proposed action and its missing details");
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
