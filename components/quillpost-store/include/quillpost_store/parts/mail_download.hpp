#pragma once
// How much of an account's mail is downloaded and kept: storing its download policy, the one-time fresh
// synchronisation of its folders, the record of bodies that did not fit into the device budget, and the
// device mail period (the device policy, and the pruning of mail received before an account's period).
// The policy is read by `mail_download::load_download_policy` (message_queries.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quillpost_contracts/time.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"
#include "quillpost_store/store_types.hpp"

namespace quillpost_store::mail_download {

/// The device mail period of an account as a synchronisation pass saw it when it began: mail received
/// before `cutoff` lies outside the period. The pruning, the commit of downloaded bodies and the
/// application of server deltas refuse to work under a snapshot that no longer matches the stored period.
struct MobileMailPlan {
  quillpost_contracts::DateTime cutoff;
  std::int16_t mail_days = 30;
  std::int64_t account_id = 0;
  std::int64_t generation = 0;
  friend bool operator==(const MobileMailPlan&, const MobileMailPlan&) = default;
};

/// The stored period of an account (`mobile_account_policy`).
struct AccountMailPolicy {
  std::int16_t mail_days = 30;
  std::int64_t generation = 0;
  friend bool operator==(const AccountMailPolicy&, const AccountMailPolicy&) = default;
};

/// The account's stored period; an account without one has the default (30 days, generation 0).
/// Errors: `Sql`.
std::expected<AccountMailPolicy, StoreError> account_mail_policy(Database& db, std::int64_t account_id);

/// Succeeds only when the device policy exists and the plan's account still has the period the plan was
/// taken under. Errors: `Conflict` "Device mail period changed during synchronization", `Sql`.
std::expected<void, StoreError> ensure_mail_policy_unchanged(Database& db, const MobileMailPlan& plan);

/// One page of the pruning.
struct PrunePage {
  /// The page held 500 candidates: call again with `after_id`.
  bool more = false;
  /// The id of the page's last candidate; meaningful only with `more`.
  std::int64_t after_id = 0;
  /// Messages removed by this call.
  std::int64_t removed = 0;
  friend bool operator==(const PrunePage&, const PrunePage&) = default;
};

/// Removes, in one write transaction, the messages of the plan's account received strictly before its
/// cutoff among the next 500 candidates (by id, after `after_id`): each with its search terms, one
/// reference of its body and its thread when that is left empty. Kept are messages the device must not
/// lose: Local Folders mail, mail without a server copy, drafts, flagged, categorised, queued or marked
/// messages, those in or linked to an Outbox, and every message of an account with pending, in-flight or
/// failed local operations. Then one change notice and the blob collection. Errors: `Conflict` "Device
/// mail period changed during synchronization" (nothing removed), "Missing original search terms for
/// cache pruning"; `Invalid` "Invalid received date"; `Sql` (also for an account without a period), `Json`,
/// the writer's, the blob collection's (the removals then stay committed).
std::expected<PrunePage, StoreError> prune_messages_outside_period(const Store& store,
                                                                   const MobileMailPlan& plan,
                                                                   std::optional<std::int64_t> after_id);

/// Switches the device mode on: creates the device policy with a budget of 1 GiB the first time (then
/// counting the bodies and images of server accounts against it and letting every server account's folders
/// synchronise afresh), and gives every cached body of a server account a use record. Sends no change
/// notice. Errors: `Sql`, the writer's.
std::expected<void, StoreError> init_mobile_policy(const Store& store);

/// The stored text of a policy: {"download_on_open":…,"window":…} without spaces.
std::string serialize(const MailDownloadPolicy& policy);

/// Reads a stored policy: that object (members in any order) or the array [download_on_open, window], the
/// window "All" or {"Days":n}. Errors: `Invalid` "Invalid saved download policy" for anything else.
std::expected<MailDownloadPolicy, StoreError> read_stored_download_policy(std::string_view text);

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
