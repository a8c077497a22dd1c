/*
 * Three agent tools create or change an appointment, a contact and a task, and the public
 * functions at the end put them into a registry. A call checks the argument names, turns the draft
 * into a typed value, authorizes the container the draft names, then saves through the core
 * service and encodes what was saved. A draft without an id is a creation. One with an id is a
 * change, for which the stored item's own container is authorized too and has to equal the
 * draft's. The save comes last, so a refused check leaves nothing written.
 */
#include "quillpost_agents/tools/item_writing.hpp"

#include "quillpost_agents/agent_errors.hpp"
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

ToolOutcome events_upsert(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"draft"}));
  // The draft reader alone decides (an object or the array of its values); every refusal is the one record.
  const auto given = arguments.find("draft");
  // An absent draft is passed on as null, so the reader is called in either case and the end
  // iterator is not dereferenced.
  auto draft = QP_CO_TRY(
      read_draft<quillpost_core::calendar::EventDraft>(given == arguments.end() ? json(nullptr) : *given));
  auto core = QP_CO_TRY(tool_core(context));
  // The calendar id comes from the caller, so it is held against the grant before a creation or a
  // change relies on it.
  QP_CO_AWAIT_CHECK(authorize_calendar(core, context.grant, draft.calendar_id));
  if (!draft.id) {
    // The token made from the call's context replaces whatever the draft carried, so a caller does
    // not choose the token of a creation.
    draft.creation_token = agent_creation_token(context);
  } else {
    QP_CO_LET(auto stored, quillpost_core::calendar::get_event(core, *draft.id));
    // The draft's calendar does not prove where the event is now, so the stored one is authorized
    // as well. This comes before the comparison below, so that an event outside the grant meets
    // the grant check and not the transfer error.
    QP_CO_AWAIT_CHECK(authorize_calendar(core, context.grant, stored.event.calendar_id));
    // An event stored in calendar 3 with a draft naming calendar 5 is refused here even when the
    // grant covers both.
    if (stored.event.calendar_id != draft.calendar_id) {
      co_return std::unexpected(protocol_error(texts::kEventTransfer));
    }
  }
  if (!draft.attachments.empty()) co_return std::unexpected(protocol_error(texts::kEventAttachments));
  QP_CO_LET(auto saved, quillpost_core::calendar::upsert_event(core, std::move(draft), false));
  co_return encoded_event_detail(saved);
}

ToolOutcome contacts_upsert(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"draft"}));
  // The accepted field names are spelled out for draft_object before the typed read, so a new
  // draft field that agents may set has to be added here too.
  auto object = QP_CO_TRY(
      draft_object(arguments, {"id", "addressbook_id", "expected_revision", "creation_token", "display_name",
                               "given", "family", "org", "title", "notes", "emails", "phones", "addresses"}));
  auto draft = QP_CO_TRY(read_draft<quillpost_core::contacts::ContactDraft>(std::move(object)));
  auto core = QP_CO_TRY(tool_core(context));
  QP_CO_AWAIT_CHECK(authorize_addressbook(core, context.grant, draft.addressbook_id));
  if (!draft.id) {
    draft.creation_token = agent_creation_token(context);
  } else {
    QP_CO_LET(auto stored, quillpost_core::contacts::get_contact(core, *draft.id));
    QP_CO_AWAIT_CHECK(authorize_addressbook(core, context.grant, stored.addressbook_id));
    // The contact is returned without a wrapper, so its address book is read from stored itself,
    // unlike the event and task tools, which go through an inner member.
    if (stored.addressbook_id != draft.addressbook_id) {
      co_return std::unexpected(protocol_error(texts::kContactTransfer));
    }
  }
  QP_CO_LET(auto saved, quillpost_core::contacts::upsert_contact(core, std::move(draft)));
  co_return encoded(saved);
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
    QP_CO_LET(auto stored, quillpost_core::tasks::get_task(core, *draft.id));
    QP_CO_AWAIT_CHECK(authorize_task_list(core, context.grant, stored.task.list_id));
    // Both lists have passed authorization by now, so this error tells the caller nothing about a
    // list outside the grant.
    if (stored.task.list_id != draft.list_id) co_return std::unexpected(protocol_error(texts::kTaskTransfer));
  }
  QP_CO_LET(auto saved, quillpost_core::tasks::upsert_task(core, std::move(draft)));
  co_return encoded(saved);
}

}  // namespace

// The schema says no more than that draft is a required object. Its fields are checked when the
// call runs, so they are not described to the client here.
void add_event_writing_tools(ToolRegistry& registry) {
  registry.add(mutating_tool(
      "events_upsert",
      "Create an appointment, or change one at the revision events_get gave, from an EventDraft. No "
      "invitations are sent.",
      object_schema({{"draft", json{{"type", "object"}}}}, {"draft"}), {&Permissions::calendar}, false,
      &events_upsert));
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
