/*
 * Publishes local accounts, their order, profiles and preferences as revisioned records in
 * configuration_records, the form in which they are exchanged with other devices. Each publishing
 * function reads the local rows, builds a JSON value and passes it to put_value, which stamps it
 * with the next counter and this device's id. Local row ids do not travel: configuration_accounts
 * and configuration_profiles link them to portable uuids, created on first use. The single
 * configuration_meta row holds counter, device id and exchange state, so init_configuration_meta
 * has to run before anything is published.
 */
#include "quillpost_store/parts/configuration.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/row_lookups.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "configuration_internal.hpp"
#include "json_text.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"

namespace quillpost_store::configuration {

namespace {

using nlohmann::json;

using quillpost_platform::unicode::decode_utf8;
using quillpost_platform::unicode::is_control;
using quillpost_platform::unicode::is_white_space;

// Stores a value under a new revision unless the stored one is already equal. An unchanged value
// therefore uses up no counter, and other devices see no newer record. The counter and the record
// are two separate writes and no transaction is opened here, so the caller has to hold one for
// them to succeed or fail together.
std::expected<void, StoreError> put_value(Database& db, std::string_view key, const json& value) {
  auto stored = QP_TRY(absent_when_no_rows(configuration_record_value_json(db, key)));
  if (stored) {
    auto previous = QP_TRY(parse_json(*stored));
    if (json_values_equal(previous, value)) return {};
  }
  auto meta = QP_TRY(raw_sql(db).prepare("SELECT counter,device FROM configuration_meta WHERE id=1"));
  auto row = QP_TRY(meta.step());
  if (!row) return std::unexpected(Database::no_rows_error());
  auto counter = QP_TRY(meta.get<std::int64_t>(0));
  auto device = QP_TRY(meta.get<std::string>(1));
  // Compared before adding, so the addition cannot overflow. With the counter at max_revision - 1
  // one last revision, max_revision itself, is still given out; after that each changed value is
  // refused.
  if (counter > max_revision - 1) {
    return std::unexpected(StoreError::invalid("Configuration revision limit reached"));
  }
  const std::int64_t revision = counter + 1;
  QP_CHECK(raw_sql(db).execute("UPDATE configuration_meta SET counter=?1 WHERE id=1", revision));
  auto text = QP_TRY(canonical_json_text(value));
  return upsert_configuration_record(db, key, revision, device, text);
}

// A profile as it is shared. `accounts` holds portable uuids, not row ids; being a set, it keeps
// them unique and sorted, so the same members encode to the same array whatever order they were
// read in.
struct PortableProfile {
  std::string name;
  std::string icon;
  std::string colour;
  std::set<std::string> accounts;
};

json encode_portable_profile(const PortableProfile& profile) {
  json accounts = json::array();
  for (const auto& id : profile.accounts) accounts.push_back(id);
  return json{{"name", profile.name},
              {"icon", profile.icon},
              {"colour", profile.colour},
              {"accounts", std::move(accounts)}};
}

// Reads a profile from an object with exactly four members, or from an array of name, icon, colour
// and accounts in that order. A wrong shape or type gives a `Json` error, a value that breaks the
// rules an `Invalid` one. Both received profiles and those about to be published pass through
// here, so a changed rule affects both directions.
std::expected<PortableProfile, StoreError> decode_portable_profile(const json& value) {
  const json* name = nullptr;
  const json* icon = nullptr;
  const json* colour = nullptr;
  const json* accounts = nullptr;
  if (value.is_object()) {
    if (value.size() != 4) return std::unexpected(StoreError::json("profile must have four members"));
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "name")
        name = &it.value();
      else if (it.key() == "icon")
        icon = &it.value();
      else if (it.key() == "colour")
        colour = &it.value();
      else if (it.key() == "accounts")
        accounts = &it.value();
      else
        return std::unexpected(StoreError::json("unknown profile member " + it.key()));
    }
  } else if (value.is_array()) {
    if (value.size() != 4) return std::unexpected(StoreError::json("profile array must have four values"));
    name = &value[0];
    icon = &value[1];
    colour = &value[2];
    accounts = &value[3];
  } else {
    return std::unexpected(StoreError::json("profile must be an object"));
  }
  if (!name || !icon || !colour || !accounts) {
    return std::unexpected(StoreError::json("profile member missing"));
  }
  if (!name->is_string() || !icon->is_string() || !colour->is_string() || !accounts->is_array()) {
    return std::unexpected(StoreError::json("profile member of the wrong type"));
  }
  PortableProfile profile;
  profile.name = name->get<std::string>();
  profile.icon = icon->get<std::string>();
  profile.colour = colour->get<std::string>();
  // The entry types are checked before any value, so a non-string entry is reported as `Json` even
  // if the name is invalid too.
  for (const auto& entry : *accounts) {
    if (!entry.is_string()) return std::unexpected(StoreError::json("profile account must be a string"));
  }

