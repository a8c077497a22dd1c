/*
 * Reads, checks, merges and applies the configuration that devices exchange. A Snapshot maps
 * record keys to Registers, each holding a counter, a device id and canonical value text; the
 * higher revision wins, so devices that see the same records arrive at the same state. A received
 * document goes through decode_configuration_document and the checks, then
 * apply_shared_configuration merges it with the stored records and updates accounts, preferences,
 * order and profiles in one write transaction. Change notifications follow only after the commit.
 * The generation in configuration_meta ties each round to the settings it started with, so a round
 * that was stopped or reconfigured cannot write.
 */
#include "quillpost_store/parts/configuration_snapshot.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/row_lookups.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "configuration_internal.hpp"
#include "json_text.hpp"
#include "quillpost_contracts/json/error.hpp"
#include "quillpost_contracts/json/repeated_members.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_store/parts/account_changes.hpp"
#include "quillpost_store/parts/account_purge.hpp"
#include "quillpost_store/parts/account_rows.hpp"
#include "quillpost_store/parts/configuration.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "quillpost_store/parts/lock_file.hpp"
#include "quillpost_store/parts/preferences.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "row_lookups_internal.hpp"

namespace quillpost_store::configuration {

namespace {

using nlohmann::json;
namespace support = quillpost_contracts::support;
namespace model = quillpost_contracts::model;

constexpr std::size_t max_records = 4096;
// Counts "account/" records, including those that also have a removal record, and limits the
// length of the order list too.
constexpr std::size_t max_accounts = 256;
constexpr std::size_t max_document_bytes = 2097152;
// A profile counts as live while it has no "profile_deleted/" record. The import applies the same
// number to the local profile rows.
constexpr std::size_t max_live_profiles = 64;
constexpr std::size_t max_depth = 127;

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

// Translates the checker's texts into the store's own messages; a text not listed here becomes the
// general one.
StoreError shared_settings_error(std::string_view text) {
  if (text == support::kSharedUnsupportedEndpoint)
    return StoreError::invalid("Unsupported shared server endpoint");
  if (text == support::kSharedInvalidUrl) return StoreError::invalid("Invalid shared server URL");
  if (text == support::kSharedUrlNotSafe)
    return StoreError::invalid("Shared server URLs must use TLS and contain no credentials");
  if (text == support::kSharedInvalidAllowance)
    return StoreError::invalid("Invalid shared unencrypted connection allowance");
  return StoreError::invalid("Invalid shared account settings");
}

// Treats a missing member like a null one, so comparisons built on it see no difference between
// the two.
json member_or_null(const json& value, const char* name) {
  if (!value.is_object()) return json(nullptr);
  auto it = value.find(name);
  return it == value.end() ? json(nullptr) : *it;
}

// Kind, email and endpoints decide which server an account talks to. Display name, colour and sync
// window may differ between two versions of the same account.
bool same_server_identity(const json& a, const json& b) {
  for (const char* name : {"kind", "email", "endpoints"}) {
    if (!json_values_equal(member_or_null(a, name), member_or_null(b, name))) return false;
  }
  return true;
}

// Orders revisions by counter, then by device id as text: counter 6 beats 5 from any device, and
// at equal counters the device starting with "b" beats the one starting with "a". Each device thus
// picks the same winner whatever order the snapshots arrive in. Equal revisions win in neither
// direction.
bool wins_over(const Register& a, const Register& b) {
  if (a.counter != b.counter) return a.counter > b.counter;
  return a.device > b.device;
}

// The typed read comes first and proves that the value is an array of strings, which the loop
// below relies on when it takes each entry as a string.
std::expected<void, StoreError> check_order(const json& value) {
  auto read = quillpost_contracts::json::from_tree<std::vector<std::string>>(value);
  if (!read) return std::unexpected(StoreError::json(read.error().message()));
  std::set<std::string> seen;
  if (value.size() > max_accounts)
    return std::unexpected(StoreError::invalid("Invalid shared account order"));
  for (const auto& entry : value) {
    auto id = entry.get<std::string>();
    if (!is_portable_id(id) || !seen.insert(id).second) {
      return std::unexpected(StoreError::invalid("Invalid shared account order"));
    }
  }
  return {};
}

// The caller must have tested the prefix; substr throws if the key is shorter than it.
std::string suffix_after(std::string_view key, std::string_view prefix) {
  return std::string(key.substr(prefix.size()));
}

// The members of a record written as an object of exactly the members `names` (in any order), or as an
// array of their values in that order; `record` names the record in the reader's text for a value of another
// kind ("struct " and the name).
template <std::size_t N>
std::expected<std::array<const json*, N>, StoreError> record_members(const json& value,
                                                                     std::array<std::string_view, N> names,
                                                                     std::string_view record) {
  namespace codec = quillpost_contracts::json;
  if (value.is_array()) {
    if (value.size() != N) {
      return std::unexpected(StoreError::json(
          value.size() < N ? codec::invalid_length(value.size(), codec::struct_with_elements(record, N))
                           : codec::invalid_length(value.size(), codec::kExpectFewerElements)));
    }
    std::array<const json*, N> members{};
    for (std::size_t i = 0; i < N; ++i) members[i] = &value[i];
    return members;
  }
  if (!value.is_object()) {
    return std::unexpected(StoreError::json(quillpost_contracts::json::invalid_type(
        quillpost_contracts::json::TreeReader::describe(value), "struct " + std::string(record))));
  }
  std::array<const json*, N> members{};
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto found = std::ranges::find(names, it.key());
    if (found == names.end()) {
      return std::unexpected(StoreError::json(quillpost_contracts::json::unknown_field(
          it.key(), std::span<const std::string_view>(names.data(), names.size()))));
    }
    // The index of the name, not the place in the object, decides the slot, so callers can unpack
    // the result in the order of `names`.
    members[static_cast<std::size_t>(found - names.begin())] = &it.value();
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (members[i] == nullptr)
      return std::unexpected(StoreError::json(quillpost_contracts::json::missing_field(names[i])));
  }
  return members;
}

// Reads one record in object or array form. Negative counters and malformed device ids still pass
// here; check_snapshot refuses them.
std::expected<Register, StoreError> decode_register(const json& value) {
  auto [counter, device, content] =
      QP_TRY(record_members<3>(value, {"counter", "device", "value"}, "Register"));
  if (!counter->is_number_integer()) return std::unexpected(StoreError::json("counter must be an integer"));
  // nlohmann keeps non-negative integers as unsigned. A counter of 9223372036854775808 would turn
  // negative in the conversion to int64, so it is refused first.
  if (counter->is_number_unsigned() &&
      counter->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(StoreError::json("counter out of range"));
  }
  if (!device->is_string()) return std::unexpected(StoreError::json("device must be a string"));
  Register out;
  out.counter = counter->get<std::int64_t>();
  out.device = device->get<std::string>();
  // With canonical text, records can be compared as strings, whatever spacing the document used.
  out.value_json = QP_TRY(canonical_json_text(*content));
  return out;
}

// Throws on invalid UTF-8, so the call in encode_configuration_document sits inside a try block.
std::string json_string(std::string_view text) { return json(std::string(text)).dump(); }

}  // namespace

