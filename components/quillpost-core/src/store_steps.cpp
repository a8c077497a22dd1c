#include "store_steps.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_store/account_rows.hpp"
#include "quillpost_store/content_cache.hpp"
#include "quillpost_store/folder_totals.hpp"
#include "quillpost_store/local_ids.hpp"
#include "quillpost_store/row_lookups.hpp"
#include "quillpost_store/settings.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "quillpost_store/writer_connection.hpp"

namespace quillpost_core::store_steps {

using quillpost_contracts::identity::LocalId;
using quillpost_store::Database;
using quillpost_store::PendingChanges;
namespace qs = quillpost_store;

namespace {

std::string removal_key(std::int64_t account) {
  return std::string(qs::account_removal_prefix) + std::to_string(account);
}

}  // namespace

std::expected<Store, StoreError> open_for_core(const std::filesystem::path& data_dir, bool mobile,
                                               bool standard_instance, bool background_workers) {
  auto store = qs::open_store(data_dir);
  if (!store) return std::unexpected(store.error());
  if (!mobile && standard_instance) {
    std::expected<bool, StoreError> mobile_policy = [&]() -> std::expected<bool, StoreError> {
      auto reader = qs::reader_connection(*store);
      if (!reader) return std::unexpected(reader.error());
      return qs::has_mobile_device_policy(reader->db());
    }();
    if (!mobile_policy) return std::unexpected(mobile_policy.error());
    // A store that carries a mobile device policy keeps it; the desktop budget is created only once.
    if (!*mobile_policy) {
      if (auto init = qs::content_cache::init_desktop_policy(*store); !init) return std::unexpected(init.error());
    }
  }
  if (!background_workers) {
    // Without the exchange worker nothing would ever read or write the shared folder: switch the exchange
    // off and forget the folder, so that it cannot come back on by itself.
    auto off = qs::run_write_transaction(*store, [](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
      auto changed = qs::run_update(db,
                                    "UPDATE configuration_meta SET enabled=0,directory=NULL,generation=generation+1,"
                                    "state='off',detail=NULL WHERE id=1 AND enabled<>0");
      if (!changed) return std::unexpected(changed.error());
      return {};
    });
    if (!off) return std::unexpected(off.error());
  }
  return store;
}

std::expected<std::int64_t, StoreError> send_replay_floor(const Store& store) {
  return qs::run_write_transaction(store, [](Database& db, PendingChanges&) -> std::expected<std::int64_t, StoreError> {
    auto allocated = qs::next_local_id(db, qs::LocalIdKind::LocalOperation, 1);
    if (!allocated) return std::unexpected(allocated.error());
    auto queued = qs::lookup_value<std::optional<std::int64_t>>(
        db, "SELECT min(id) FROM local_ops WHERE kind='Send' AND state IN('pending','inflight')");
    if (!queued) return std::unexpected(queued.error());
    if (*queued) return **queued;
    if (*allocated == std::numeric_limits<std::int64_t>::max()) return *allocated;
    return *allocated + 1;
  });
}

std::expected<quillpost_contracts::support::AccountSettings, StoreError> load_account_settings(const Store& store,
                                                                                               std::int64_t account) {
  auto reader = qs::reader_connection(store);
  if (!reader) return std::unexpected(reader.error());
  auto text = qs::lookup_value<std::string>(
      reader->db(),
      "SELECT settings_json FROM accounts WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM settings WHERE "
      "key='internal.account_removal.'||accounts.id)",
      account);
  if (!text) return std::unexpected(text.error());
  return qs::accounts::read_account_settings_json(*text);
}

std::expected<std::vector<std::int64_t>, StoreError> accounts_deleted_by_configuration(const Store&) {
  // FIXME(#core-store-steps): the shared-configuration exchange is off on this platform and the store
  // does not record removals that arrive through it yet; nothing can be on this list.
  return std::vector<std::int64_t>{};
}

std::expected<void, StoreError> begin_account_removal(const Store& store, std::int64_t account) {
  return qs::run_write_transaction(store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
    auto marked = qs::setting_exists(db, removal_key(account));
    if (!marked) return std::unexpected(marked.error());
    if (*marked) return {};
    auto kind = qs::absent_when_no_rows(qs::account_kind(db, account));
    if (!kind) return std::unexpected(kind.error());
    if (!*kind) return std::unexpected(StoreError::not_found());
    if (**kind == "local") return std::unexpected(StoreError::conflict("Local Folders cannot be removed"));
    auto busy = qs::lookup_value<bool>(
        db,
        "SELECT EXISTS(SELECT 1 FROM jobs WHERE state NOT IN('done','cancelled') AND "
        "(json_extract(source_json,'$.account_id') IN (?1,CAST(?1 AS TEXT)) OR "
        "json_extract(target_json,'$.account_id') IN (?1,CAST(?1 AS TEXT))))",
        account);
    if (!busy) return std::unexpected(busy.error());
    if (*busy) return std::unexpected(StoreError::conflict("Finish or cancel this account's transfers before removing it"));
    auto inserted = qs::run_update(db, "INSERT INTO settings(key,value_json) VALUES(?1,'true')", removal_key(account));
    if (!inserted) return std::unexpected(inserted.error());
    changes.push_back(qs::StoreChange{qs::ChangeScope::Accounts, qs::ChangeKind::Removed, LocalId::from_row(account),
                                      std::nullopt, {}});
    return {};
  });
}

