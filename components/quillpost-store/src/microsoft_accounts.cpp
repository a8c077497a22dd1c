/*
 * Ties a mail account to the Microsoft user ID and client ID it was signed in with. Adding
 * validates the pair, then creates the account or confirms a saved one inside one write
 * transaction, publishes the account's configuration record and the account order, and announces
 * the change. The finished account is read back from the account list after that transaction,
 * while the loader fetches just the ID pair through a reader connection.
 */
#include "quillpost_store/parts/microsoft_accounts.hpp"

#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/configuration.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::accounts {

using quillpost_contracts::identity::LocalId;
namespace model = quillpost_contracts::model;

namespace {
// Upper bound in bytes for the user ID and the client ID, each measured alone: 128 bytes pass, 129
// are refused before the database is touched.
constexpr std::size_t kMaxIdentityBytes = 128;
}  // namespace

// An account without a row gives an empty optional, not an error, so a caller can tell "no
// Microsoft identity" from a failed read.
std::expected<std::optional<MicrosoftIdentity>, StoreError> load_microsoft_identity(const Store& store,
                                                                                    LocalId account) {
  auto connection = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(raw_sql(connection.db())
                         .prepare("SELECT user_id,client_id FROM microsoft_accounts WHERE account_id=?1"));
  QP_CHECK(stmt.bind_all(account.value()));
  auto row = QP_TRY(stmt.step());
  if (!row) return std::optional<MicrosoftIdentity>{};
  MicrosoftIdentity identity;
  identity.user_id = QP_TRY(stmt.get<std::string>(0));
  identity.client_id = QP_TRY(stmt.get<std::string>(1));
  return std::optional<MicrosoftIdentity>{std::move(identity)};
}

std::expected<model::Account, StoreError> add_microsoft_account(
    const Store& store, const quillpost_contracts::support::AccountSettings& settings,
    const std::string& user_id, const std::string& client_id,
    const std::optional<std::string>& credential_ref, std::optional<LocalId> existing) {
  if (settings.kind != model::AccountKind::MicrosoftGraph || user_id.empty() ||
      user_id.size() > kMaxIdentityBytes || client_id.empty() || client_id.size() > kMaxIdentityBytes)
    return std::unexpected(StoreError::invalid("Invalid Microsoft identity"));
  auto added = QP_TRY(run_write_transaction(
      store, [&](Database& db, PendingChanges& notices) -> std::expected<std::int64_t, StoreError> {
        std::int64_t id = 0;
        // A reconnect must not turn a saved account into another user's: the stored row has to
        // match account, user and client together, or the call ends in a conflict.
        if (existing) {
          auto same = QP_TRY(raw_sql(db).query_value<std::int64_t>(
              "SELECT EXISTS(SELECT 1 FROM microsoft_accounts WHERE account_id=?1 AND user_id=?2 AND "
              "client_id=?3)",
              existing->value(), user_id, client_id));
          if (same == 0) return std::unexpected(StoreError::conflict("Microsoft account identity changed"));
          id = existing->value();
        } else {
          // The pair is what must be free, so the same user under a different client ID counts as
          // another account.
          auto taken = QP_TRY(raw_sql(db).query_value<std::int64_t>(
              "SELECT EXISTS(SELECT 1 FROM microsoft_accounts WHERE user_id=?1 AND client_id=?2)", user_id,
              client_id));
          if (taken != 0)
            return std::unexpected(StoreError::conflict(
                "This Microsoft account is already added. Reconnect the saved account."));
          id = QP_TRY(create_account(db, settings, credential_ref));
        }
        // On a reconnect the row is already there and DO NOTHING leaves it untouched; only a newly
        // created account gains one.
        QP_CHECK(raw_sql(db).execute(
            "INSERT INTO microsoft_accounts(account_id,user_id,client_id) VALUES(?1,?2,?3) "
            "ON CONFLICT(account_id) DO NOTHING",
            id, user_id, client_id));
        QP_CHECK(configuration::publish_account_record(db, id));
        QP_CHECK(configuration::publish_account_order(db));
        const LocalId account = LocalId::from_row(id);
        notices.push_back(account_change_for(account));
        return id;
      }));
  auto listed = QP_TRY(list_accounts(store));
  // Reaching the end of this loop means the account vanished between the write and this read,
  // which is reported as not found.
  for (auto& account : listed) {
    if (account.id.value() == added) return std::move(account);
  }
  return std::unexpected(StoreError::not_found());
}

}  // namespace quillpost_store::accounts
