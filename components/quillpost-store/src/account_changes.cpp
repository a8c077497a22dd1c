/*
 * Account rows and what hangs off them (order, credential reference, signatures, settings, profile
 * membership) are changed here, each change in one `run_write_transaction` body, so a refusal at
 * any step rolls back the steps before it. Notices pushed to `changes` go out only after the
 * commit, and the profile notice is sent by hand once the transaction has returned. Account setup
 * and credential replacement both go through `apply_profile_setup_request`, which joins or creates
 * profiles inside the caller's transaction. Changes that other devices have to learn of are handed
 * to the `configuration` functions in that same transaction, after the rows they describe. The few
 * pure reads take a reader connection and no writer ticket.
 */
#include "quillpost_store/parts/account_changes.hpp"
#include "profile_setup_internal.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/row_lookups.hpp"

#include <algorithm>
#include <set>
#include <type_traits>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/configuration.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/settings.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"

namespace quillpost_store::accounts {

namespace {

// The store texts of the kinds built into the program (Local Folders): they have no credentials, no
// signatures of their own and keep their place at the end of the account order.
std::string built_in_kinds() {
  // The text is a JSON array: the queries below bind it as one parameter and unpack it with
  // `json_each`, so they need no change when another kind is marked built in.
  return quillpost_contracts::provider::store_texts_where(
      &quillpost_contracts::provider::AccountKindBehaviour::built_in);
}

}  // namespace

using quillpost_contracts::identity::LocalId;
namespace qs = quillpost_store;

// An account counts as deleted elsewhere when a configuration record is keyed "deleted/" plus its
// uuid. Entries without a local `account_id` drop out. For account 7 the marker of a removal begun
// here is the setting "internal.account_removal.7".
std::expected<std::vector<std::int64_t>, StoreError> accounts_deleted_by_configuration(const Store& store) {
  auto reader = QP_TRY(qs::reader_connection(store));
  // An account whose removal this device has begun already is no longer waiting to be removed: listing it
  // would answer "removed on another device" for an account the user removed here, and count it as a
  // removal still to confirm.
  return raw_sql(reader.db())
      .query_column<std::int64_t>(
          "SELECT account_id FROM configuration_accounts c JOIN configuration_records r ON "
          "r.key='deleted/'||c.uuid "
          "WHERE c.account_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM settings WHERE "
          "key='internal.account_removal.'||c.account_id) ORDER BY account_id");
}

std::expected<void, StoreError> set_credential_ref(const Store& store, std::int64_t account,
                                                   const std::string& credential_ref) {
  // Where the secret is kept shows nowhere, so the change is announced to no one.
  return qs::run_write_transaction(
      store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        // SQLite counts a matched row as changed even when the new value equals the old one, so
        // storing the same reference again succeeds and a count of 0 means there is no such
        // account.
        auto changed = QP_TRY(
            qs::run_update(db, "UPDATE accounts SET credential_ref=?1 WHERE id=?2", credential_ref, account));
        if (changed != 1) return std::unexpected(StoreError::not_found());
        // The count is ignored on purpose: an account without a `configuration_accounts` row is no
        // error. The flag commits together with the new reference, so neither can be stored
        // without the other.
        QP_CHECK(qs::run_update(
            db, "UPDATE configuration_accounts SET credential_sync_pending=1 WHERE account_id=?1", account));
        return {};
      });
}

