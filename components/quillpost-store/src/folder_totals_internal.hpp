#pragma once
// The counting rules of folder totals, shared by the full recount and the per-message update so
// that the two can never disagree.

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store {

/// Two common table expressions, `visible` and `memberships`, over the messages of account ?1
/// that `messages_source` yields (a FROM clause that binds the alias m): one row per folder a
/// counted message belongs to, with its id, folder id and seen flag.
std::string counted_memberships_sql(std::string_view messages_source);

/// Per folder: how many of the messages count there, and how many of those are unread.
using FolderContributions = std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>>;

/// The share of the listed messages of the account in the folder totals, by the rules of the
/// full recount. Errors: `Sql`.
std::expected<FolderContributions, StoreError> folder_contributions(Database& db, std::int64_t account_id,
                                                                    const std::set<std::int64_t>& ids);

/// Moves the account's folder totals from the `before` share of some messages to their `after`
/// share: the cost follows the messages that changed, not the size of the account. Errors: `Sql`.
std::expected<void, StoreError> apply_folder_contribution_change(Database& db, std::int64_t account_id,
                                                                 const FolderContributions& before,
                                                                 const FolderContributions& after);

/// Keeps the folder totals current across a write that touches a few known messages: `begin`
/// takes their share before the write, `settle` moves the totals to their share after it.
class FolderTotalsTracker {
 public:
  std::expected<void, StoreError> begin(Database& db, std::int64_t account_id, std::set<std::int64_t> ids) {
    account_id_ = account_id;
    ids_ = std::move(ids);
    auto before = QP_TRY(folder_contributions(db, account_id_, ids_));
    before_ = std::move(before);
    return {};
  }
  std::expected<void, StoreError> settle(Database& db) const {
    auto after = QP_TRY(folder_contributions(db, account_id_, ids_));
    return apply_folder_contribution_change(db, account_id_, before_, after);
  }

 private:
  std::int64_t account_id_ = 0;
  std::set<std::int64_t> ids_;
  FolderContributions before_;
};

}  // namespace quillpost_store