  auto invalid = [] { return std::unexpected(StoreError::invalid("Invalid shared profile")); };
  auto scalars = decode_utf8(profile.name);
  // The length counts Unicode scalars, not bytes: 128 two-byte letters take 256 bytes and still
  // pass.
  if (!scalars || scalars->empty() || scalars->size() > 128) return invalid();
  if (is_white_space(scalars->front()) || is_white_space(scalars->back())) return invalid();
  if (std::any_of(scalars->begin(), scalars->end(), is_control)) return invalid();
  namespace model = quillpost_contracts::model;
  if (!model::is_profile_icon(profile.icon) || !model::is_profile_colour(profile.colour)) {
    return invalid();
  }
  if (accounts->size() > 256) return invalid();
  for (const auto& entry : *accounts) {
    auto id = entry.get<std::string>();
    // The insert fails for a uuid that is already there, so a repeated account makes the whole
    // profile invalid instead of being dropped silently.
    if (!is_portable_id(id) || !profile.accounts.insert(id).second) return invalid();
  }
  return profile;
}

}  // namespace

// Accepts only the lowercase text form of a version 4 UUID: 36 characters in groups of 8-4-4-4-12,
// with "4" at index 14 and one of 8, 9, a or b at index 19. Uppercase is refused because ids are
// compared as plain text inside record keys, where two spellings would count as two different
// items.
bool is_portable_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

// Makes an id that is_portable_id accepts, from 16 random bytes supplied by SQLite.
std::expected<std::string, StoreError> new_portable_id(Database& db) {
  auto bytes = QP_TRY(raw_sql(db).query_value<std::vector<std::uint8_t>>("SELECT randomblob(16)"));
  if (bytes.size() != 16) return std::unexpected(Database::no_rows_error());
  auto& b = bytes;
  // Fixes the version and variant bits and keeps the other bits random: 0xe7 in byte 6 becomes
  // 0x47, and 0xf1 in byte 8 becomes 0xb1. Their first hex digits land at indexes 14 and 19 of the
  // text.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(digits[b[i] >> 4]);
    id.push_back(digits[b[i] & 0x0f]);
  }
  return id;
}

// Overwrites whatever is stored under the key without comparing revisions. The caller has to know
// that the new revision is the one to keep: put_value has just created it, and the import has
// merged before it writes.
std::expected<void, StoreError> upsert_configuration_record(Database& db, std::string_view key,
                                                            std::int64_t counter, std::string_view device,
                                                            std::string_view value_json) {
  QP_CHECK(raw_sql(db).execute(
      "INSERT INTO configuration_records(key,counter,device,value_json) VALUES(?1,?2,?3,?4) ON "
      "CONFLICT(key) DO UPDATE SET "
      "counter=excluded.counter,device=excluded.device,value_json=excluded.value_json",
      key, counter, device, value_json));
  return {};
}

// Text that does not parse fails here, before the counter or a record is touched.
std::expected<void, StoreError> put_configuration_record(Database& db, std::string_view key,
                                                         std::string_view value_json) {
  auto value = QP_TRY(parse_json(value_json));
  return put_value(db, key, value);
}

// An account that was not linked to a uuid was not shared, so there is nothing to announce. The
// link must still exist when this runs, because the uuid is found through the row id. The
// "account/" record stays beside the removal, and the import skips accounts that have a removal
// record.
std::expected<void, StoreError> publish_account_deleted(Database& db, std::int64_t account_id) {
  auto portable = QP_TRY(absent_when_no_rows(raw_sql(db).query_value<std::string>(
      "SELECT uuid FROM configuration_accounts WHERE account_id=?1", account_id)));
  if (!portable) return {};
  return put_configuration_record(db, "deleted/" + *portable, "true");
}

// Shares the stored settings of one account, linking it to a new uuid on first publication. Later
// calls reuse that uuid, so the same record is updated instead of a second account appearing
// elsewhere. A missing account row is an error, not a silent skip.
std::expected<void, StoreError> publish_account_record(Database& db, std::int64_t account_id) {
  auto stmt = QP_TRY(raw_sql(db).prepare("SELECT kind,settings_json FROM accounts WHERE id=?1"));
  QP_CHECK(stmt.bind_all(account_id));
  auto row = QP_TRY(stmt.step());
  if (!row) return std::unexpected(Database::no_rows_error());
  auto kind = QP_TRY(stmt.get<std::string>(0));
  auto settings_text = QP_TRY(stmt.get<std::string>(1));
  // A built-in account exists on every device already: it is never shared.
  if (quillpost_contracts::provider::behaviour_of_store_text(kind).built_in) return {};

  auto uuid = QP_TRY(raw_sql(db).query_optional<std::string>(
      "SELECT uuid FROM configuration_accounts WHERE account_id=?1", account_id));
  std::string portable;
  if (uuid) {
    portable = *uuid;
  } else {
    auto fresh = QP_TRY(new_portable_id(db));
    portable = fresh;
    QP_CHECK(raw_sql(db).execute("INSERT INTO configuration_accounts(uuid,account_id) VALUES(?1,?2)",
                                 portable, account_id));
  }
  auto settings = QP_TRY(parse_json(settings_text));
  return put_value(db, "account/" + portable, settings);
}