// `place` counts from zero among the accounts that can move. The body reads the whole order, moves
// one entry in memory and writes back the positions that differ.
std::expected<void, StoreError> reorder_account(const Store& store, std::int64_t account,
                                                std::uint32_t place) {
  return qs::run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        // Places are counted in the list the user sees: an account being removed is no longer listed, and
        // counting it would move the others to the wrong place and let one pass Local Folders.
        auto stmt = QP_TRY(
            raw_sql(db).prepare("SELECT id,kind IN (SELECT value FROM json_each(?1)) FROM accounts WHERE NOT "
                                "EXISTS(SELECT 1 FROM "
                                "settings WHERE key='internal.account_removal.'||accounts.id) ORDER BY " +
                                std::string(qs::accounts::account_order)));
        QP_CHECK(stmt.bind_all(built_in_kinds()));
        std::vector<std::int64_t> order;
        std::optional<std::int64_t> local;
        while (true) {
          auto row = QP_TRY(stmt.step());
          if (!row) break;
          auto id = QP_TRY(stmt.get<std::int64_t>(0));
          auto is_local = QP_TRY(stmt.get<bool>(1));
          // Remembered apart from the order because this account takes up a position but may
          // neither move nor be passed.
          if (is_local) local = id;
          order.push_back(id);
        }
        auto current = std::find(order.begin(), order.end(), account);
        if (current == order.end()) return std::unexpected(StoreError::not_found());
        // With the order 4, 7, 9 and built-in account 1 at the end, `places` is 3 and the valid
        // values of `place` are 0 to 2. Asking to move account 1 gets the same error as a place
        // beyond the end.
        const std::size_t places = order.size() - (local ? 1 : 0);
        if (place >= places || (local && *local == account)) {
          return std::unexpected(StoreError::invalid("Account position is out of range"));
        }
        const auto from = static_cast<std::size_t>(current - order.begin());
        // Nothing moved, so the transaction ends without a write, a published order or a notice.
        if (from == place) return {};
        order.erase(current);
        // The place is applied to the list without the account, and `begin()` is taken anew
        // because `erase` invalidated the iterators. Moving 4 to place 2 in 4, 7, 9, 1 gives 7, 9,
        // 1 after the erase and 7, 9, 4, 1 after the insertion; the largest valid place still
        // lands in front of the built-in account.
        order.insert(order.begin() + place, account);
        for (std::size_t i = 0; i < order.size(); ++i) {
          // Positions become 0, 1, 2 and so on without gaps; the second condition leaves rows that
          // already have their number unwritten.
          QP_CHECK(qs::run_update(db, "UPDATE accounts SET sort_order=?2 WHERE id=?1 AND sort_order<>?2",
                                  order[i], static_cast<std::int64_t>(i)));
        }
        QP_CHECK(qs::configuration::publish_account_order(db));
        // One notice names the moved account only, although the positions of others may have
        // shifted with it.
        changes.push_back(qs::account_change_for(LocalId::from_row(account)));
        return {};
      });
}

namespace {

// At most 16 KiB, and no control character but tab and line feed (C0 controls, DEL and the C1 controls,
// which UTF-8 writes as C2 80 to C2 9F).
bool valid_signature(const std::string& text) {
  // The limit is in bytes, not characters; exactly 16384 bytes are accepted.
  if (text.size() > 16384) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain `char` may be signed; without the cast, bytes from 0x80 up could be negative and be
    // refused as control characters. A carriage return is refused as well, so line ends must be
    // bare line feeds.
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
    // C2 85 (next line) is refused while C2 A0 (no-break space) passes. The length test keeps the
    // look-ahead inside the text.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

}  // namespace

std::expected<quillpost_contracts::model::Account, StoreError> set_identity_signature(
    const Store& store, std::int64_t account, const std::string& email, const std::string& text) {
  // Checked before the transaction, so a text that is refused never waits for the writer.
  if (!valid_signature(text))
    return std::unexpected(StoreError::invalid("Enter a signature of up to 16 KiB"));
  QP_CHECK(qs::run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        // The HTML form is cleared along with the change, so an older one cannot outlive the new
        // text. The `EXISTS` makes a built-in account match no row, which then reads as
        // `NotFound`, like an unknown account or address.
        auto changed = QP_TRY(qs::run_update(
            db,
            "UPDATE identities SET signature_text=?3,signature_html=NULL WHERE account_id=?1 AND "
            "email=?2 AND EXISTS( SELECT 1 FROM accounts WHERE id=?1 AND kind NOT IN (SELECT value FROM "
            "json_each(?4)))",
            account, email, text, built_in_kinds()));
        if (changed != 1) return std::unexpected(StoreError::not_found());
        changes.push_back(qs::account_change_for(LocalId::from_row(account)));
        return {};
      }));
  // Read back after the commit on a connection of its own. If the account is gone by then the
  // answer is `NotFound`, though the signature was written.
  auto accounts = QP_TRY(qs::accounts::list_accounts(store));
  for (auto& listed : accounts) {
    if (listed.id.value() == account) return std::move(listed);
  }
  return std::unexpected(StoreError::not_found());
}