// The settings of a shared account record, checked as settings that arrive from another device.
std::expected<support::AccountSettings, StoreError> decode_shared_account(const json& value) {
  static const std::set<std::string> members{"kind",   "email",       "display_name",
                                             "colour", "sync_window", "endpoints"};
  // Six members, all of them known, means that none is missing, since an object holds each key
  // once.
  if (!value.is_object() || value.size() != members.size()) {
    return std::unexpected(StoreError::invalid("Unknown shared account field"));
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!members.contains(it.key()))
      return std::unexpected(StoreError::invalid("Unknown shared account field"));
  }
  auto text = QP_TRY(canonical_json_text(value));
  auto settings = QP_TRY(accounts::read_account_settings_json(text));
  // Built-in accounts are not published, so a shared record of such a kind is refused.
  if (quillpost_contracts::provider::behaviour_of(settings.kind).built_in) {
    return std::unexpected(StoreError::invalid("Invalid shared account settings"));
  }
  auto checked = support::check_portable_account_settings(settings);
  if (!checked) return std::unexpected(shared_settings_error(checked.error()));
  // Hands back the settings as the checker returned them, not the ones that were read.
  return *checked;
}

std::expected<ConfigurationMeta, StoreError> load_configuration_meta(const Store& store) {
  auto reader = QP_TRY(reader_connection(store));
  auto stmt = QP_TRY(raw_sql(reader.db())
                         .prepare("SELECT device,enabled,directory,generation,state,last_exchange_at,detail "
                                  "FROM configuration_meta "
                                  "WHERE id=1"));
  auto row = QP_TRY(stmt.step());
  if (!row) return std::unexpected(Database::no_rows_error());
  ConfigurationMeta meta;
  meta.device = QP_TRY(stmt.get<std::string>(0));
  meta.enabled = QP_TRY(stmt.get<std::int64_t>(1)) != 0;
  meta.directory = QP_TRY(stmt.get<std::optional<std::string>>(2));
  meta.generation = QP_TRY(stmt.get<std::int64_t>(3));
  meta.state = QP_TRY(stmt.get<std::string>(4));
  meta.last_exchange_at = QP_TRY(stmt.get<std::optional<std::int64_t>>(5));
  meta.detail = QP_TRY(stmt.get<std::optional<std::string>>(6));
  return meta;
}

// The generation rises on each call, even when nothing else changes, so a round that is already
// running is refused at its next generation check. Passing no directory keeps the stored one.
std::expected<void, StoreError> set_configuration_exchange(const Store& store, bool enabled,
                                                           std::optional<std::string> directory) {
  auto writer = QP_TRY(writer_connection(store));
  QP_CHECK(raw_sql(writer.db())
               .execute("UPDATE configuration_meta SET enabled=?1,directory=coalesce(?2,directory),"
                        "generation=generation+1,state=?3,detail=NULL WHERE id=1",
                        enabled, directory, std::string_view(enabled ? "waiting" : "off")));
  return {};
}

// Fills in the directory once, for the round that the generation belongs to. If the exchange is
// off, was reconfigured or already has a directory, no row matches and the call still succeeds.
std::expected<void, StoreError> set_configuration_directory(const Store& store, std::int64_t generation,
                                                            std::string directory) {
  auto writer = QP_TRY(writer_connection(store));
  QP_CHECK(raw_sql(writer.db())
               .execute("UPDATE configuration_meta SET directory=?2 WHERE enabled=1 AND generation=?1 AND "
                        "directory IS NULL",
                        generation, directory));
  return {};
}

