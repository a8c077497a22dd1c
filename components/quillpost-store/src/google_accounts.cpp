/*
 * Stores which Google identity belongs to an account and adds or renews Gmail accounts. Adding
 * runs in one write transaction that finds or creates the account, stores its identity, applies
 * any chosen profiles and publishes the record and the account order; the finished account is then
 * read back from the account list.
 */
#include "quillpost_store/parts/google_accounts.hpp"

#include "profile_setup_internal.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/configuration.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store {

using quillpost_contracts::identity::LocalId;
namespace model = quillpost_contracts::model;

// An account without an identity row gives an empty optional, not an error; errors are left for a
// failed read.
std::expected<std::optional<GoogleIdentity>, StoreError> load_google_identity(const Store& store,
                                                                              LocalId account) {
  auto connection = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(raw_sql(connection.db())
                         .prepare("SELECT subject,email,client_id FROM google_accounts WHERE account_id=?1"));
  QP_CHECK(stmt.bind_all(account.value()));
  auto row = QP_TRY(stmt.step());
  if (!row) return std::optional<GoogleIdentity>{};
  GoogleIdentity identity;
  identity.subject = QP_TRY(stmt.get<std::string>(0));
  identity.email = QP_TRY(stmt.get<std::string>(1));
  identity.client_id = QP_TRY(stmt.get<std::string>(2));
  return std::optional<GoogleIdentity>{std::move(identity)};
}

// Removes only the identity row; the account itself stays. Having no row to delete counts as
// success too.
std::expected<void, StoreError> remove_google_identity(const Store& store, LocalId account) {
  auto writer = QP_TRY(writer_connection(store));
  QP_CHECK(raw_sql(writer.db()).execute("DELETE FROM google_accounts WHERE account_id=?1", account.value()));
  return {};
}

std::expected<bool, StoreError> gmail_account_exists(const Store& store, const std::string& email) {
  auto connection = QP_TRY(reader_connection(store));
  return gmail_account_exists(connection.db(), email);
}

// With existing set, this renews the identity of an account that must still be a Gmail account
// with the same email; without it, a new account is created, and its email must not belong to a
// Gmail account already present.
std::expected<model::Account, StoreError> add_google_account(
    const Store& store, const quillpost_contracts::support::AccountSettings& settings,
    const std::string& subject, const std::string& client_id, std::optional<LocalId> existing,
    const std::optional<model::AccountProfileSelection>& profiles) {
  if (existing && profiles)
    return std::unexpected(StoreError::invalid("Profile selection is only available when adding an account"));
  if (settings.kind != model::AccountKind::Gmail || subject.empty() || subject.size() > 256 ||
      client_id.size() > 1024)
    return std::unexpected(StoreError::invalid("Invalid Google account identity"));
  auto added = QP_TRY(run_write_transaction(
      store, [&](Database& db, PendingChanges& notices) -> std::expected<std::int64_t, StoreError> {
        std::int64_t id = 0;
        if (existing) {
          if (!QP_TRY(is_gmail_account_with_email(db, existing->value(), settings.email)))
            return std::unexpected(StoreError::conflict("Google account was changed or removed"));
          id = existing->value();
        } else {
          if (QP_TRY(gmail_account_exists(db, settings.email)))
            return std::unexpected(StoreError::conflict(
                "This Google account is already added. Sign in to the existing account."));
          id = QP_TRY(accounts::create_account(db, settings, std::nullopt));
        }
        // account_id is the conflict key, so a new account gets its row and a repeated sign-in
        // overwrites subject, email and client id in place.
        QP_CHECK(raw_sql(db).execute(
            "INSERT INTO google_accounts(account_id,subject,email,client_id) VALUES(?1,?2,?3,?4) "
            "ON CONFLICT(account_id) DO UPDATE SET subject=excluded.subject,email=excluded.email,"
            "client_id=excluded.client_id",
            id, subject, settings.email, client_id));
        QP_CHECK(configuration::publish_account_record(db, id));
        if (profiles) {
          QP_CHECK(accounts::apply_profile_setup_request(db, id, *profiles));
        }
        QP_CHECK(configuration::publish_account_order(db));
        const LocalId account = LocalId::from_row(id);
        notices.push_back(account_change_for(account));
        return id;
      }));
  // Reached only once the transaction has succeeded, so no notice goes out for profiles that were
  // not stored.
  if (profiles) notify_profiles_changed(store);
  auto listed = QP_TRY(accounts::list_accounts(store));
  // The list is read after the transaction, so the account is looked up by id, and not_found is
  // returned if it is no longer there.
  for (auto& account : listed) {
    if (account.id.value() == added) return std::move(account);
  }
  return std::unexpected(StoreError::not_found());
}

}  // namespace quillpost_store
