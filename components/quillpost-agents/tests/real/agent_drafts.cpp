// The drafts of agent_harness.hpp in the records' own JSON form.

#include "agent_harness.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_contracts/model/task.hpp"
#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_core/calendars/contacts/contacts_service.hpp"

namespace quillpost_agents::testing {

namespace qc = quillpost_contracts;

// Fills the core's own EventDraft and serialises it with to_tree, so the JSON takes its member
// names from the record itself instead of repeating them by hand.
nlohmann::json event_draft(const std::string& title, std::int64_t start, std::int64_t end,
                           const std::string& calendar_id) {
  quillpost_core::calendar::EventDraft event;
  // An empty calendar_id leaves the draft's own default in place. Any other value must be text
  // that parses as a LocalId, because the result of from_tree is dereferenced directly.
  if (!calendar_id.empty())
    event.calendar_id = *qc::json::from_tree<qc::identity::LocalId>(nlohmann::json(calendar_id));
  event.title = title;
  event.start = qc::DateTime{start, 0};
  event.end = qc::DateTime{end, 0};
  return qc::json::to_tree(event);
}

nlohmann::json contact_draft(const std::string& display_name) {
  quillpost_core::contacts::ContactDraft person;
  person.display_name = display_name;
  return qc::json::to_tree(person);
}

nlohmann::json task_draft(const std::string& title) {
  qc::model::TaskDraft item;
  item.title = title;
  return qc::json::to_tree(item);
}

}  // namespace quillpost_agents::testing