// A report from an outdated round matches no row and is dropped without an error, so it cannot
// overwrite the state of a newer round. The exchange time moves only when `exchanged` is true.
std::expected<void, StoreError> set_configuration_exchange_state(const Store& store, std::int64_t generation,
                                                                 std::string state,
                                                                 std::optional<std::string> detail,
                                                                 bool exchanged) {
  auto writer = QP_TRY(writer_connection(store));
  QP_CHECK(raw_sql(writer.db())
               .execute("UPDATE configuration_meta SET state=?2,detail=?3,last_exchange_at=CASE WHEN ?4 THEN "
                        "unixepoch() ELSE last_exchange_at END WHERE id=1 AND enabled=1 AND generation=?1",
                        generation, state, detail, exchanged));
  return {};
}

// Takes the open database so that it can run inside the caller's write transaction. Checked
// outside of it, the exchange could be switched off between the check and the write.
std::expected<void, StoreError> check_configuration_generation(Database& db, std::int64_t generation) {
  const auto current = QP_TRY(raw_sql(db).query_value<std::int64_t>(
      "SELECT enabled=1 AND generation=?1 FROM configuration_meta WHERE id=1", generation));
  if (current == 0) {
    return std::unexpected(StoreError::conflict("Configuration synchronization was stopped or reconfigured"));
  }
  return {};
}

std::expected<Snapshot, StoreError> load_configuration_snapshot(Database& db) {
  auto stmt = QP_TRY(
      raw_sql(db).prepare("SELECT key,counter,device,value_json FROM configuration_records ORDER BY key"));
  Snapshot snapshot;
  for (;;) {
    auto row = QP_TRY(stmt.step());
    if (!row) break;
    auto key = QP_TRY(stmt.get<std::string>(0));
    Register record;
    record.counter = QP_TRY(stmt.get<std::int64_t>(1));
    record.device = QP_TRY(stmt.get<std::string>(2));
    auto text = QP_TRY(stmt.get<std::string>(3));
    // Unreadable text in the table is reported as a column conversion error, because here it is a
    // fault of the stored row, not of a received document.
    auto value = parse_json(text);
    if (!value)
      return std::unexpected(
          StoreError::sql(SqlError{SqlCondition::ColumnConversion, 0, 0,
                                   "column 3 (value_json): " + std::string(value.error().message())}));
    record.value_json = QP_TRY(canonical_json_text(*value));
    // Profile records exist only in format 2, so a single one raises the version of the whole
    // snapshot.
    if (starts_with(key, "profile/") || starts_with(key, "profile_deleted/")) snapshot.version = 2;
    snapshot.records.emplace(std::move(key), std::move(record));
  }
  return snapshot;
}

// The own records pass the same checks as received ones before they leave this function.
std::expected<Snapshot, StoreError> local_configuration_snapshot(const Store& store) {
  auto reader = QP_TRY(reader_connection(store));
  auto snapshot = QP_TRY(load_configuration_snapshot(reader.db()));
  QP_CHECK(validate_configuration_snapshot(snapshot));
  return snapshot;
}

namespace {

// Snapshots that passed the checks lately. The checks depend on nothing but the snapshot, and a round of
// the exchange checks the same one several times over (merged as read, imported, published); a snapshot
// equal to one of these passes at the cost of a comparison. Only small snapshots are kept, a few of them.
class AcceptedSnapshots {
 public:
  bool contains(const Snapshot& snapshot) {
    std::lock_guard lock(mutex_);
    return std::ranges::find(accepted_, snapshot) != accepted_.end();
  }
  void add(const Snapshot& snapshot, std::size_t bytes) {
    if (bytes > kLargestKept) return;
    std::lock_guard lock(mutex_);
    // Checks again under the lock, since another thread may have added the same snapshot after
    // contains() answered no. A duplicate would take one of the four places.
    if (std::ranges::find(accepted_, snapshot) != accepted_.end()) return;
    // The oldest addition leaves, regardless of how often it was matched.
    if (accepted_.size() >= kKept) accepted_.pop_front();
    accepted_.push_back(snapshot);
  }