namespace {

namespace model = quillpost_contracts::model;

// What an account setup that created a profile leaves behind, so that the same request (repeated after a
// failure of the steps that follow) joins that profile instead of creating a second one.
struct ProfileSetupReceipt {
  LocalId account;
  LocalId profile;
  // The request as it was received, compared as a whole when the same request id comes again.
  model::NewAccountProfile intent;
  friend constexpr auto describe(std::type_identity<ProfileSetupReceipt>) {
    namespace reflect = quillpost_contracts::reflect;
    using R = ProfileSetupReceipt;
    // These names are part of the stored JSON: renaming one would leave receipts already in the
    // settings table unreadable.
    return reflect::record<R>({"Receipt", "quillpost_store"}, reflect::field("account", &R::account),
                              reflect::field("profile", &R::profile), reflect::field("intent", &R::intent));
  }
};

// Only reads, so it serves both the early check on a reader connection and the binding one inside
// the write transaction. The limit on the number of profiles is not tested here, because a
// repeated request creates none.
std::expected<void, StoreError> validate_profile_input(Database& db,
                                                       const model::AccountProfileSelection& selection) {
  std::set<std::int64_t> distinct;
  for (auto id : selection.profile_ids) distinct.insert(id.value());
  // Duplicates show as a smaller set: ids 3, 5, 3 give two distinct values against three selected.
  if (distinct.size() != selection.profile_ids.size() || distinct.size() > model::kMaxSelectedProfiles) {
    return std::unexpected(StoreError::invalid("Choose different profiles"));
  }
  for (auto id : selection.profile_ids) {
    // This settles only that the profile exists. Whether it has room is decided in
    // `apply_profile_setup_request`, where the account is known and an existing member can be let
    // through.
    auto exists = QP_TRY(qs::absent_when_no_rows(
        qs::lookup_value<std::int64_t>(db,
                                       "SELECT (SELECT count(*) FROM account_profile_members WHERE "
                                       "profile_id=?1) FROM account_profiles WHERE id=?1",
                                       id.value())));
    if (!exists) return std::unexpected(StoreError::not_found());
  }
  if (const auto& fresh = selection.new_profile) {
    if (!model::normalize_profile_name(fresh->name)) {
      return std::unexpected(StoreError::invalid("Choose a profile name of 1 to 128 characters"));
    }
    if (!model::is_profile_icon(fresh->icon) || !model::is_profile_colour(fresh->colour)) {
      return std::unexpected(StoreError::invalid("Choose an icon and colour from the profile catalog"));
    }
    if (!model::is_valid_profile_request_id(fresh->request_id)) {
      return std::unexpected(StoreError::invalid("Invalid profile creation request"));
    }
  }
  return {};
}

}  // namespace

// Inside the caller's write transaction, after the account row exists.
std::expected<void, StoreError> apply_profile_setup_request(Database& db, std::int64_t account,
                                                            const model::AccountProfileSelection& selection) {
  // Checked again even if the caller did so earlier, since a profile may have been removed between
  // that check and this transaction.
  if (auto valid = validate_profile_input(db, selection); !valid) return valid;
  std::vector<std::int64_t> join;
  for (auto id : selection.profile_ids) join.push_back(id.value());
  if (const auto& fresh = selection.new_profile) {
    // The request id is the whole identity of the request: id "r1" gives the key
    // "internal.account_profile.setup.r1", and a repeat finds its receipt there.
    const std::string key = "internal.account_profile.setup." + fresh->request_id;
    auto stored = QP_TRY(qs::setting_value_json(db, key));
    if (stored) {
      auto receipt = quillpost_contracts::json::read_json<ProfileSetupReceipt>(*stored);
      if (!receipt) return std::unexpected(StoreError::json("Invalid profile setup receipt"));
      // The same id with another account or any altered field is a conflict; joining the earlier
      // profile would silently ignore what the user changed.
      if (receipt->account.value() != account || !(receipt->intent == *fresh)) {
        return std::unexpected(
            StoreError::conflict("Profile creation request changed. Try adding the account again."));
      }
      // The profile may have been deleted since the receipt was written. The request then fails
      // instead of creating it a second time.
      if (!QP_TRY(qs::account_profile_exists(db, receipt->profile.value())))
        return std::unexpected(StoreError::not_found());
      join.push_back(receipt->profile.value());
    } else {
      // Counted only when a profile is really created, so a repeated request still succeeds when
      // the limit has been reached.
      auto count = QP_TRY(qs::account_profile_count(db));
      if (count >= static_cast<std::int64_t>(model::kMaxProfiles)) {
        return std::unexpected(StoreError::invalid("You can create up to 64 profiles"));
      }
      auto id = QP_TRY(qs::next_local_row_id(db, qs::LocalIdKind::AccountProfile));
      auto name = model::normalize_profile_name(fresh->name);
      if (!name) return std::unexpected(StoreError::invalid("Choose a profile name of 1 to 128 characters"));
      QP_CHECK(qs::run_update(db, "INSERT INTO account_profiles(id,name,icon,colour) VALUES(?1,?2,?3,?4)", id,
                              *name, fresh->icon, fresh->colour));
      // The row gets the normalised name but the receipt keeps the request untouched, so that a
      // repeat with the same raw name compares equal.
      const ProfileSetupReceipt receipt{LocalId::from_row(account), LocalId::from_row(id), *fresh};
      // A plain `INSERT` is enough: the key was found absent in this same transaction, and no
      // other connection can write meanwhile. Profile and receipt commit together or not at all.
      QP_CHECK(qs::run_update(db, "INSERT INTO settings(key,value_json) VALUES(?1,?2)", key,
                              quillpost_contracts::json::to_json_text(receipt)));
      join.push_back(id);
    }
  }
  for (std::int64_t profile : join) {
    auto row = QP_TRY(qs::lookup_row<std::int64_t, bool>(
        db,
        "SELECT (SELECT count(*) FROM account_profile_members WHERE profile_id=?1),EXISTS(SELECT 1 FROM "
        "account_profile_members WHERE profile_id=?1 AND account_id=?2)",
        profile, account));
    const auto& [members, already] = row;
    // A full profile refuses a new account but accepts one that already belongs to it, which keeps
    // repeats working. It also covers a profile that stands in `join` twice, once selected and
    // once from the receipt: the second pass finds the member and inserts nothing.
    if (members >= static_cast<std::int64_t>(model::kMaxProfileAccounts) && !already) {
      return std::unexpected(StoreError::invalid("Choose up to 256 different accounts"));
    }
    QP_CHECK(qs::run_update(
        db, "INSERT OR IGNORE INTO account_profile_members(profile_id,account_id) VALUES(?1,?2)", profile,
        account));
    // The call gets only the profile id, so the membership row has to be written before it.
    if (auto shared = qs::configuration::publish_profile_record(db, profile); !shared) return shared;
  }
  return {};
}

