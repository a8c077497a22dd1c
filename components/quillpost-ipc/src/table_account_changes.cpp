// The entries of the account update, signature, sign-in and reconnection commands, in the table's order.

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

// Builds the table that ties account change command names to their body functions, result types
// and named arguments. An entry gives the body first, then the result type, then the argument
// types, and the quoted names after the command name follow those types by position. The caller
// gets a view of one shared constant array, so calling this again costs nothing and changes
// nothing.
std::span<const CommandEntry> table_account_changes() {
  using namespace entry_types;
  namespace model = quillpost_contracts::model;
  using Account = quillpost_contracts::model::Account;
  // In accounts.google_sign_in, Account is the result, and the six types from OptId to the
  // optional profile selection pair with the six names from "id" to "profile_selection". Both
  // availability commands share the result type GoogleAvailability, so a change to it reaches the
  // Microsoft answer too.
  static constexpr CommandEntry entries[] = {
      with_core<&accounts_update, Account, Id, Json>("accounts.update", "id", "patch"),
      with_core<&accounts_set_signature, Account, Id, Str, Str>("accounts.set_signature", "account",
                                                                "identity_email", "signature_text"),
      unsupported<Json, model::AccountKind, Str>("accounts.oauth_start", "kind", "email"),
      with_core<&accounts_microsoft_availability, GoogleAvailability>("accounts.microsoft_availability"),
      with_core<&accounts_microsoft_sign_in, Account, OptId, OptStr>("accounts.microsoft_sign_in", "id",
                                                                     "login_hint"),
      with_core<&accounts_google_availability, GoogleAvailability>("accounts.google_availability"),
      with_core<&accounts_google_sign_in, Account, OptId, Str, Str, model::SyncWindow, OptStr,
                std::optional<model::AccountProfileSelection>>("accounts.google_sign_in", "id",
                                                               "display_name", "colour", "sync_window",
                                                               "login_hint", "profile_selection"),
      with_core<&accounts_google_authorize_deletion, Nothing, Id>("accounts.google_authorize_deletion", "id"),
      with_core<&accounts_reconnect, Nothing, Id>("accounts.reconnect", "id"),
  };
  // The span only points at the array, which outlives the call because it is static.
  return entries;
}

}  // namespace quillpost_ipc::commands