 private:
  static constexpr std::size_t kKept = 4;
  static constexpr std::size_t kLargestKept = 262144;
  std::mutex mutex_;
  std::deque<Snapshot> accepted_;
};

// One instance serves the whole process, across all stores and threads; the mutex inside guards
// the list.
AcceptedSnapshots& accepted_snapshots() {
  static AcceptedSnapshots accepted;
  return accepted;
}

// The checks of validate_configuration_snapshot, in its order. The value checks are skipped for the
// records that `checked` (a snapshot that passed them, of no greater version) holds with equal registers:
// those values were read and accepted there, and none of their checks depends on the other records.
std::expected<void, StoreError> check_snapshot(const Snapshot& snapshot, const Snapshot* checked) {
  if (accepted_snapshots().contains(snapshot)) return {};
  // Values accepted under a newer format need not be allowed in an older one: a "profile/" record
  // passes in version 2 and is refused in version 1. In that case nothing is skipped.
  if (checked && checked->version > snapshot.version) checked = nullptr;
  const auto passed = [checked](const std::string& key, const Register& record) {
    if (!checked) return false;
    auto found = checked->records.find(key);
    return found != checked->records.end() && found->second == record;
  };
  if (snapshot.version != 1 && snapshot.version != 2) {
    return std::unexpected(StoreError::invalid("This configuration format needs a newer Quillpost version"));
  }
  if (snapshot.records.size() > max_records) {
    return std::unexpected(StoreError::invalid("Shared configuration exceeds its size limit"));
  }
  auto accounts = std::count_if(snapshot.records.begin(), snapshot.records.end(),
                                [](const auto& entry) { return starts_with(entry.first, "account/"); });
  if (static_cast<std::size_t>(accounts) > max_accounts) {
    return std::unexpected(StoreError::invalid("Shared configuration exceeds its size limit"));
  }
  // The limit applies to the encoded document, so it is built once here; its size also decides at
  // the end whether the snapshot is remembered.
  auto text = QP_TRY(encode_configuration_document(snapshot));
  if (text.size() > max_document_bytes) {
    return std::unexpected(StoreError::invalid("Shared configuration exceeds its size limit"));
  }

  std::size_t live_profiles = 0;
  for (const auto& [key, record] : snapshot.records) {
    if (starts_with(key, "profile/")) {
      if (!passed(key, record)) {
        // 44 is the 8 characters of the prefix plus the 36 of the uuid. The removal key below has
        // a prefix of 16 and so needs 52.
        if (snapshot.version < 2 || key.size() != 44 || !is_portable_id(suffix_after(key, "profile/"))) {
          return std::unexpected(StoreError::invalid("Invalid portable profile ID"));
        }
        QP_CHECK(check_portable_profile(record.value_json));
      }
      // Counted even for records whose value checks were skipped, because being live depends on
      // another record that a merge may have added or left out.
      if (!snapshot.records.contains("profile_deleted/" + suffix_after(key, "profile/"))) ++live_profiles;
    } else if (starts_with(key, "profile_deleted/") && !passed(key, record)) {
      if (snapshot.version < 2 || key.size() != 52 ||
          !is_portable_id(suffix_after(key, "profile_deleted/")) || record.value_json != "true") {
        return std::unexpected(StoreError::invalid("Invalid shared profile removal"));
      }
    }
  }
  if (live_profiles > max_live_profiles) {
    return std::unexpected(StoreError::invalid("Shared configuration exceeds 64 live profiles"));
  }

  for (const auto& [key, record] : snapshot.records) {
    if (passed(key, record)) continue;
    // Revisions run from 0 to max_revision, the bound at which put_value stops too. A higher
    // counter would be taken over by the import and leave this device unable to publish changes.
    if (record.counter < 0 || record.counter > max_revision || !is_portable_id(record.device)) {
      return std::unexpected(StoreError::invalid("Invalid configuration revision"));
    }
    if (key == "order") {
      auto value = QP_TRY(parse_json(record.value_json));
      QP_CHECK(check_order(value));
    } else if (starts_with(key, "account/")) {
      if (key.size() != 44 || !is_portable_id(suffix_after(key, "account/"))) {
        return std::unexpected(StoreError::invalid("Invalid portable account ID"));
      }
      auto value = QP_TRY(parse_json(record.value_json));
      QP_CHECK(decode_shared_account(value));
    } else if (starts_with(key, "deleted/")) {
      // The value is canonical text, so a plain string comparison is enough to demand JSON true.
      if (!is_portable_id(suffix_after(key, "deleted/")) || record.value_json != "true") {
        return std::unexpected(StoreError::invalid("Invalid account removal record"));
      }
    } else if (starts_with(key, "profile/") || starts_with(key, "profile_deleted/")) {
      // Key and value were checked in the first loop; only the revision was left to test.
      continue;
    } else if (starts_with(key, "preference/")) {
      auto name = suffix_after(key, "preference/");
      auto value = QP_TRY(read_stored_json<model::JsonValue>(record.value_json));
      // The preference checker takes a whole preferences object, so the single value is wrapped in
      // one under its own name.
      model::JsonValue::Object wrapped;
      wrapped.emplace(name, std::move(value));
      QP_CHECK(preferences::validate_shared_preferences(model::JsonValue(std::move(wrapped))));
    } else {
      // An unknown kind of record refuses the whole snapshot rather than being skipped.
      return std::unexpected(StoreError::invalid("Unknown shared configuration field"));
    }
  }
  // Reached only when each check has passed, so a refused snapshot is not remembered.
  accepted_snapshots().add(snapshot, text.size());
  return {};
}

}  // namespace

std::expected<void, StoreError> validate_configuration_snapshot(const Snapshot& snapshot) {
  return check_snapshot(snapshot, nullptr);
}

// Use this for a remote snapshot that has not been checked yet. If the check fails, `local` is
// untouched.
std::expected<void, StoreError> merge_configuration_snapshot(Snapshot& local, const Snapshot& remote) {
  QP_CHECK(validate_configuration_snapshot(remote));
  return merge_validated_configuration_snapshot(local, remote);
}

