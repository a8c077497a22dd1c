#include "quillpost_agents/tools/item_writing.hpp"

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/send_approvals.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/calendar_reading.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/calendars/contacts/contacts_service.hpp"
#include "quillpost_core/calendars/tasks/tasks_service.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_agents::tools {

namespace {

using nlohmann::json;
using quillpost_core::CoreError;

// Whether the agent asks for the appointment's invitations to be sent: "send_invitations", false when
// absent or null.
std::expected<bool, CoreError> invitations_asked(const json& arguments) {
  const auto it = arguments.find("send_invitations");
  if (it == arguments.end() || it->is_null()) return false;
  if (!it->is_boolean())
    return std::unexpected(protocol_error(quillpost_agents::texts::kInvalidRequestFields));
  return it->get<bool>();
}

// Whom the server writes to when the appointment is saved with its scheduling messages: every attendee
// of the draft and, for a change, every attendee the stored appointment had (an update, or the
// cancellation of one taken off), once each and without the organizer.
std::vector<quillpost_contracts::model::Address> invitation_recipients(
    const quillpost_core::calendar::EventDraft& draft, const quillpost_core::calendar::EventDetail* stored) {
  std::vector<quillpost_contracts::model::Address> out;
  const auto add = [&](const quillpost_contracts::model::Address& address,
                       const std::optional<quillpost_contracts::model::Address>& organizer) {
    if (organizer && same_recipient_address(address.email, organizer->email)) return;
    for (const auto& known : out) {
      if (same_recipient_address(address.email, known.email)) return;
    }
    out.push_back(address);
  };
  for (const auto& attendee : draft.attendees) add(attendee.address, draft.organizer);
  if (stored != nullptr) {
    for (const auto& attendee : stored->event.attendees) add(attendee.address, stored->event.organizer);
  }
  return out;
}

ToolOutcome events_upsert(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"draft", "send_invitations"}));
  // Every refusal of the appointment draft, its own keys included, is the one record.
  auto object = draft_object(arguments, {"id",         "calendar_id",   "expected_revision", "creation_token",
                                         "uid",        "title",         "description",       "location",
                                         "start",      "end",           "all_day",           "tz",
                                         "recurrence", "recurrence_id", "organizer",         "attendees",
                                         "reminders",  "status",        "transparency",      "meet",
                                         "attachments"});
  if (!object) co_return std::unexpected(protocol_error(quillpost_agents::texts::kInvalidRequestFields));
  auto draft = QP_CO_TRY(read_draft<quillpost_core::calendar::EventDraft>(std::move(*object)));
  auto invitations = QP_CO_TRY(invitations_asked(arguments));
  auto core = QP_CO_TRY(tool_core(context));
  QP_CO_AWAIT_CHECK(authorize_calendar(core, context.grant, draft.calendar_id));
  std::optional<quillpost_core::calendar::EventDetail> stored;
  if (!draft.id) {
    draft.creation_token = agent_creation_token(context);
  } else {
    auto found = co_await quillpost_core::calendar::get_event(core, *draft.id);
    if (!found) co_return std::unexpected(unknown_as_forbidden(std::move(found.error())));
    stored = std::move(*found);
    QP_CO_AWAIT_CHECK(authorize_calendar(core, context.grant, stored->event.calendar_id));
    if (stored->event.calendar_id != draft.calendar_id) {
      co_return std::unexpected(protocol_error(texts::kEventTransfer));
    }
  }
  if (!draft.attachments.empty()) co_return std::unexpected(protocol_error(texts::kEventAttachments));
  if (invitations) {
    // Invitations, updates and cancellations are sends: the grant's send rule decides, as for mail.
    auto recipients = invitation_recipients(draft, stored ? &*stored : nullptr);
    co_return co_await request_invitations(std::move(context), std::move(draft), std::move(recipients));
  }
  QP_CO_LET(auto saved, quillpost_core::calendar::upsert_event(core, std::move(draft), false));
  co_return encoded_event_detail(saved);
}