namespace {}  // namespace

// Lets a caller refuse a bad selection early, without taking the writer. The answer can be
// outdated by the time of the write, which therefore checks again.
std::expected<void, StoreError> check_profile_selection(const Store& store,
                                                        const model::AccountProfileSelection& selection) {
  auto reader = QP_TRY(qs::reader_connection(store));
  return validate_profile_input(reader.db(), selection);
}

std::expected<std::int64_t, StoreError> reserve_account_id(const Store& store) {
  // Commits on its own before any account row exists, so a later rollback of the insertion does
  // not undo this step.
  return qs::run_write_transaction(
      store, [](Database& db, PendingChanges&) { return qs::accounts::next_account_id(db); });
}

std::expected<model::Account, StoreError> insert_account_with_profiles(
    const Store& store, std::int64_t id, const quillpost_contracts::support::AccountSettings& settings,
    const std::optional<std::string>& credential_ref, const model::AccountProfileSelection& selection) {
  QP_CHECK(qs::run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        // The row comes first because the published record and the memberships refer to it; the
        // order is published last, when the account is part of it. A failure in any step leaves no
        // account behind.
        if (auto row = qs::accounts::insert_account_row(db, settings, credential_ref, id); !row) return row;
        if (auto shared = qs::configuration::publish_account_record(db, id); !shared) return shared;
        if (auto joined = apply_profile_setup_request(db, id, selection); !joined) return joined;
        if (auto order = qs::configuration::publish_account_order(db); !order) return order;
        changes.push_back(qs::account_change_for(LocalId::from_row(id)));
        return {};
      }));
  // Sent outside `changes`, and only reached after a successful commit. It goes out even when the
  // selection named no profile.
  qs::notify_profiles_changed(store);
  auto accounts = QP_TRY(qs::accounts::list_accounts(store));
  for (auto& listed : accounts) {
    if (listed.id.value() == id) return std::move(listed);
  }
  return std::unexpected(StoreError::not_found());
}

// Unlike `set_credential_ref`, this refuses built-in accounts and those being removed, applies a
// profile selection and announces the account.
std::expected<void, StoreError> replace_credential_ref(const Store& store, std::int64_t account,
                                                       const std::string& credential_ref,
                                                       const model::AccountProfileSelection& selection) {
  auto written = qs::run_write_transaction(
      store, [&](Database& db, PendingChanges& changes) -> std::expected<void, StoreError> {
        auto changed = QP_TRY(qs::run_update(
            db,
            "UPDATE accounts SET credential_ref=?2 WHERE id=?1 AND kind NOT IN (SELECT value FROM "
            "json_each(?3)) "
            "AND NOT EXISTS(SELECT 1 FROM settings WHERE key='internal.account_removal.'||accounts.id)",
            account, credential_ref, built_in_kinds()));
        if (changed != 1) return std::unexpected(StoreError::not_found());
        // A refused selection also takes back the new reference, so the account keeps its old one.
        if (auto joined = apply_profile_setup_request(db, account, selection); !joined) return joined;
        QP_CHECK(qs::run_update(
            db, "UPDATE configuration_accounts SET credential_sync_pending=1 WHERE account_id=?1", account));
        changes.push_back(qs::account_change_for(LocalId::from_row(account)));
        return {};
      });
  if (!written) return written;
  qs::notify_profiles_changed(store);
  return {};
}