// Merges `remote`, which must already have passed the checks, into `local` record by record. An
// error can leave `local` partly merged, so callers that still need the old state have to pass a
// copy, as import_snapshot does.
std::expected<void, StoreError> merge_validated_configuration_snapshot(Snapshot& local,
                                                                       const Snapshot& remote) {
  // The remote may bring profile records, which the lower version would refuse in the final check.
  local.version = std::max(local.version, remote.version);
  for (const auto& [key, theirs] : remote.records) {
    auto mine = local.records.find(key);
    if (mine == local.records.end()) {
      local.records.emplace(key, theirs);
      continue;
    }
    // Equal texts are equal values, of the same server identity.
    if (starts_with(key, "account/") && mine->second.value_json != theirs.value_json) {
      auto a = QP_TRY(parse_json(mine->second.value_json));
      auto b = QP_TRY(parse_json(theirs.value_json));
      if (!same_server_identity(a, b)) {
        return std::unexpected(StoreError::conflict(
            "A shared account's server identity changed. No saved credentials were used"));
      }
    }
    // One device gives each counter to one value only, so the same revision with two values has no
    // rightful winner and is reported as a conflict.
    if (theirs.counter == mine->second.counter && theirs.device == mine->second.device) {
      if (theirs.value_json != mine->second.value_json) {
        return std::unexpected(StoreError::conflict("Conflicting configuration records share a revision"));
      }
      continue;
    }
    // Local counter 7 against remote counter 9 takes the remote record whole, with its revision;
    // with the numbers swapped the local one stays.
    if (wins_over(theirs, mine->second)) mine->second = theirs;
  }
  // The records that came from (or equal those of) the checked remote are not read again.
  return check_snapshot(local, &remote);
}

// Returns nothing for an empty map, which leaves the choice of a default to the caller.
std::optional<std::int64_t> highest_record_counter(const std::map<std::string, Register>& records) {
  std::optional<std::int64_t> highest;
  for (const auto& [key, record] : records) {
    if (!highest || record.counter > *highest) highest = record.counter;
  }
  return highest;
}

// Tells whether `newer` holds each record of `older` in an equal or later revision. Extra records
// in `newer` do not matter, and an empty `older` is always covered. The same revision with a
// different value does not count as covered, because wins_over is strict.
bool snapshot_covers(const Snapshot& newer, const Snapshot& older) {
  for (const auto& [key, old] : older.records) {
    auto found = newer.records.find(key);
    if (found == newer.records.end()) return false;
    if (found->second == old) continue;
    if (!wins_over(found->second, old)) return false;
    if (found->second.counter == old.counter && found->second.device == old.device) return false;
  }
  return true;
}

// Inserts each value_json as it stands, so it must already be valid JSON text; loading and
// decoding make sure of that by storing canonical text. The sorted map gives equal snapshots the
// same document. Without records the result is {"version":1,"records":{}} for version 1.
std::expected<std::string, StoreError> encode_configuration_document(const Snapshot& snapshot) {
  std::string out = "{\"version\":" + std::to_string(snapshot.version) + ",\"records\":{";
  bool first = true;
  for (const auto& [key, record] : snapshot.records) {
    if (!first) out.push_back(',');
    first = false;
    try {
      out += json_string(key);
      out += ":{\"counter\":" + std::to_string(record.counter) + ",\"device\":" + json_string(record.device) +
             ",\"value\":" + record.value_json + "}";
    } catch (const json::exception& error) {
      return std::unexpected(StoreError::json(error.what()));
    }
  }
  out += "}}";
  return out;
}

std::expected<Snapshot, StoreError> decode_configuration_document(std::string_view text) {
  // Repeated members of the document, of its registers and of a profile record's value are refused; a
  // repeated key of the records map keeps the later.
  auto shape = quillpost_contracts::json::check_repeated_members(
      text,
      [](std::span<const std::string> path, std::string_view) {
        // The path is empty for the document itself, has two steps for a register ("records" and
        // its key) and three for that register's value. One step is the records map, where repeats
        // are allowed.
        if (path.size() == 3) return path[1].starts_with("profile/") && path[2] == "value";
        return path.size() == 0 || path.size() == 2;
      },
      max_depth);
  if (!shape) return std::unexpected(StoreError::json(std::move(shape.error())));
  // Parsed only after the search for repeats, because the parsed tree no longer shows that a
  // member appeared twice.
  auto document = QP_TRY(parse_json(text));
  auto [version, records] = QP_TRY(record_members<2>(document, {"version", "records"}, "Snapshot"));
  // Refuses negative numbers and fractions as well as values beyond 32 bits. Whether the version
  // is supported is decided later by check_snapshot.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 0xffffffffULL) {
    return std::unexpected(StoreError::json("version must be an unsigned 32-bit integer"));
  }
  if (!records->is_object()) return std::unexpected(StoreError::json("records must be an object"));
  Snapshot snapshot;
  snapshot.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  for (auto it = records->begin(); it != records->end(); ++it) {
    auto record = QP_TRY(decode_register(it.value()));
    snapshot.records.insert_or_assign(it.key(), std::move(record));
  }
  return snapshot;
}