// Lists the uuids of the shared accounts by sort_order, with the row id deciding between equal
// positions. The join leaves out accounts without a uuid, so new accounts have to go through
// publish_account_record first.
std::expected<void, StoreError> publish_account_order(Database& db) {
  auto stmt = QP_TRY(raw_sql(db).prepare(
      "SELECT c.uuid FROM accounts JOIN configuration_accounts c ON c.account_id=accounts.id "
      "WHERE accounts.kind NOT IN (SELECT value FROM json_each(?1)) ORDER BY "
      "accounts.sort_order,accounts.id"));
  // Built-in accounts stay on their device; the order covers the shared ones.
  QP_CHECK(stmt.bind_all(quillpost_contracts::provider::store_texts_where(
      &quillpost_contracts::provider::AccountKindBehaviour::built_in)));
  json order = json::array();
  for (;;) {
    auto row = QP_TRY(stmt.step());
    if (!row) break;
    auto uuid = QP_TRY(stmt.get<std::string>(0));
    order.push_back(uuid);
  }
  // With no shared accounts left, an order record stored earlier stays as it is.
  if (order.empty()) return {};
  return put_value(db, "order", order);
}

// Creates and links a uuid when the profile has none. stored_profile_configuration_uuid is the
// variant that writes nothing and fails instead.
std::expected<std::string, StoreError> profile_configuration_uuid(Database& db, std::int64_t profile_id) {
  auto uuid = QP_TRY(raw_sql(db).query_optional<std::string>(
      "SELECT uuid FROM configuration_profiles WHERE profile_id=?1", profile_id));
  if (uuid) return *uuid;
  auto fresh = QP_TRY(new_portable_id(db));
  QP_CHECK(raw_sql(db).execute("INSERT INTO configuration_profiles(uuid,profile_id) VALUES(?1,?2)", fresh,
                               profile_id));
  return fresh;
}

std::expected<std::string, StoreError> stored_profile_configuration_uuid(Database& db,
                                                                         std::int64_t profile_id) {
  return raw_sql(db).query_value<std::string>("SELECT uuid FROM configuration_profiles WHERE profile_id=?1",
                                              profile_id);
}

// Publishes name, icon, colour and members of a profile. The member list is merged with the one
// already recorded, because that record may name accounts this device has no row for.
std::expected<void, StoreError> publish_profile_record(Database& db, std::int64_t profile_id) {
  auto uuid = QP_TRY(profile_configuration_uuid(db, profile_id));

  PortableProfile profile;
  {
    auto stmt = QP_TRY(raw_sql(db).prepare("SELECT name,icon,colour FROM account_profiles WHERE id=?1"));
    QP_CHECK(stmt.bind_all(profile_id));
    auto row = QP_TRY(stmt.step());
    if (!row) return std::unexpected(Database::no_rows_error());
    auto name = QP_TRY(stmt.get<std::string>(0));
    auto icon = QP_TRY(stmt.get<std::string>(1));
    auto colour = QP_TRY(stmt.get<std::string>(2));
    profile.name = name;
    profile.icon = icon;
    profile.colour = colour;
  }
  {
    // The join drops members without a portable uuid, among them built-in accounts, which
    // publish_account_record does not link.
    auto stmt = QP_TRY(
        raw_sql(db).prepare("SELECT c.uuid FROM account_profile_members m JOIN configuration_accounts c ON "
                            "c.account_id=m.account_id WHERE m.profile_id=?1 ORDER BY c.uuid"));
    QP_CHECK(stmt.bind_all(profile_id));
    for (;;) {
      auto row = QP_TRY(stmt.step());
      if (!row) break;
      auto member = QP_TRY(stmt.get<std::string>(0));
      profile.accounts.insert(member);
    }
  }
  const std::string key = "profile/" + uuid;
  auto previous_text = QP_TRY(absent_when_no_rows(configuration_record_value_json(db, key)));
  if (previous_text) {
    auto previous_value = QP_TRY(parse_json(*previous_text));
    auto previous = QP_TRY(decode_portable_profile(previous_value));
    // Accounts known only on other devices stay; removed accounts drop out.
    for (const auto& member : previous.accounts) {
      // Suppose the record lists A, B and C, and the profile has no members here. A is linked
      // here, so its absence is a local choice and it goes; C has a removal record and goes too; B
      // is unknown here and stays. Without this step, saving a profile would remove accounts that
      // exist only elsewhere.
      const bool linked_here = QP_TRY(configuration_account_linked(db, member));
      const bool deleted = QP_TRY(configuration_record_exists(db, "deleted/" + member));
      if (!linked_here && !deleted) profile.accounts.insert(member);
    }
  }
  json value = encode_portable_profile(profile);
  // Applies the rules for received profiles to the own one, so a name of 129 characters, for
  // example, fails here instead of being refused by the other devices.
  QP_CHECK(decode_portable_profile(value));
  return put_value(db, key, value);
}

