/*
 * Keeps the account profiles, which are named groups of accounts, together with their order and
 * the active choice. Profiles and members have their own tables, while order and active profile
 * are JSON values in settings. Every change runs in one write transaction that checks its input
 * against the current rows, writes, and then builds the returned state with
 * list_account_profiles_in on the same connection. The caller therefore gets the state as its own
 * change left it, and a Profiles notice is queued only after that read succeeds.
 */
#include "quillpost_store/parts/account_profiles.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_store/parts/configuration.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/row_lookups.hpp"
#include "quillpost_store/parts/settings.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"

namespace quillpost_store {

namespace {

namespace model = quillpost_contracts::model;
namespace json = quillpost_contracts::json;
using quillpost_contracts::identity::LocalId;

// Holds a JSON array of profile ids in display order. It may be absent, and it may name profiles
// that are gone or lack newer ones.
constexpr std::string_view kOrderKey = "internal.account_profile.order";
constexpr std::string_view kActiveKey = "internal.account_profile.active";

// An empty id is written as an explicit JSON value rather than by deleting the setting, so the
// reader has to handle both a missing setting and a stored empty choice.
std::string active_value(std::optional<LocalId> id) { return json::to_json_text(id); }

// The contracts' rule texts as the store's constant `Invalid` messages.
StoreError rule_broken(std::string_view rule) {
  // The rules are told apart by comparing their text with the model's constants. A text that
  // matches none of the three falls through to the message about the name.
  if (rule == model::kProfileCatalogRule)
    return StoreError::invalid("Choose an icon and colour from the profile catalog");
  if (rule == model::kProfileAccountsRule) return StoreError::invalid("Choose up to 256 different accounts");
  if (rule == model::kProfileCountRule) return StoreError::invalid("You can create up to 64 profiles");
  return StoreError::invalid("Choose a profile name of 1 to 128 characters");
}

// The notice concerns the profile list as a whole: row id 1 is a fixed value here, not the id of
// the profile that changed.
void profiles_changed(PendingChanges& changes) {
  changes.push_back(
      StoreChange{ChangeScope::Profiles, ChangeKind::Changed, LocalId::from_row(1), std::nullopt, {}});
}

}  // namespace

namespace accounts {

// Takes an open Database so that the write operations can call it inside their transaction and see
// their own uncommitted rows.
std::expected<model::AccountProfileState, StoreError> list_account_profiles_in(Database& db) {
  std::vector<model::AccountProfile> profiles;
  {
    auto stmt = QP_TRY(raw_sql(db).prepare("SELECT id,name,icon,colour FROM account_profiles ORDER BY id"));
    while (true) {
      auto row = QP_TRY(stmt.step());
      if (!row) break;
      model::AccountProfile profile;
      profile.id = LocalId::from_row(QP_TRY(stmt.get<std::int64_t>(0)));
      profile.name = QP_TRY(stmt.get<std::string>(1));
      profile.icon = QP_TRY(stmt.get<std::string>(2));
      profile.colour = QP_TRY(stmt.get<std::string>(3));
      profiles.push_back(std::move(profile));
    }
  }
  auto order_text = QP_TRY(setting_value_json(db, kOrderKey));
  if (order_text) {
    auto order = json::read_json<std::vector<LocalId>>(*order_text);
    if (!order) return std::unexpected(StoreError::json("Invalid profile order"));
    // An id missing from the stored order gets the order's size as its place and so sorts behind
    // all listed ones. With order 3,1 and profiles 1,2,3,4 the places are 1,2,0,2, which gives
    // 3,1,2,4. Ids in the order without a profile are simply never looked up.
    const auto place = [&](const model::AccountProfile& p) {
      auto it = std::find(order->begin(), order->end(), p.id);
      return static_cast<std::size_t>(it - order->begin());
    };
    // Profiles were read by ascending id, so a stable sort keeps that as the second key.
    std::stable_sort(profiles.begin(), profiles.end(),
                     [&](const auto& a, const auto& b) { return place(a) < place(b); });
  }
  for (auto& profile : profiles) {
    // Accounts whose removal has begun are hidden by their marker in settings, although their
    // member rows still exist.
    auto members = QP_TRY(raw_sql(db).query_column<std::int64_t>(
        "SELECT account_id FROM account_profile_members WHERE profile_id=?1 AND NOT EXISTS(SELECT 1 FROM "
        "settings WHERE key='internal.account_removal.'||account_id) ORDER BY account_id",
        profile.id.value()));
    for (auto id : members) profile.account_ids.push_back(LocalId::from_row(id));
  }
  std::optional<LocalId> active;
  auto active_text = QP_TRY(setting_value_json(db, kActiveKey));
  if (active_text) {
    // Two levels of absence meet here: the outer one means unreadable JSON and is an error, the
    // inner one means that no profile is active.
    auto stored = json::read_json<std::optional<LocalId>>(*active_text);
    if (!stored) return std::unexpected(StoreError::json("Invalid active profile"));
    active = *stored;
  }
  return model::AccountProfileState::with_catalogues(std::move(profiles), active);
}

// The listing takes several queries; one read transaction keeps profiles, order, members and
// active id consistent with each other.
std::expected<model::AccountProfileState, StoreError> list_account_profiles(const Store& store) {
  return run_read_transaction(store, [](Database& db) { return list_account_profiles_in(db); });
}

std::expected<void, StoreError> ensure_profile_exists(Database& db, std::int64_t profile_id) {
  // A lookup without a row arrives as an error. absent_when_no_rows turns just that case into an
  // empty value, so other database errors still pass through unchanged.
  auto found = QP_TRY(absent_when_no_rows(account_profile_marker(db, profile_id)));
  if (!found) return std::unexpected(StoreError::not_found());
  return {};
}

std::expected<model::AccountProfileState, StoreError> save_account_profile(
    const Store& store, const model::AccountProfileInput& input) {
  auto checked = model::check_profile_input(input);
  if (!checked) return std::unexpected(rule_broken(checked.error()));
  // The set removes duplicate accounts, so each one is checked and inserted once.
  std::set<std::int64_t> members;
  for (auto id : checked->account_ids) members.insert(id.value());
  return run_write_transaction(
      store,
      [&](Database& db, PendingChanges& changes) -> std::expected<model::AccountProfileState, StoreError> {
        for (auto account : members) {
          // An account that is being removed counts as missing, in line with the listing, which
          // would not show it as a member.
          auto found = QP_TRY(absent_when_no_rows(lookup_value<std::int64_t>(
              db,
              "SELECT 1 FROM accounts WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM settings WHERE "
              "key='internal.account_removal.'||accounts.id)",
              account)));
          if (!found) return std::unexpected(StoreError::not_found());
        }
        std::int64_t id = 0;
        // An input with an id edits that profile and must find it. Without an id a new one is
        // created, and only then does the limit apply, so profiles can still be edited when the
        // limit is reached.
        if (checked->id) {
          QP_CHECK(ensure_profile_exists(db, checked->id->value()));
          id = checked->id->value();
        } else {
          auto count = QP_TRY(account_profile_count(db));
          if (auto room = model::check_profile_count(static_cast<std::size_t>(count)); !room) {
            return std::unexpected(rule_broken(room.error()));
          }
          id = QP_TRY(next_local_row_id(db, LocalIdKind::AccountProfile));
        }
        // One upsert serves both cases. On an existing id it changes the three columns in place
        // instead of replacing the row.
        QP_CHECK(
            run_update(db,
                       "INSERT INTO account_profiles(id,name,icon,colour) VALUES(?1,?2,?3,?4) ON "
                       "CONFLICT(id) DO UPDATE SET name=excluded.name,icon=excluded.icon,colour=excluded."
                       "colour",
                       id, checked->name, checked->icon, checked->colour));
        // The member list is replaced as a whole: with members 1,2 stored and 2,5 given, both rows
        // go and 2 and 5 are inserted.
        QP_CHECK(run_update(db, "DELETE FROM account_profile_members WHERE profile_id=?1", id));
        for (auto account : members) {
          QP_CHECK(run_update(db, "INSERT INTO account_profile_members(profile_id,account_id) VALUES(?1,?2)",
                              id, account));
        }
        // Published only after the profile and its members are written, so the record can be built
        // from the new rows.
        QP_CHECK(configuration::publish_profile_record(db, id));
        auto state = QP_TRY(list_account_profiles_in(db));
        profiles_changed(changes);
        return state;
      });
}

}  // namespace accounts

std::expected<model::AccountProfileState, StoreError> select_account_profile(const Store& store,
                                                                             std::optional<LocalId> profile) {
  return run_write_transaction(
      store,
      [&](Database& db, PendingChanges& changes) -> std::expected<model::AccountProfileState, StoreError> {
        if (profile) {
          // Only a real choice needs an existing profile; an empty one clears the selection.
          QP_CHECK(accounts::ensure_profile_exists(db, profile->value()));
        }
        QP_CHECK(put_setting(db, kActiveKey, active_value(profile)));
        auto state = QP_TRY(accounts::list_account_profiles_in(db));
        profiles_changed(changes);
        return state;
      });
}

std::expected<model::AccountProfileState, StoreError> reorder_account_profiles(
    const Store& store, const std::vector<LocalId>& ids) {
  return run_write_transaction(
      store,
      [&](Database& db, PendingChanges& changes) -> std::expected<model::AccountProfileState, StoreError> {
        auto current = QP_TRY(accounts::list_account_profiles_in(db));
        std::vector<std::int64_t> existing;
        for (const auto& p : current.profiles) existing.push_back(p.id.value());
        std::sort(existing.begin(), existing.end());
        std::set<std::int64_t> requested;
        for (auto id : ids) requested.insert(id.value());
        // The request must name each existing profile exactly once. For profiles 1,2,3 the list
        // 3,1,1 has the right length but only two distinct ids and is refused. The size checks
        // come first because std::equal reads as many elements from the set as the vector has. The
        // set iterates in ascending order, which is why the vector was sorted.
        if (ids.size() != existing.size() || requested.size() != ids.size() ||
            !std::equal(existing.begin(), existing.end(), requested.begin())) {
          return std::unexpected(StoreError::invalid("Profiles changed. Refresh and try reordering again."));
        }
        QP_CHECK(put_setting(db, kOrderKey, json::to_json_text(ids)));
        auto state = QP_TRY(accounts::list_account_profiles_in(db));
        profiles_changed(changes);
        return state;
      });
}

std::expected<model::AccountProfileState, StoreError> delete_account_profile(const Store& store,
                                                                             LocalId profile) {
  return run_write_transaction(
      store,
      [&](Database& db, PendingChanges& changes) -> std::expected<model::AccountProfileState, StoreError> {
        QP_CHECK(accounts::ensure_profile_exists(db, profile.value()));
        // The uuid is looked up while the profile row still exists, because the deletion record
        // that tells of the removal is keyed by it.
        auto uuid = QP_TRY(configuration::profile_configuration_uuid(db, profile.value()));
        QP_CHECK(configuration::put_configuration_record(db, "profile_deleted/" + uuid, "true"));
        // The stored order is left alone. A leftover id there matches no profile in the listing
        // and does not disturb the places of the others.
        QP_CHECK(run_update(db, "DELETE FROM account_profiles WHERE id=?1", profile.value()));
        auto state = QP_TRY(accounts::list_account_profiles_in(db));
        // The active id is written back as the listing reports it after the delete, so the setting
        // agrees with the returned state.
        QP_CHECK(put_setting(db, kActiveKey, active_value(state.active_profile_id)));
        profiles_changed(changes);
        return state;
      });
}

}  // namespace quillpost_store
