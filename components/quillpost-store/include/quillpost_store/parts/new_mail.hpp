#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/parts/message_rows.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

// New-mail notices raised by inbound synchronisation, claimed by the desktop notifier, and the
// unified folder counts shown beside the unified views.
namespace quillpost_store::mail_notifications {

/// A claimed notice and the message's list row.
struct ClaimedNotice {
  std::int64_t id = 0;
  message_rows::MessageRow row;
};

/// The counts beside the unified Inbox (unread), Drafts (all), Sent and Trash (unread).
struct UnifiedFolderCounts {
  std::int64_t inbox = 0;
  std::int64_t drafts = 0;
  std::int64_t sent = 0;
  std::int64_t trash = 0;

  friend bool operator==(const UnifiedFolderCounts&, const UnifiedFolderCounts&) = default;
  friend constexpr auto describe(std::type_identity<UnifiedFolderCounts>) {
    namespace r = quillpost_contracts::reflect;
    using U = UnifiedFolderCounts;
    return r::record<U>({"UnifiedFolderCounts", "quillpost_store::mail_notifications"},
                        r::field("inbox", &U::inbox), r::field("drafts", &U::drafts),
                        r::field("sent", &U::sent), r::field("trash", &U::trash));
  }
};

/// Records a notice when the folder is a synchronised inbox with a floor at or before the
/// receive time and the message is unseen, undeleted, not junk and not a draft; a message keeps
/// its first notice. Runs inside the caller's write transaction.
/// Errors: `Invalid` "ID must be a positive SQLite row ID", `Sql`.
std::expected<void, StoreError> queue_new_mail_notice(Database& db, std::int64_t folder_id,
                                                      std::int64_t message_id, std::int64_t received_at);

/// Claims up to 20 pending notices, oldest first; notices older than a day are claimed unshown,
/// and messages that no longer qualify are claimed and left out. Errors: `Sql`, the writer's.
std::expected<std::vector<ClaimedNotice>, StoreError> claim_pending_notifications(const Store& store,
                                                                                  std::int64_t now_unix);

/// The message a notice is about. Errors: `NotFound` (no notice, message gone, pending purge or
/// its account being removed), `Sql`.
std::expected<std::int64_t, StoreError> notified_message(const Store& store, std::int64_t notice_id);

/// The unread Inbox messages behind the unified Inbox badge: the mail a new-mail notice may announce,
/// counted over every account not being removed, or over the accounts of the profile.
/// Errors: `NotFound` (no such profile), `Pool`, `Sql`.
std::expected<std::int64_t, StoreError> count_unread(
    const Store& store, std::optional<quillpost_contracts::identity::LocalId> profile_id);

/// Unread inbox messages (`count_unread`), all unified drafts, unread unified sent and trash.
/// Errors: `NotFound` (no such profile), `Pool`, `Sql`.
std::expected<UnifiedFolderCounts, StoreError> unified_folder_counts(
    const Store& store, std::optional<quillpost_contracts::identity::LocalId> profile_id);

}  // namespace quillpost_store::mail_notifications
