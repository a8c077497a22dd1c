#pragma once
// Joining a newly added account to the profiles its setup chose, shared by the account additions.

#include <cstdint>
#include <expected>

#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::accounts {

/// Inside the caller's write transaction, after the account row exists: checks the selection, creates the
/// requested new profile (once per request) and joins the account to the chosen profiles.
std::expected<void, StoreError> apply_profile_setup_request(
    Database& db, std::int64_t account, const quillpost_contracts::model::AccountProfileSelection& selection);

}  // namespace quillpost_store::accounts
