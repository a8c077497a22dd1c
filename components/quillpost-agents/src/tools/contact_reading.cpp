#include "quillpost_agents/tools/contact_reading.hpp"

#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_core/calendars/contacts/contacts_service.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_agents::tools {

namespace {

using nlohmann::json;
using quillpost_core::CoreError;

ToolOutcome addressbooks_list(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {}));
  auto core = QP_CO_TRY(tool_core(context));
  QP_CO_LET(auto books, quillpost_core::contacts::list_addressbooks(core));
  co_return scoped_items(context.grant, books, [](const auto& b) { return b.account_id; });
}

ToolOutcome contacts_list(json arguments, ToolContext context) {
  QP_CO_CHECK(check_argument_keys(arguments, {"addressbook_id", "query", "offset", "limit"}));
  auto book = QP_CO_TRY(required_local_id(arguments, "addressbook_id"));
  auto core = QP_CO_TRY(tool_core(context));
  QP_CO_AWAIT_CHECK(authorize_addressbook(core, context.grant, book));
  auto page = QP_CO_TRY(page_request(arguments, kMaxContactQueryBytes));
  std::vector<LocalId> books(1, book);
  QP_CO_LET(auto contacts, quillpost_core::contacts::list_contacts(
                               core, std::move(books), std::move(page.query), page.offset, page.limit));
  co_return encoded(contacts);
}

ToolOutcome contacts_get(json arguments, ToolContext context) {
  auto call = QP_CO_TRY(item_call(arguments, context));
  QP_CO_LET(auto contact, quillpost_core::contacts::get_contact(call.core, call.id));
  QP_CO_AWAIT_CHECK(authorize_addressbook(call.core, context.grant, contact.addressbook_id));
  co_return encoded(contact);
}

}  // namespace

void add_contact_reading_tools(ToolRegistry& registry) {
  registry.add(reading_tool("addressbooks_list", "List the address books this connection may use.",
                            object_schema({}, {}), &Permissions::contacts, &addressbooks_list));
  registry.add(reading_tool(
      "contacts_list", "List one page of the contacts of one address book, optionally matching a query.",
      object_schema({{"addressbook_id", id_property("The address book, as addressbooks_list lists it.")},
                     {"query", query_property()},
                     {"offset", offset_property()},
                     {"limit", limit_property()}},
                    {"addressbook_id"}),
      &Permissions::contacts, &contacts_list));
  registry.add(reading_tool("contacts_get", "Read one contact.",
                            object_schema({{"id", id_property("The contact.")}}, {"id"}),
                            &Permissions::contacts, &contacts_get));
}

}  // namespace quillpost_agents::tools