namespace {

std::string lower_ascii(std::string text) {
  // Only A to Z change, whatever the locale: "#FFAA00" becomes "#ffaa00" and other bytes stay as
  // they are.
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::expected<void, StoreError> change_account_settings(const Store& store, std::int64_t account,
                                                        const AccountSettingsChange& patch) {
  const LocalId id = LocalId::from_row(account);
  return qs::run_write_transaction(
      store, [&](qs::Database& db, qs::PendingChanges& changes) -> std::expected<void, StoreError> {
        // Read inside the write transaction, so two patches that touch different fields follow one
        // another and neither overwrites the other with stale settings.
        auto row = QP_TRY(qs::absent_when_no_rows(qs::lookup_row<std::string, std::string>(
            db, "SELECT kind,settings_json FROM accounts WHERE id=?1", id.value())));
        if (!row) return std::unexpected(StoreError::not_found());
        const auto& [kind, settings_json] = *row;
        if (quillpost_contracts::provider::behaviour_of_store_text(kind).built_in)
          return std::unexpected(StoreError::invalid("Local Folders settings are managed by Quillpost"));
        auto settings = QP_TRY(qs::accounts::read_account_settings_json(settings_json));
        // The old colour and window are copied before the patch is applied, because both
        // comparisons further down need them.
        const auto old_colour = settings.colour;
        const auto old_window = settings.sync_window;
        if (patch.display_name) settings.display_name = *patch.display_name;
        if (patch.colour) settings.colour = *patch.colour;
        if (patch.sync_window) settings.sync_window = *patch.sync_window;
        // Stays empty, and is stored as NULL, when the window has no number of days.
        std::optional<std::int64_t> days;
        if (auto d = settings.sync_window.days()) days = *d;
        // Name, colour and window are held both in columns and in `settings_json`; one statement
        // writes them all so that the two forms agree.
        QP_CHECK(qs::run_update(
            db,
            "UPDATE accounts SET display_name=?2,colour=?3,sync_window_days=?4,settings_json=?5 "
            "WHERE id=?1",
            id.value(), settings.display_name, settings.colour, days,
            quillpost_contracts::json::to_json_text(settings)));
        // Letter case alone is no change: going from "#AABBCC" to "#aabbcc" keeps the calendars'
        // own colours, while a different colour clears them.
        if (lower_ascii(old_colour) != lower_ascii(settings.colour)) {
          QP_CHECK(qs::run_update(db, "UPDATE calendars SET colour_override=NULL WHERE account_id=?1",
                                  id.value()));
        }
        if (!(old_window == settings.sync_window)) {
          // The stored tokens belong to syncing under the old window, so none is carried over into
          // the new one.
          QP_CHECK(qs::run_update(db, "UPDATE folders SET sync_token=NULL WHERE account_id=?1", id.value()));
        }
        QP_CHECK(qs::configuration::publish_account_record(db, id.value()));
        changes.push_back(qs::account_change_for(id));
        return {};
      });
}

// An empty optional means that no profile is active; an empty list means that the active profile
// has no accounts. Callers must keep the two apart.
std::expected<std::optional<std::vector<std::int64_t>>, StoreError> active_profile_members(
    const Store& store) {
  auto reader = QP_TRY(qs::reader_connection(store));
  // The id is stored as JSON text: "12" in quotes is extracted and cast to 12, whereas a bare
  // number or null fails the type test. The join drops an id whose profile no longer exists.
  auto active = qs::lookup_value<std::optional<std::int64_t>>(
      reader.db(),
      "SELECT p.id FROM settings s JOIN account_profiles p ON p.id=CAST(json_extract(s.value_json,'$') AS "
      "INTEGER) "
      "WHERE s.key='internal.account_profile.active' AND json_type(s.value_json,'$')='text'");
  if (!active) {
    // No row is the ordinary case of no active profile; every other error is passed on.
    if (qs::is_no_rows(active.error())) return std::nullopt;
    return std::unexpected(active.error());
  }
  if (!*active) return std::nullopt;
  auto members =
      QP_TRY(raw_sql(reader.db())
                 .query_column<std::int64_t>(
                     "SELECT account_id FROM account_profile_members WHERE profile_id=?1", **active));
  return members;
}

}  // namespace quillpost_store::accounts
