/*
 * Applies one flag patch to a set of messages inside a single write transaction. A first pass
 * checks each message and groups those whose flags would really change by account; a second pass
 * goes account by account, updating the rows, moving the folder totals by the difference between
 * their share before and after, and queueing one SetFlags operation where the account's mail is
 * not kept locally. Because the passes are separate, a message that is refused stops the call
 * before any flag is updated. The result lists the accounts that had a change, in ascending order.
 */
#include "quillpost_store/parts/flag_changes.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/support/flags_patch.hpp"
#include "quillpost_platform/result.hpp"

#include <map>
#include <set>

#include "folder_totals_internal.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/local_op_payloads.hpp"
#include "quillpost_store/parts/local_op_rows.hpp"
#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_store/parts/submissions.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"

namespace quillpost_store {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;

namespace {

// An unset flag becomes NULL, which the coalesce in the update turns into keeping the stored
// value; false becomes 0 and so still clears the flag.
std::optional<std::int64_t> as_column(const std::optional<bool>& value) {
  if (!value) return std::nullopt;
  return *value ? 1 : 0;
}

// What the first pass collects for one account: ids holds the rows to update, while payload is
// filled only when the change must also be queued as an operation.
struct AccountChange {
  bool local = false;
  std::set<std::int64_t> ids;
  FlagPayload payload;
};

}  // namespace

std::expected<std::vector<std::int64_t>, StoreError> apply_flag_changes(
    const Store& store, const std::vector<std::int64_t>& messages,
    const quillpost_contracts::support::FlagsPatch& patch, bool record) {
  // The limit counts the list as given, before duplicates are dropped, so 257 copies of one id are
  // refused.
  if (messages.empty() || messages.size() > 256) {
    return std::unexpected(StoreError::invalid("Select between 1 and 256 messages"));
  }
  // Each message once, in ascending id order, so that the first refusal met is always the same one.
  const std::set<std::int64_t> ids(messages.begin(), messages.end());
  return run_write_transaction(
      store,
      [&](Database& db, PendingChanges& changes) -> std::expected<std::vector<std::int64_t>, StoreError> {
        std::map<std::int64_t, AccountChange> by_account;
        for (std::int64_t id : ids) {
          auto row = QP_TRY(absent_when_no_rows(
              lookup_row<std::int64_t, std::optional<std::string>, std::optional<std::string>, bool, bool,
                         bool, bool, bool, bool, bool, std::string, bool>(
                  db,
                  "SELECT m.account_id,m.remote_id,m.remote_rev,m.seen<>0,m.flagged<>0,m.answered<>0,"
                  "m.forwarded<>0,m.draft<>0,m.deleted<>0,m.junk<>0,a.kind,"
                  "json_type(m.sidecar_json,'$.draft') IS NOT NULL "
                  "FROM messages m JOIN accounts a ON a.id=m.account_id WHERE m.id=?1",
                  id)));
          if (!row) return std::unexpected(StoreError::not_found());
          auto& [account, remote_id, remote_rev, seen, flagged, answered, forwarded, draft, deleted, junk,
                 kind, managed] = *row;
          if (record) {
            QP_CHECK(ensure_message_not_in_transfer(db, id));
          }
          if (managed) {
            QP_CHECK(ensure_draft_editable(db, id));
          }
          const quillpost_contracts::model::Flags stored{seen,  flagged, answered, forwarded,
                                                         draft, deleted, junk};
          const quillpost_contracts::model::Flags wanted = quillpost_contracts::support::apply(patch, stored);
          // A managed draft stays a draft: sending and discarding have their own operations.
          if (managed && (patch.draft == std::optional(false) || patch.deleted == std::optional(true))) {
            return std::unexpected(StoreError::conflict("Use the draft send or discard operation"));
          }
          // Nothing changes for a message that already carries the flags: no write, no operation, no notice.
          if (wanted == stored) continue;
          auto& change = by_account[account];
          // With record off, every account counts as local: rows and totals change, but no
          // operation is queued and no server mapping is needed.
          change.local =
              !record || quillpost_contracts::provider::behaviour_of_store_text(kind).mail_kept_locally;
          change.ids.insert(id);
          if (change.local) continue;
          // Managed drafts are queued by local id, so this must come before the mapping check,
          // which a draft with no remote id would fail.
          if (managed) {
            change.payload.drafts.push_back(LocalId::from_row(id));
            continue;
          }
          if (!remote_id || remote_id->empty()) {
            return std::unexpected(StoreError::conflict("Message has no server mapping"));
          }
          change.payload.messages.push_back(
              RemoteRef{LocalId::from_row(account), std::move(*remote_id), std::move(remote_rev)});
        }
        std::vector<std::int64_t> accounts;
        for (auto& [account, change] : by_account) {
          accounts.push_back(account);
          // Must be read before the update, since the unread share comes from the seen column
          // being written. Marking 2 unread messages of a folder as read gives (2,2) here and
          // (2,0) below, so its unread total falls by 2 and its total stays.
          auto before = QP_TRY(folder_contributions(db, account, change.ids));
          for (std::int64_t id : change.ids) {
            QP_CHECK(raw_sql(db).execute(
                "UPDATE messages SET "
                "seen=coalesce(?1,seen),flagged=coalesce(?2,flagged),answered=coalesce(?3,answered),"
                "forwarded=coalesce(?4,forwarded),draft=coalesce(?5,draft),deleted=coalesce(?6,deleted),"
                "junk=coalesce(?7,junk) WHERE id=?8",
                as_column(patch.seen), as_column(patch.flagged), as_column(patch.answered),
                as_column(patch.forwarded), as_column(patch.draft), as_column(patch.deleted),
                as_column(patch.junk), id));
          }
          auto after = QP_TRY(folder_contributions(db, account, change.ids));
          QP_CHECK(apply_folder_contribution_change(db, account, before, after));
          if (!change.local) {
            // The replay reaches a server this account is leaving: refused rather than queued.
            QP_CHECK(ensure_account_not_removing(db, account));
            // One draft is enough to raise the version: 3 server messages alone make version 1,
            // the same 3 with 1 draft make version 2.
            change.payload.version = change.payload.drafts.empty() ? 1 : 2;
            change.payload.patch = patch;
            QP_CHECK(insert_local_op_json(db, account, quillpost_contracts::model::LocalOpKind::SetFlags,
                                          write_flag_payload(change.payload)));
          }
          std::vector<LocalId> changed;
          for (auto id : change.ids) changed.push_back(LocalId::from_row(id));
          changes.push_back(StoreChange{ChangeScope::Messages, ChangeKind::Changed,
                                        LocalId::from_row(account), std::nullopt, std::move(changed)});
        }
        return accounts;
      });
}

}  // namespace quillpost_store