namespace {

// Collects what the import changed, so that notifications can wait for the commit. `changed` may
// hold an account twice, once for its settings and once for its position.
struct ImportOutcome {
  std::vector<std::int64_t> changed;
  bool profiles_changed = false;
  bool preferences_changed = false;
};

// The row a shared record's uuid is linked to, read by `statement` (the uuid as ?1, the row id answered).
std::expected<std::optional<std::int64_t>, StoreError> linked_row(Database& db, const char* statement,
                                                                  const std::string& uuid) {
  auto stmt = QP_TRY(raw_sql(db).prepare(statement));
  QP_CHECK(stmt.bind_all(uuid));
  auto row = QP_TRY(stmt.step());
  // No row and a row whose id is NULL both come back empty. The second kind arises when a removed
  // profile's uuid is kept without a local profile.
  if (!row) return std::optional<std::int64_t>{};
  auto id = QP_TRY(stmt.get<std::optional<std::int64_t>>(0));
  if (id && *id < 1) return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
  return id;
}

std::expected<std::optional<std::int64_t>, StoreError> linked_account(Database& db, const std::string& uuid) {
  return linked_row(db, "SELECT account_id FROM configuration_accounts WHERE uuid=?1", uuid);
}

std::expected<std::optional<std::int64_t>, StoreError> linked_profile(Database& db, const std::string& uuid) {
  return linked_row(db, "SELECT profile_id FROM configuration_profiles WHERE uuid=?1", uuid);
}

// Creates or updates the local account rows from the merged records. It must run before the order
// and the profiles are applied, since both find accounts through the links made here.
std::expected<void, StoreError> apply_accounts(const Store& store, Database& db, const Snapshot& merged,
                                               ImportOutcome& outcome, std::vector<LockFile>& locks) {
  for (const auto& [key, record] : merged.records) {
    if (!starts_with(key, "account/")) continue;
    auto uuid = suffix_after(key, "account/");
    // A removed account is neither created nor updated, and a local row that still exists is left
    // alone here.
    if (merged.records.contains("deleted/" + uuid)) continue;
    auto value = QP_TRY(parse_json(record.value_json));
    auto local = QP_TRY(linked_account(db, uuid));
    if (!local) {
      auto settings = QP_TRY(decode_shared_account(value));
      auto id = QP_TRY(accounts::create_account(db, settings, std::nullopt));
      // A link row for this uuid may already exist without an account; it is then pointed at the
      // new one.
      QP_CHECK(raw_sql(db).execute(
          "INSERT INTO configuration_accounts(uuid,account_id) VALUES(?1,?2) ON CONFLICT(uuid) DO UPDATE SET "
          "account_id=excluded.account_id",
          uuid, id));
      // Shared settings carry no credentials, so a new account cannot sign in until they are
      // supplied.
      QP_CHECK(raw_sql(db).execute("UPDATE accounts SET status='auth_required' WHERE id=?1", id));
      outcome.changed.push_back(id);
      continue;
    }
    auto stored_text = QP_TRY(account_settings_json(db, *local));
    auto stored = QP_TRY(parse_json(stored_text));
    // Returning to the loop here avoids the file lock and the notification for accounts that did
    // not change.
    if (json_values_equal(stored, value)) continue;
    // The merge compared the shared records with each other; this compares the result with the
    // settings the account really uses, which may differ from its record.
    if (!same_server_identity(stored, value)) {
      return std::unexpected(StoreError::conflict("A shared account's server identity changed"));
    }
    auto settings = QP_TRY(decode_shared_account(value));
    auto lock = QP_TRY(lock_outbound_file(store, *local));
    // The caller owns the lock, so it outlives this loop and is held until the transaction has
    // been committed or rolled back.
    locks.push_back(std::move(lock));
    QP_CHECK(raw_sql(db).execute(
        "UPDATE accounts SET display_name=?2,colour=?3,sync_window_days=?4,settings_json=?5 WHERE id=?1",
        *local, settings.display_name, settings.colour, model::sync_window_to_store(settings.sync_window),
        write_stored_json(settings)));
    // A changed account colour also clears the calendars' own colour overrides.
    if (!json_values_equal(member_or_null(stored, "colour"), member_or_null(value, "colour"))) {
      QP_CHECK(raw_sql(db).execute("UPDATE calendars SET colour_override=NULL WHERE account_id=?1", *local));
    }
    // The folder tokens were obtained under the old sync window, so they are dropped when it
    // changes and are not carried over to the new one.
    if (!json_values_equal(member_or_null(stored, "sync_window"), member_or_null(value, "sync_window"))) {
      QP_CHECK(raw_sql(db).execute("UPDATE folders SET sync_token=NULL WHERE account_id=?1", *local));
    }
    outcome.changed.push_back(*local);
  }
  return {};
}

// Numbers the linked accounts from 0, first as the order record says, then the unmentioned ones by
// uuid. With order C, A, X and the accounts A, B, C linked here, C gets 0, A gets 1 and B gets 2;
// X is unknown here and takes no position. Accounts without a link, such as built-in ones, keep
// their sort_order.
std::expected<void, StoreError> apply_order(Database& db, const Snapshot& merged, ImportOutcome& outcome) {
  std::vector<std::string> order;
  if (auto found = merged.records.find("order"); found != merged.records.end()) {
    auto value = QP_TRY(parse_json(found->second.value_json));
    // No type check is needed, because the merged snapshot has passed check_order.
    for (const auto& entry : value) order.push_back(entry.get<std::string>());
  }
  std::map<std::string, std::int64_t> linked;
  {
    auto stmt = QP_TRY(raw_sql(db).prepare(
        "SELECT uuid,account_id FROM configuration_accounts WHERE account_id IS NOT NULL ORDER BY uuid"));
    for (;;) {
      auto row = QP_TRY(stmt.step());
      if (!row) break;
      auto uuid = QP_TRY(stmt.get<std::string>(0));
      auto id = QP_TRY(stmt.get<std::int64_t>(1));
      linked.emplace(std::move(uuid), id);
    }
  }
  std::vector<std::int64_t> placed;
  std::set<std::string> mentioned;
  for (const auto& uuid : order) {
    auto found = linked.find(uuid);
    if (found == linked.end()) continue;
    placed.push_back(found->second);
    mentioned.insert(uuid);
  }
  for (const auto& [uuid, id] : linked) {
    if (!mentioned.contains(uuid)) placed.push_back(id);
  }
  for (std::size_t position = 0; position < placed.size(); ++position) {
    // The condition on sort_order limits the update, and with it the reported changes, to accounts
    // that really move.
    auto moved = QP_TRY(run_update(db, "UPDATE accounts SET sort_order=?2 WHERE id=?1 AND sort_order<>?2",
                                   placed[position], static_cast<std::int64_t>(position)));
    if (moved > 0) outcome.changed.push_back(placed[position]);
  }
  return {};
}

// Removals come first, so the rows they free count towards the limit when new profiles are created
// in the second loop.
std::expected<void, StoreError> apply_profiles(Database& db, const Snapshot& merged, ImportOutcome& outcome) {
  bool changed = false;
  for (const auto& [key, record] : merged.records) {
    if (!starts_with(key, "profile_deleted/")) continue;
    auto uuid = suffix_after(key, "profile_deleted/");
    auto profile = QP_TRY(linked_profile(db, uuid));
    if (profile) {
      QP_CHECK(next_local_id(db, LocalIdKind::AccountProfile, 0));
      QP_CHECK(raw_sql(db).execute("DELETE FROM account_profiles WHERE id=?1", *profile));
      changed = true;
    }
    // Records the uuid even if the profile was not known here; an existing row is left as it is.
    QP_CHECK(raw_sql(db).execute("INSERT OR IGNORE INTO configuration_profiles(uuid) VALUES(?1)", uuid));
  }
  for (const auto& [key, record] : merged.records) {
    if (!starts_with(key, "profile/")) continue;
    auto uuid = suffix_after(key, "profile/");
    if (merged.records.contains("profile_deleted/" + uuid)) continue;
    auto canonical = QP_TRY(check_portable_profile(record.value_json));
    auto value = QP_TRY(parse_json(canonical));
    auto name = value["name"].get<std::string>();
    auto icon = value["icon"].get<std::string>();
    auto colour = value["colour"].get<std::string>();
    auto profile = QP_TRY(linked_profile(db, uuid));
    if (!profile) {
      // Counts each local profile row, including ones that have no shared record. With 63 rows one
      // more fits; with 64 the import fails as a whole.
      auto count = QP_TRY(account_profile_count(db));
      if (count >= static_cast<std::int64_t>(max_live_profiles)) {
        return std::unexpected(StoreError::invalid("Shared configuration exceeds 64 live profiles"));
      }
      auto id = QP_TRY(next_local_id(db, LocalIdKind::AccountProfile, 1));
      QP_CHECK(raw_sql(db).execute("INSERT INTO account_profiles(id,name,icon,colour) VALUES(?1,?2,?3,?4)",
                                   id, name, icon, colour));
      QP_CHECK(raw_sql(db).execute(
          "INSERT INTO configuration_profiles(uuid,profile_id) VALUES(?1,?2) ON CONFLICT(uuid) DO UPDATE SET "
          "profile_id=excluded.profile_id",
          uuid, id));
      // A new profile continues through the same steps as an existing one, so its members are set
      // below. The update that follows finds nothing to change.
      profile = id;
      changed = true;
    }
    auto renamed = QP_TRY(run_update(db,
                                     "UPDATE account_profiles SET name=?2,icon=?3,colour=?4 WHERE id=?1 AND "
                                     "(name<>?2 OR icon<>?3 OR colour<>?4)",
                                     *profile, name, icon, colour));
    if (renamed > 0) changed = true;

    std::set<std::int64_t> wanted;
    for (const auto& member : value["accounts"]) {
      auto member_uuid = member.get<std::string>();
      // Members that were removed or have no account on this device are left out of the local
      // rows; the shared record still names them.
      if (merged.records.contains("deleted/" + member_uuid)) continue;
      auto account = QP_TRY(linked_account(db, member_uuid));
      if (account) wanted.insert(*account);
    }
    // Accounts of kind 'local' are missing from the shared list, so their current membership is
    // added back. Without this, each import would push them out of the profile.
    auto local_members = QP_TRY(raw_sql(db).query_column<std::int64_t>(
        "SELECT m.account_id FROM account_profile_members m JOIN accounts a ON a.id=m.account_id WHERE "
        "m.profile_id=?1 AND a.kind='local'",
        *profile));
    wanted.insert(local_members.begin(), local_members.end());
    auto current_list = QP_TRY(raw_sql(db).query_column<std::int64_t>(
        "SELECT account_id FROM account_profile_members WHERE profile_id=?1", *profile));
    std::set<std::int64_t> current(current_list.begin(), current_list.end());
    // Replaces the whole member list, but only when the sets differ, so an unchanged profile
    // causes no write and no notification.
    if (current != wanted) {
      QP_CHECK(raw_sql(db).execute("DELETE FROM account_profile_members WHERE profile_id=?1", *profile));
      for (auto account : wanted) {
        QP_CHECK(raw_sql(db).execute(
            "INSERT INTO account_profile_members(profile_id,account_id) VALUES(?1,?2)", *profile, account));
      }
      changed = true;
    }
  }
  if (changed) {
    // Resets the active profile to null if the profile it names no longer exists, for example
    // after a removal above.
    QP_CHECK(raw_sql(db).execute(
        "UPDATE settings SET value_json=?2 WHERE key=?1 AND NOT EXISTS(SELECT 1 FROM account_profiles WHERE "
        "id=CAST(json_extract(value_json,'$') AS INTEGER))",
        std::string_view("internal.account_profile.active"), std::string_view("null")));
  }
  outcome.profiles_changed = changed;
  return {};
}

// Does the import inside the caller's open transaction; on an error the caller has to roll back,
// since some rows may already be written.
std::expected<ImportOutcome, StoreError> import_snapshot(const Store& store, Database& db,
                                                         const Snapshot& remote, std::int64_t generation,
                                                         std::vector<LockFile>& locks) {
  // Tested under the write lock and before the first change, so an exchange that was switched off
  // meanwhile leaves the store as it was.
  QP_CHECK(check_configuration_generation(db, generation));
  auto before = QP_TRY(load_configuration_snapshot(db));
  // Merging into a copy keeps `before` available, to tell below which records are new or changed.
  Snapshot merged = before;
  // The caller has checked `remote`.
  QP_CHECK(merge_validated_configuration_snapshot(merged, remote));

  ImportOutcome outcome;
  QP_CHECK(apply_accounts(store, db, merged, outcome, locks));

  auto preferences = QP_TRY(preferences::load_preferences(db));
  const auto preferences_before = preferences;
  auto& members = std::get<model::JsonValue::Object>(preferences.value);
  for (const auto& [key, record] : merged.records) {
    auto previous = before.records.find(key);
    if (previous == before.records.end() || !(previous->second == record)) {
      // Keeps the revision of the device that made the change. A new local revision would make the
      // value look newer than it is and send it round the devices again.
      QP_CHECK(upsert_configuration_record(db, key, record.counter, record.device, record.value_json));
    }
    if (starts_with(key, "preference/")) {
      auto value = QP_TRY(read_stored_json<model::JsonValue>(record.value_json));
      members.insert_or_assign(suffix_after(key, "preference/"), std::move(value));
    }
  }
  // Without records 0 leaves the stored counter as it is.
  QP_CHECK(raw_sql(db).execute("UPDATE configuration_meta SET counter=max(counter,?1) WHERE id=1",
                               highest_record_counter(merged.records).value_or(0)));
  // Compares the complete preferences, so the settings row is written and listeners are told only
  // if a value really differs.
  if (!(preferences == preferences_before)) {
    QP_CHECK(raw_sql(db).execute(
        "INSERT INTO settings(key,value_json) VALUES('ui.preferences',?1) ON CONFLICT(key) DO UPDATE SET "
        "value_json=excluded.value_json",
        write_stored_json(preferences)));
    outcome.preferences_changed = true;
  }
  // Needs the accounts created by apply_accounts, whose links give the order and the profile
  // members their row ids.
  QP_CHECK(apply_order(db, merged, outcome));
  QP_CHECK(apply_profiles(db, merged, outcome));
  return outcome;
}

}  // namespace

