#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

/// The shared configuration document that devices exchange, its checks, its merge and its import
/// into this store; and the stored state of the exchange (configuration_meta).
namespace quillpost_store::configuration {

/// One record: its revision, the device that wrote it and its value in canonical JSON text (equal
/// values have equal texts, so texts compare as values do).
struct Register {
  std::int64_t counter = 0;
  std::string device;
  std::string value_json;

  friend bool operator==(const Register&, const Register&) = default;
};

/// A whole configuration: version 1, or 2 when it holds profile records; records by key in byte order.
struct Snapshot {
  std::uint32_t version = 1;
  std::map<std::string, Register> records;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

/// The exchange state of this device as stored.
struct ConfigurationMeta {
  std::string device;
  bool enabled = false;
  std::optional<std::string> directory;
  std::int64_t generation = 0;
  std::string state;
  std::optional<std::int64_t> last_exchange_at;
  std::optional<std::string> detail;
};

/// Reads the exchange state on a reader connection. Errors: `Sql` (also for a missing row).
std::expected<ConfigurationMeta, StoreError> load_configuration_meta(const Store& store);

/// Switches the exchange on ("waiting") or off ("off") under a new generation; a given folder
/// replaces the stored one, none keeps it. Errors: `Sql`, the writer's.
std::expected<void, StoreError> set_configuration_exchange(const Store& store, bool enabled,
                                                           std::optional<std::string> directory);

/// Records a folder a round found, only while on, of `generation` and without a folder.
std::expected<void, StoreError> set_configuration_directory(const Store& store, std::int64_t generation,
                                                            std::string directory);

/// Writes the state and its detail of a round of `generation`; `exchanged` also stamps the time of the
/// exchange. A stale generation or an exchange that is off changes nothing.
std::expected<void, StoreError> set_configuration_exchange_state(const Store& store, std::int64_t generation,
                                                                 std::string state,
                                                                 std::optional<std::string> detail,
                                                                 bool exchanged);

/// Inside the caller's transaction: the exchange is on and still of `generation`.
/// Errors: `Conflict` "Configuration synchronization was stopped or reconfigured", `Sql` (also no state row).
std::expected<void, StoreError> check_configuration_generation(Database& db, std::int64_t generation);

/// All stored records as one snapshot. Errors: `Sql`, `Json`.
std::expected<Snapshot, StoreError> load_configuration_snapshot(Database& db);

/// The snapshot this device publishes: the stored records, checked. Errors: those of the check.
std::expected<Snapshot, StoreError> local_configuration_snapshot(const Store& store);

/// Checks format version, limits, keys, revisions and values; the first failure decides.
std::expected<void, StoreError> validate_configuration_snapshot(const Snapshot& snapshot);

/// Merges `remote` into `local`: per key the higher revision wins, at equal revisions the greater
/// device. Errors: the check's (local unchanged), `Conflict` "A shared account's server identity
/// changed. No saved credentials were used", `Conflict` "Conflicting configuration records share a
/// revision" (local partly merged; callers discard it).
std::expected<void, StoreError> merge_configuration_snapshot(Snapshot& local, const Snapshot& remote);

/// As merge_configuration_snapshot, for a `remote` that validate_configuration_snapshot has accepted: it is
/// not checked again, and of the merged result only what it did not bring is (the values of the records
/// `local` kept, and the limits of the whole).
std::expected<void, StoreError> merge_validated_configuration_snapshot(Snapshot& local,
                                                                       const Snapshot& remote);

/// The largest counter among `records`; none without records.
std::optional<std::int64_t> highest_record_counter(const std::map<std::string, Register>& records);

/// Whether every record of `older` is in `newer` with a register that wins over it or equals it.
bool snapshot_covers(const Snapshot& newer, const Snapshot& older);

/// The exchanged file form: compact, "version" then "records", records by key, each register's
/// "counter", "device", "value". Errors: `Json`.
std::expected<std::string, StoreError> encode_configuration_document(const Snapshot& snapshot);

/// Reads the exchanged file form: surrounding white space allowed; the document and each register an
/// object (members in any order) or an array of the member values; no other, missing or repeated
/// member, at most 127 levels of nesting; a record key given twice keeps the later record.
/// Errors: `Json`.
std::expected<Snapshot, StoreError> decode_configuration_document(std::string_view text);

/// Merges `remote` into the stored records and applies the result to accounts, their order,
/// preferences and profiles in one write transaction of exchange `generation`. Answers the ascending
/// account ids created, updated or moved. Errors: the check's and the merge's, `Conflict`
/// "Configuration synchronization was stopped or reconfigured", `Conflict` "A shared account's server
/// identity changed", `Busy` (an account's outbound work is running), `Invalid`, `Sql`, `Json`.
std::expected<std::vector<std::int64_t>, StoreError> apply_shared_configuration(const Store& store,
                                                                                const Snapshot& remote,
                                                                                std::int64_t generation);

/// Accounts removed on another device that still exist here, ascending. Errors: `Sql`, the pool's.
std::expected<std::vector<std::int64_t>, StoreError> list_accounts_deleted_by_configuration(
    const Store& store);

}  // namespace quillpost_store::configuration