std::expected<void, StoreError> set_credential_ref(const Store& store, std::int64_t account,
                                                   const std::string& credential_ref) {
  return qs::run_write_transaction(store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
    auto changed = qs::run_update(db,
                                  "UPDATE accounts SET credential_ref=?2 WHERE id=?1 AND kind<>'local' AND NOT "
                                  "EXISTS(SELECT 1 FROM settings WHERE key='internal.account_removal.'||accounts.id)",
                                  account, credential_ref);
    if (!changed) return std::unexpected(changed.error());
    if (*changed != 1) return std::unexpected(StoreError::not_found());
    auto pending =
        qs::run_update(db, "UPDATE configuration_accounts SET credential_sync_pending=1 WHERE account_id=?1", account);
    if (!pending) return std::unexpected(pending.error());
    changes.push_back(
        qs::StoreChange{qs::ChangeScope::Accounts, qs::ChangeKind::Changed, LocalId::from_row(account), std::nullopt, {}});
    return {};
  });
}

std::expected<void, StoreError> purge_new_account(const Store& store, std::int64_t account) {
  return qs::run_write_transaction(store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
    auto kind = qs::absent_when_no_rows(qs::account_kind(db, account));
    if (!kind) return std::unexpected(kind.error());
    if (!*kind) return {};
    if (**kind == "local") return std::unexpected(StoreError::conflict("Local Folders cannot be removed"));
    for (std::string_view sql : {std::string_view("DELETE FROM configuration_accounts WHERE account_id=?1"),
                                 std::string_view("DELETE FROM accounts WHERE id=?1")}) {
      auto done = qs::run_update(db, sql, account);
      if (!done) return std::unexpected(done.error());
    }
    changes.push_back(
        qs::StoreChange{qs::ChangeScope::Accounts, qs::ChangeKind::Removed, LocalId::from_row(account), std::nullopt, {}});
    return {};
  });
}

namespace {

void write_patch_member(std::string& out, bool& first, std::string_view name, const std::optional<bool>& value) {
  if (!value) return;
  if (!first) out += ',';
  first = false;
  out += '"';
  out += name;
  out += "\":";
  out += *value ? "true" : "false";
}

// {"ids":["3","4"],"patch":{"seen":true}}: the messages of one account and the members the user set.
std::string set_flags_payload(const std::vector<std::int64_t>& ids, const quillpost_contracts::support::FlagsPatch& p) {
  std::string out = "{\"ids\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += '"' + std::to_string(ids[i]) + '"';
  }
  out += "],\"patch\":{";
  bool first = true;
  write_patch_member(out, first, "seen", p.seen);
  write_patch_member(out, first, "flagged", p.flagged);
  write_patch_member(out, first, "answered", p.answered);
  write_patch_member(out, first, "forwarded", p.forwarded);
  write_patch_member(out, first, "draft", p.draft);
  write_patch_member(out, first, "deleted", p.deleted);
  write_patch_member(out, first, "junk", p.junk);
  out += "}}";
  return out;
}

std::optional<std::int64_t> as_column(const std::optional<bool>& value) {
  if (!value) return std::nullopt;
  return *value ? 1 : 0;
}

}  // namespace

