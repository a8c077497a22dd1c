// The entries of the application, desktop search, category and compose commands up to sending, in the
// table's order.

#include "command_entries.hpp"

#include <optional>
#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/draft.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_core/object/store_access.hpp"

namespace quillpost_ipc::commands {

// Gathers the commands for opening links, desktop search, categories and the first part of
// composing into one table. Entries made with unsupported name no body function, yet still state
// result and argument types, so they have the same outward shape as the bound ones. Six of the
// thirteen entries are of that kind.
std::span<const CommandEntry> table_compose() {
  using namespace entry_types;
  namespace model = quillpost_contracts::model;
  using SendOptions = JsonArg<SendOptionsShape>;
  using quillpost_core::MessageRow;
  using Account = quillpost_contracts::model::Account;
  // compose.new takes two OptId values in a row, and their order alone makes the first the
  // source_id and the second the account_id. compose.discard asks for an expected_revision beside
  // the draft id, while compose.send takes the id and its options.
  static constexpr CommandEntry entries[] = {
      // application and desktop search
      without_core<&app_open_external, Nothing, Str>("app.open_external", "url"),
      unsupported<Nothing>("app.reveal_log"),
      unsupported<Nothing, OptId>("ossearch.rebuild", "account_id"),
      unsupported<OsSearchStatus>("ossearch.status"),

      // categories
      unsupported<std::vector<model::Category>>("categories.list"),
      unsupported<Nothing, model::Category>("categories.save", "category"),
      unsupported<Nothing, Id>("categories.delete", "id"),

      // compose
      with_core<&compose_new, model::Draft, model::ComposeKind, OptId, OptId>("compose.new", "kind",
                                                                              "source_id", "account_id"),
      with_core<&compose_accounts, std::vector<Account>>("compose.accounts"),
      with_core<&compose_thread_history, std::vector<MessageRow>, Id>("compose.thread_history", "source_id"),
      with_core<&compose_save, model::Draft, model::Draft>("compose.save", "draft"),
      with_core<&compose_discard, Nothing, Id, U32>("compose.discard", "draft_id", "expected_revision"),
      with_core<&compose_send, Nothing, Id, SendOptions>("compose.send", "draft_id", "options"),
  };
  // The span refers to the static array and owns nothing.
  return entries;
}

}  // namespace quillpost_ipc::commands