// Applies a received snapshot and returns the ids of the accounts it changed, sorted and without
// repeats. Either all of it is committed or none: an error during the import rolls the transaction
// back and sends no notification.
std::expected<std::vector<std::int64_t>, StoreError> apply_shared_configuration(const Store& store,
                                                                                const Snapshot& remote,
                                                                                std::int64_t generation) {
  // Checked before the writer connection is taken, so an invalid snapshot does not hold up other
  // writers.
  QP_CHECK(validate_configuration_snapshot(remote));
  // Declared outside the block below so that the locks outlast the commit.
  std::vector<LockFile> locks;
  ImportOutcome outcome;
  {
    auto writer = QP_TRY(writer_connection(store));
    Database& db = writer.db();
    if (auto begun = begin_immediate(db); !begun) {
      rollback_if_in_transaction(db);
      return std::unexpected(begun.error());
    }
    auto imported = import_snapshot(store, db, remote, generation, locks);
    if (!imported) {
      rollback_if_in_transaction(db);
      return std::unexpected(imported.error());
    }
    QP_CHECK(commit_transaction(db));
    outcome = std::move(*imported);
  }
  // Released only after the commit, so whoever takes an account's lock next finds its new settings
  // in the store.
  locks.clear();
  // Listeners are called once the data is committed and the writer connection is free again, so
  // they can read the new state.
  if (outcome.profiles_changed) notify_profiles_changed(store);
  if (outcome.preferences_changed) notify_settings_changed(store);
  // An account with both new settings and a new position is listed twice; sorting brings the two
  // together so that it is announced once.
  std::sort(outcome.changed.begin(), outcome.changed.end());
  outcome.changed.erase(std::unique(outcome.changed.begin(), outcome.changed.end()), outcome.changed.end());
  for (auto id : outcome.changed) {
    notify_account_changed(store, quillpost_contracts::identity::LocalId::from_row(id));
  }
  return outcome.changed;
}

std::expected<std::vector<std::int64_t>, StoreError> list_accounts_deleted_by_configuration(
    const Store& store) {
  return accounts::accounts_deleted_by_configuration(store);
}

}  // namespace quillpost_store::configuration
