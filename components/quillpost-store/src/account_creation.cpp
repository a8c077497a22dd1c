/*
 * Writes account rows: a new account is created from its settings, a successful connection stores
 * capabilities and identities, and a status update touches the row only when something differs.
 * The first two work inside run_write_transaction and queue their change notice after their writes
 * have succeeded. The status update takes the writer connection directly and sends its notice
 * itself, once that connection is released.
 */
#include "quillpost_store/parts/account_creation.hpp"
#include "quillpost_platform/result.hpp"

#include <map>
#include <utility>

#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/configuration.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

namespace {

using quillpost_contracts::identity::LocalId;
namespace model = quillpost_contracts::model;

}  // namespace

std::expected<model::Account, StoreError> add_account(
    const Store& store, const quillpost_contracts::support::AccountSettings& settings,
    const std::optional<std::string>& credential_ref) {
  // Built-in kinds are turned away before a transaction opens, so this path cannot make a second
  // local account.
  if (quillpost_contracts::provider::behaviour_of(settings.kind).built_in) {
    return std::unexpected(StoreError::invalid("Local account already exists"));
  }
  auto created = QP_TRY(run_write_transaction(
      store, [&](Database& db, PendingChanges& notices) -> std::expected<std::int64_t, StoreError> {
        auto id = accounts::create_account(db, settings, credential_ref);
        if (!id) return id;
        // A new account affects both its own record and the account order, so both are published.
        // An error in either leaves the lambda before the notice is queued.
        QP_CHECK(configuration::publish_account_record(db, *id));
        QP_CHECK(configuration::publish_account_order(db));
        notices.push_back(account_change_for(LocalId::from_row(*id)));
        return id;
      }));
  auto listed = QP_TRY(accounts::list_accounts(store));
  // The transaction yields only a row id, so the full model is picked out of a fresh listing. That
  // listing runs after the transaction, hence the not_found for an id it no longer contains.
  for (auto& account : listed) {
    if (account.id.value() == created) return std::move(account);
  }
  return std::unexpected(StoreError::not_found());
}

std::expected<void, StoreError> record_account_connected(
    const Store& store, LocalId account, const quillpost_contracts::provider::CapabilitySet& capabilities,
    const std::vector<model::Identity>& identities) {
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& notices) -> std::expected<void, StoreError> {
        // The kind filter lets only accounts that sync with a server become connected. For another
        // kind the UPDATE matches no row, and the caller gets the same not_found as for an unknown
        // id.
        auto updated = QP_TRY(raw_sql(db).execute(
            "UPDATE accounts SET capabilities_json=?2,status='connected',status_detail=NULL\n"
            "            WHERE id=?1 AND kind IN (SELECT value FROM json_each(?3))",
            account.value(), write_stored_json(capabilities),
            quillpost_contracts::provider::store_texts_where(
                &quillpost_contracts::provider::AccountKindBehaviour::syncs_with_server)));
        if (updated != 1) return std::unexpected(StoreError::not_found());

        using Signatures = std::pair<std::optional<std::string>, std::optional<std::string>>;
        // Signatures by email address, saved before the identities are deleted. If two rows share
        // an address, the one read last wins.
        std::map<std::string, Signatures> kept;
        auto stmt = QP_TRY(raw_sql(db).prepare(
            "SELECT email,signature_html,signature_text FROM identities WHERE account_id=?1"));
        QP_CHECK(stmt.bind_all(account.value()));
        for (;;) {
          auto more = QP_TRY(stmt.step());
          if (!more) break;
          auto email = QP_TRY(stmt.get<std::string>(0));
          auto html = QP_TRY(stmt.get<std::optional<std::string>>(1));
          auto text = QP_TRY(stmt.get<std::optional<std::string>>(2));
          kept.insert_or_assign(std::move(email), Signatures{std::move(html), std::move(text)});
        }
        // Drops the finished SELECT before the table it read is rewritten.
        stmt = Statement();

        QP_CHECK(raw_sql(db).execute("DELETE FROM identities WHERE account_id=?1", account.value()));
        for (const auto& identity : identities) {
          std::optional<std::string> html = identity.signature_html;
          std::optional<std::string> text = identity.signature_text;
          // A stored signature beats the incoming one, and HTML and text are decided separately.
          // With HTML H1 and no text stored, and H2 and T2 arriving, the new row gets H1 and T2.
          // Only NULL gives way: a stored empty string is kept.
          if (auto found = kept.find(identity.email); found != kept.end()) {
            if (found->second.first) html = found->second.first;
            if (found->second.second) text = found->second.second;
          }
          QP_CHECK(raw_sql(db).execute(
              "INSERT INTO "
              "identities(account_id,name,email,reply_to,signature_html,signature_text,is_default)\n"
              "                VALUES(?1,?2,?3,?4,?5,?6,?7)",
              account.value(), identity.name, identity.email, identity.reply_to, html, text,
              identity.is_default));
        }
        notices.push_back(account_change_for(account));
        return {};
      });
}

std::expected<void, StoreError> set_account_status(const Store& store, LocalId account,
                                                   const model::AccountStatus& status) {
  auto stored = model::to_store(status);
  bool changed = false;
  {
    // The writer lives only in this block, so it is released before notify_account_changed uses
    // the store.
    auto writer = QP_TRY(writer_connection(store));
    // IS NOT compares NULL like a value. With <>, a change of detail from NULL to a text would
    // compare as NULL and be missed.
    auto updated = QP_TRY(raw_sql(writer.db())
                              .execute("UPDATE accounts SET status=?2,status_detail=?3 WHERE id=?1\n"
                                       "            AND (status IS NOT ?2 OR status_detail IS NOT ?3)",
                                       account.value(), stored.status, stored.detail));
    // No updated row means either an unchanged status, which is a success without a notice, or an
    // unknown account. The EXISTS query tells them apart.
    if (updated == 0) {
      auto exists = QP_TRY(
          raw_sql(writer.db())
              .query_value<bool>("SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1)", account.value()));
      if (!exists) return std::unexpected(StoreError::not_found());
    } else {
      changed = true;
    }
  }
  if (changed) notify_account_changed(store, account);
  return {};
}

}  // namespace quillpost_store
