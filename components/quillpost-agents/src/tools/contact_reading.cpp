#include "quillpost_agents/tools/contact_reading.hpp"

#include <algorithm>
#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/arguments.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_core/contacts/contacts_service.hpp"

namespace quillpost_agents::tools {

namespace {

using nlohmann::json;
using quillpost_contracts::json::to_tree;
using quillpost_core::CoreError;
using Outcome = boost::asio::awaitable<std::expected<json, CoreError>>;

// Nothing when the address book exists and its account is in the grant's scope, else Forbidden.
boost::asio::awaitable<std::expected<void, CoreError>> authorize_addressbook(quillpost_core::Core core,
                                                                             Grant grant, LocalId book) {
  auto books = co_await quillpost_core::contacts::list_addressbooks(core);
  if (!books) co_return std::unexpected(std::move(books.error()));
  co_return authorize_among(
      grant, *books, book, [](const auto& b) { return b.id; }, [](const auto& b) { return b.account_id; });
}

Outcome addressbooks_list(json arguments, ToolContext context) {
  if (auto keys = check_argument_keys(arguments, {}); !keys)
    co_return std::unexpected(std::move(keys.error()));
  auto core = tool_core(context);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto books = co_await quillpost_core::contacts::list_addressbooks(*core);
  if (!books) co_return std::unexpected(std::move(books.error()));
  json out = json::array();
  for (const auto& book : *books) {
    if (check_account_scope(context.grant, book.account_id)) out.push_back(to_tree(book));
  }
  co_return out;
}

Outcome contacts_list(json arguments, ToolContext context) {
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
  auto query = optional_string(arguments, "query", kMaxContactQueryBytes);
  if (!query) co_return std::unexpected(std::move(query.error()));
  auto offset = page_offset(arguments);
  if (!offset) co_return std::unexpected(std::move(offset.error()));
  auto limit = page_limit(arguments);
  if (!limit) co_return std::unexpected(std::move(limit.error()));
  std::vector<LocalId> books(1, *book);
  auto contacts = co_await quillpost_core::contacts::list_contacts(*core, std::move(books), std::move(*query),
                                                                   *offset, *limit);
  if (!contacts) co_return std::unexpected(std::move(contacts.error()));
  co_return encoded(*contacts);
}

Outcome contacts_get(json arguments, ToolContext context) {
  if (auto keys = check_argument_keys(arguments, {"id"}); !keys)
    co_return std::unexpected(std::move(keys.error()));
  auto id = required_local_id(arguments, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto core = tool_core(context);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto contact = co_await quillpost_core::contacts::get_contact(*core, *id);
  if (!contact) co_return std::unexpected(unknown_as_forbidden(std::move(contact.error())));
  if (auto allowed = co_await authorize_addressbook(*core, context.grant, contact->addressbook_id);
      !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  co_return encoded(*contact);
}

}  // namespace

void add_contact_reading_tools(ToolRegistry& registry) {
  registry.add(AgentTool{.name = "addressbooks_list",
                         .description = "List the address books this connection may use.",
                         .input_schema = object_schema({}, {}),
                         .annotations = read_only_annotations(),
                         .permissions = {&Permissions::contacts},
                         .mutation = false,
                         .handler = &addressbooks_list});
  registry.add(AgentTool{
      .name = "contacts_list",
      .description = "List one page of the contacts of one address book, optionally matching a query.",
      .input_schema =
          object_schema({{"addressbook_id", id_property("The address book, as addressbooks_list lists it.")},
                         {"query", json{{"type", json::array({"string", "null"})}, {"maxLength", 4096}}},
                         {"offset", json{{"type", "integer"}, {"minimum", 0}, {"maximum", 100000}}},
                         {"limit", json{{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}}},
                        {"addressbook_id"}),
      .annotations = read_only_annotations(),
      .permissions = {&Permissions::contacts},
      .mutation = false,
      .handler = &contacts_list});
  registry.add(AgentTool{.name = "contacts_get",
                         .description = "Read one contact.",
                         .input_schema = object_schema({{"id", id_property("The contact.")}}, {"id"}),
                         .annotations = read_only_annotations(),
                         .permissions = {&Permissions::contacts},
                         .mutation = false,
                         .handler = &contacts_get});
}

}  // namespace quillpost_agents::tools
