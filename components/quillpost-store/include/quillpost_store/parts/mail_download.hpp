#pragma once
// Changing how much of an account's mail is downloaded: storing its download policy, the one-time fresh
// synchronisation of its folders, and the record of bodies that did not fit into the device budget.
// The policy is read by `mail_download::load_download_policy` (message_queries.hpp).

#include <cstdint>
#include <expected>

#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"
#include "quillpost_store/store_types.hpp"

namespace quillpost_store::mail_download {

/// The device mail period of an account: the days of mail kept and the policy generation.
struct AccountMailPolicy {
  std::uint16_t mail_days = 30;
  std::int64_t generation = 0;
  friend bool operator==(const AccountMailPolicy&, const AccountMailPolicy&) = default;
};

/// The account's stored period; 30 days and generation 0 without a row. Errors: `Sql`.
std::expected<AccountMailPolicy, StoreError> account_mail_policy(Database& db, std::int64_t account_id);

/// Succeeds only when the device budget row exists and the account's period is still the one a
/// synchronisation pass captured at its start. Errors: `Conflict` "Device mail period changed during
/// synchronization", `Sql`.
std::expected<void, StoreError> ensure_mail_policy_unchanged(Database& db, std::int64_t account_id,
                                                             const AccountMailPolicy& captured);

/// The stored text of a policy: {"download_on_open":…,"window":…} without spaces.
std::string serialize(const MailDownloadPolicy& policy);

/// Stores the account's policy and announces a settings change. Errors: `Invalid` "Choose a positive
/// download period" (before anything is read), those of `load_download_policy` (unknown account or one
/// being removed, CalDAV and Local Folders accounts, an unreadable stored policy), `NotFound` when the
/// account is gone by the time of the write; `Pool`, `Sql`.
std::expected<void, StoreError> set_download_policy(const Store& store, std::int64_t account_id,
                                                    const MailDownloadPolicy& policy);

/// The first time it runs for an account: marks it ("internal.all_headers.v1.{id}") and clears the sync
/// tokens of all its folders, so that each synchronises afresh once. Later calls change nothing.
/// Errors: `Pool`, `Sql`.
std::expected<void, StoreError> reset_mail_sync_tokens(const Store& store, std::int64_t account_id);

/// Records that the message's body needs `required_bytes` (0 counts as 1) of the device budget, so the
/// advance download leaves it out while less is free. Nothing is recorded without a budget, for a message
/// that is gone or whose body is cached. Errors: `Invalid` "Body size exceeds supported range"; those of
/// `content_cache::cache_status`; `Pool`, `Sql`.
std::expected<void, StoreError> defer_body_download(const Store& store, std::int64_t message_id,
                                                    std::uint64_t required_bytes);

}  // namespace quillpost_store::mail_download