// Sets up the exchange data for a store. The order of steps matters: put_value needs the meta row
// for its counter and device id, and publish_account_order needs the uuids that publishing each
// account creates.
std::expected<void, StoreError> init_configuration_meta(Database& db) {
  auto device = QP_TRY(new_portable_id(db));
  QP_CHECK(raw_sql(db).execute("INSERT INTO configuration_meta(id,device) VALUES(1,?1)", device));
  auto accounts = QP_TRY(raw_sql(db).query_column<std::int64_t>(
      "SELECT id FROM accounts WHERE kind NOT IN (SELECT value FROM json_each(?1))",
      quillpost_contracts::provider::store_texts_where(
          &quillpost_contracts::provider::AccountKindBehaviour::built_in)));
  for (auto id : accounts) {
    if (auto published = publish_account_record(db, id); !published) return published;
  }
  if (auto order = publish_account_order(db); !order) return order;

  auto preferences_text = QP_TRY(absent_when_no_rows(stored_preferences_json(db)));
  if (preferences_text) {
    auto preferences = QP_TRY(parse_json(*preferences_text));
    if (!preferences.is_object()) {
      return std::unexpected(StoreError::json("preferences must be an object"));
    }
    // nlohmann keeps object members in ascending byte order of their names.
    for (auto it = preferences.begin(); it != preferences.end(); ++it) {
      // These two preferences are left out of the shared records, so each device keeps its own
      // value.
      if (it.key() == "appearance.language" || it.key() == "layout.calendar_overview") continue;
      if (auto put = put_value(db, "preference/" + it.key(), it.value()); !put) return put;
    }
  }
  return {};
}

// Needs the meta row, because each publication takes its revision from there. Stops at the first
// profile that fails.
std::expected<void, StoreError> publish_existing_profiles(Database& db) {
  auto profiles =
      QP_TRY(raw_sql(db).query_column<std::int64_t>("SELECT id FROM account_profiles ORDER BY id"));
  for (auto id : profiles) {
    if (auto published = publish_profile_record(db, id); !published) return published;
  }
  return {};
}

// Returns the canonical object form even when the profile came as an array, so the import can read
// the members by name.
std::expected<std::string, StoreError> check_portable_profile(std::string_view value_json) {
  auto value = QP_TRY(parse_json(value_json));
  auto profile = QP_TRY(decode_portable_profile(value));
  return canonical_json_text(encode_portable_profile(profile));
}

std::expected<void, StoreError> switch_exchange_off(const Store& store) {
  return run_write_transaction(store, [](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
    // Touches the row only if the exchange is on, so repeated calls do not raise the generation.
    // The raised generation makes check_configuration_generation refuse a round that is still
    // running. The directory is cleared here, whereas disable_enabled_exchange keeps it.
    QP_CHECK(run_update(db,
                        "UPDATE configuration_meta SET enabled=0,directory=NULL,generation=generation+1,"
                        "state='off',detail=NULL WHERE id=1 AND enabled<>0"));
    return {};
  });
}

// Answers whether the exchange was on. Reading and switching share one write transaction, so the
// answer matches what was changed.
std::expected<bool, StoreError> disable_enabled_exchange(const Store& store) {
  return run_write_transaction(store, [](Database& db, PendingChanges&) -> std::expected<bool, StoreError> {
    auto enabled =
        QP_TRY(raw_sql(db).query_optional<std::int64_t>("SELECT enabled FROM configuration_meta WHERE id=1"));
    if (!enabled || *enabled == 0) return false;
    // The empty optional is bound as NULL, so coalesce keeps the stored directory.
    QP_CHECK(raw_sql(db).execute(
        "UPDATE configuration_meta SET enabled=?1,directory=coalesce(?2,directory),generation=generation+1,"
        "state=?3,detail=NULL WHERE id=1",
        false, std::optional<std::string>{}, std::string_view("off")));
    return true;
  });
}

}  // namespace quillpost_store::configuration
