// The entries of the account listing, setup, removal and probe commands, in the table's order.

#include "command_entries.hpp"

#include <optional>
#include <span>
#include <vector>

#include "bodies.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_core/object/views/probe_result.hpp"

namespace quillpost_ipc::commands {

// Describes the commands that list, add, probe and remove accounts as constant entries, and hands
// them out as a read-only view. Most entries go through with_core, while cancelling a setup and
// looking up iCloud settings go through answered_inline. The wrapper is thus part of what an entry
// states, along with its body, result and arguments.
std::span<const CommandEntry> table_accounts() {
  using namespace entry_types;
  namespace model = quillpost_contracts::model;
  namespace support = quillpost_contracts::support;
  using quillpost_core::views::ProbeResult;
  using Account = quillpost_contracts::model::Account;
  // accounts.add requires settings, whereas accounts.setup takes them as an optional, so the setup
  // body has to handle their absence. The attempt_id string given to accounts.setup is also the
  // sole argument of accounts.cancel_setup, which is how a caller names the attempt to cancel.
  // Keep its name and type the same in both entries.
  static constexpr CommandEntry entries[] = {
      // accounts
      with_core<&accounts_list, std::vector<Account>>("accounts.list"),
      with_core<&accounts_statistics, model::AccountStatistics, Id>("accounts.statistics", "id"),
      with_core<&accounts_add, Account, support::AccountSettings, support::Credentials,
                std::optional<model::AccountProfileSelection>>("accounts.add", "settings", "credentials",
                                                               "profile_selection"),
      with_core<&accounts_setup, Account, std::optional<support::AccountSettings>, support::Credentials, Str,
                OptId, std::optional<model::AccountProfileSelection>>(
          "accounts.setup", "settings", "credentials", "attempt_id", "account_id", "profile_selection"),
      answered_inline<&accounts_cancel_setup, bool, Str>("accounts.cancel_setup", "attempt_id"),
      with_core<&accounts_remove, Nothing, Id>("accounts.remove", "id"),
      with_core<&accounts_cancel_transfers_and_remove, Nothing, Id>("accounts.cancel_transfers_and_remove",
                                                                    "id"),
      with_core<&accounts_probe, ProbeResult, Str>("accounts.probe", "email"),
      with_core<&accounts_probe_workspace, ProbeResult, Str>("accounts.probe_workspace", "email"),
      answered_inline<&accounts_icloud_settings, ProbeResult, Str>("accounts.icloud_settings", "email"),
      with_core<&accounts_probe_exchange, ProbeResult, Str, Str>("accounts.probe_exchange", "email",
                                                                 "ews_url"),
  };
  // The array converts to a span of eleven entries, with the length taken from the array type.
  return entries;
}

}  // namespace quillpost_ipc::commands