std::expected<std::vector<std::int64_t>, StoreError> apply_flag_changes(
    const Store& store, const std::vector<std::int64_t>& messages, const quillpost_contracts::support::FlagsPatch& patch) {
  if (messages.empty() || messages.size() > 256) {
    return std::unexpected(StoreError::invalid("Select between 1 and 256 messages"));
  }
  return qs::run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<std::vector<std::int64_t>, StoreError> {
        std::map<std::int64_t, std::vector<std::int64_t>> by_account;
        std::map<std::int64_t, bool> local_account;
        for (std::int64_t id : messages) {
          auto row = qs::absent_when_no_rows(qs::lookup_row<std::int64_t, std::optional<std::string>, bool, bool, std::string>(
              db,
              "SELECT m.account_id,m.remote_id,m.draft<>0,"
              "EXISTS(SELECT 1 FROM jobs j WHERE j.id=m.in_flight_job_id AND j.state IN('queued','running','paused')),"
              "a.kind FROM messages m JOIN accounts a ON a.id=m.account_id WHERE m.id=?1 AND NOT EXISTS(SELECT 1 FROM "
              "settings WHERE key='internal.account_removal.'||m.account_id)",
              id));
          if (!row) return std::unexpected(row.error());
          if (!*row) return std::unexpected(StoreError::not_found());
          const auto& [account, remote_id, draft, transferring, kind] = **row;
          if (transferring) {
            return std::unexpected(StoreError::conflict("Message is being transferred; cancel its job or wait for completion"));
          }
          const bool local = kind == "local";
          if (!local && !remote_id) {
            if (draft) return std::unexpected(StoreError::invalid("Use the draft send or discard operation"));
            return std::unexpected(StoreError::invalid("Message has no server mapping"));
          }
          by_account[account].push_back(id);
          local_account[account] = local;
          auto updated = qs::run_update(
              db,
              "UPDATE messages SET seen=coalesce(?1,seen),flagged=coalesce(?2,flagged),answered=coalesce(?3,answered),"
              "forwarded=coalesce(?4,forwarded),draft=coalesce(?5,draft),deleted=coalesce(?6,deleted),"
              "junk=coalesce(?7,junk) WHERE id=?8",
              as_column(patch.seen), as_column(patch.flagged), as_column(patch.answered), as_column(patch.forwarded),
              as_column(patch.draft), as_column(patch.deleted), as_column(patch.junk), id);
          if (!updated) return std::unexpected(updated.error());
        }
        std::vector<std::int64_t> accounts;
        for (auto& [account, ids] : by_account) {
          accounts.push_back(account);
          if (auto recount = qs::recount_folder_totals(db, account); !recount) return std::unexpected(recount.error());
          if (!local_account[account]) {
            auto op_id = qs::next_local_row_id(db, qs::LocalIdKind::LocalOperation);
            if (!op_id) return std::unexpected(op_id.error());
            auto recorded = qs::run_update(db,
                                           "INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) "
                                           "VALUES(?1,?2,'SetFlags',?3,'pending',unixepoch())",
                                           *op_id, account, set_flags_payload(ids, patch));
            if (!recorded) return std::unexpected(recorded.error());
          }
          std::vector<LocalId> changed;
          for (auto id : ids) changed.push_back(LocalId::from_row(id));
          changes.push_back(qs::StoreChange{qs::ChangeScope::Messages, qs::ChangeKind::Changed,
                                            LocalId::from_row(account), std::nullopt, std::move(changed)});
        }
        return accounts;
      });
}

std::expected<void, StoreError> reorder_account(const Store& store, std::int64_t account, std::uint32_t place) {
  return qs::run_write_transaction(store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
    auto stmt = db.prepare("SELECT id,kind='local' FROM accounts ORDER BY " + std::string(qs::accounts::account_order));
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<std::int64_t> order;
    std::optional<std::int64_t> local;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = stmt->get<std::int64_t>(0);
      auto is_local = stmt->get<bool>(1);
      if (!id) return std::unexpected(id.error());
      if (!is_local) return std::unexpected(is_local.error());
      if (*is_local) local = *id;
      order.push_back(*id);
    }
    auto current = std::find(order.begin(), order.end(), account);
    if (current == order.end()) return std::unexpected(StoreError::not_found());
    const std::size_t places = order.size() - (local ? 1 : 0);
    if (place >= places || (local && *local == account)) {
      return std::unexpected(StoreError::invalid("Account position is out of range"));
    }
    const auto from = static_cast<std::size_t>(current - order.begin());
    if (from == place) return {};
    order.erase(current);
    order.insert(order.begin() + place, account);
    for (std::size_t i = 0; i < order.size(); ++i) {
      auto set = qs::run_update(db, "UPDATE accounts SET sort_order=?2 WHERE id=?1 AND sort_order<>?2", order[i],
                                static_cast<std::int64_t>(i));
      if (!set) return std::unexpected(set.error());
    }
    changes.push_back(
        qs::StoreChange{qs::ChangeScope::Accounts, qs::ChangeKind::Changed, LocalId::from_row(account), std::nullopt, {}});
    return {};
  });
}

}  // namespace quillpost_core::store_steps