ToolOutcome contacts_upsert(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"draft"}));
  auto object = QP_CO_TRY(
      draft_object(arguments, {"id", "addressbook_id", "expected_revision", "creation_token", "display_name",
                               "given", "family", "org", "title", "notes", "emails", "phones", "addresses"}));
  auto draft = QP_CO_TRY(read_draft<quillpost_core::contacts::ContactDraft>(std::move(object)));
  auto core = QP_CO_TRY(tool_core(context));
  QP_CO_AWAIT_CHECK(authorize_addressbook(core, context.grant, draft.addressbook_id));
  if (!draft.id) {
    draft.creation_token = agent_creation_token(context);
  } else {
    auto stored = co_await quillpost_core::contacts::get_contact(core, *draft.id);
    if (!stored) co_return std::unexpected(unknown_as_forbidden(std::move(stored.error())));
    QP_CO_AWAIT_CHECK(authorize_addressbook(core, context.grant, stored->addressbook_id));
    if (stored->addressbook_id != draft.addressbook_id) {
      co_return std::unexpected(protocol_error(texts::kContactTransfer));
    }
  }
  QP_CO_LET(auto saved, quillpost_core::contacts::upsert_contact(core, std::move(draft)));
  co_return encoded_untrusted(saved, &mark_contact);
}

ToolOutcome tasks_upsert(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"draft"}));
  auto object = QP_CO_TRY(
      draft_object(arguments, {"id", "list_id", "expected_revision", "creation_token", "title", "description",
                               "start", "due", "tz", "status", "percent_complete", "priority"}));
  auto draft = QP_CO_TRY(read_draft<quillpost_contracts::model::TaskDraft>(std::move(object)));
  auto core = QP_CO_TRY(tool_core(context));
  QP_CO_AWAIT_CHECK(authorize_task_list(core, context.grant, draft.list_id));
  if (!draft.id) {
    draft.creation_token = agent_creation_token(context);
  } else {
    auto stored = co_await quillpost_core::tasks::get_task(core, *draft.id);
    if (!stored) co_return std::unexpected(unknown_as_forbidden(std::move(stored.error())));
    QP_CO_AWAIT_CHECK(authorize_task_list(core, context.grant, stored->task.list_id));
    if (stored->task.list_id != draft.list_id)
      co_return std::unexpected(protocol_error(texts::kTaskTransfer));
  }
  QP_CO_LET(auto saved, quillpost_core::tasks::upsert_task(core, std::move(draft)));
  co_return encoded_untrusted(saved, &mark_task);
}

}  // namespace

void add_event_writing_tools(ToolRegistry& registry) {
  registry.add(mutating_tool(
      "events_upsert",
      "Create an appointment, or change one at the revision events_get gave, from an EventDraft. No "
      "invitations are sent unless send_invitations is true; then they follow this connection's send rule "
      "(send permission, approval or allowlist, daily limit).",
      object_schema({{"draft", json{{"type", "object"}}},
                     {"send_invitations", json{{"type", json::array({"boolean", "null"})}}}},
                    {"draft"}),
      {&Permissions::calendar}, false, &events_upsert));
}

void add_contact_writing_tools(ToolRegistry& registry) {
  registry.add(mutating_tool(
      "contacts_upsert",
      "Create a contact, or change one at the revision (vcard_blob_ref) contacts_get gave, from a "
      "ContactDraft.",
      object_schema({{"draft", json{{"type", "object"}}}}, {"draft"}), {&Permissions::contacts}, false,
      &contacts_upsert));
}

void add_task_writing_tools(ToolRegistry& registry) {
  registry.add(mutating_tool("tasks_upsert",
                             "Create a task, or change one at the revision tasks_get gave, from a TaskDraft.",
                             object_schema({{"draft", json{{"type", "object"}}}}, {"draft"}),
                             {&Permissions::tasks}, false, &tasks_upsert));
}

}  // namespace quillpost_agents::tools
