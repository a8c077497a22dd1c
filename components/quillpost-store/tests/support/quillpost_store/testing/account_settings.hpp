#pragma once

// The settings text a test writes into an account row it inserts directly: what the account writer
// would have stored, so that every reader of the row's settings can read it.

#include <string>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/support/account_settings.hpp"

namespace quillpost_store::testing {

/// Settings of an account receiving all of its mail; the row's kind column decides the kind.
inline std::string readable_settings_json(const std::string& email = "a@example.org",
                                          const std::string& display_name = "A") {
  quillpost_contracts::support::AccountSettings settings;
  settings.email = email;
  settings.display_name = display_name;
  settings.colour = "#000000";
  settings.sync_window = quillpost_contracts::model::SyncWindow::all();
  return quillpost_contracts::json::to_json_text(settings);
}

}  // namespace quillpost_store::testing
