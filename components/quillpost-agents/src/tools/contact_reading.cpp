#include "quillpost_agents/tools/contact_reading.hpp"

#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_core/contacts/contacts_service.hpp"

namespace quillpost_agents::tools {

namespace {

using nlohmann::json;
using quillpost_core::CoreError;

ToolOutcome addressbooks_list(json arguments, ToolContext context) {
  if (auto keys = check_argument_keys(arguments, {}); !keys)
    co_return std::unexpected(std::move(keys.error()));
  auto core = tool_core(context);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto books = co_await quillpost_core::contacts::list_addressbooks(*core);
  if (!books) co_return std::unexpected(std::move(books.error()));
  co_return scoped_items(context.grant, *books, [](const auto& b) { return b.account_id; });
}

ToolOutcome contacts_list(json arguments, ToolContext context) {
  if (auto keys = check_argument_keys(arguments, {"addressbook_id", "query", "offset", "limit"}); !keys) {
    co_return std::unexpected(std::move(keys.error()));
  }
  auto book = required_local_id(arguments, "addressbook_id");
  if (!book) co_return std::unexpected(std::move(book.error()));
  auto core = tool_core(context);
  if (!core) co_return std::unexpected(std::move(core.error()));
  if (auto allowed = co_await authorize_addressbook(*core, context.grant, *book); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto page = page_request(arguments, kMaxContactQueryBytes);
  if (!page) co_return std::unexpected(std::move(page.error()));
  std::vector<LocalId> books(1, *book);
  auto contacts = co_await quillpost_core::contacts::list_contacts(
      *core, std::move(books), std::move(page->query), page->offset, page->limit);
  if (!contacts) co_return std::unexpected(std::move(contacts.error()));
  co_return encoded(*contacts);
}

ToolOutcome contacts_get(json arguments, ToolContext context) {
  auto call = item_call(arguments, context);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto contact = co_await quillpost_core::contacts::get_contact(call->core, call->id);
  if (!contact) co_return std::unexpected(unknown_as_forbidden(std::move(contact.error())));
  if (auto allowed = co_await authorize_addressbook(call->core, context.grant, contact->addressbook_id);
      !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  co_return encoded(*contact);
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
