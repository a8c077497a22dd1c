#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

/// What the shared configuration knows about an account's credentials: its shared identity with the
/// publishing mark of its password, and the text shown when shared credentials cannot be read.
namespace quillpost_store::configuration {

/// The setting that holds the credential text of the configuration status: a JSON string, or JSON
/// null when there is nothing to show.
inline constexpr std::string_view credential_detail_key = "internal.configuration.credential_detail";

/// An account as it travels between devices.
struct SharedIdentity {
  /// The portable id of its "account/" record.
  std::string uuid;
  /// The account's stored settings (JSON text).
  std::string settings_json;
  /// 1 while the local password still has to be published, 0 once the shared copy and the local entry
  /// agree, -1 before either has happened.
  std::int64_t credential_sync_pending = -1;
};

/// The account's shared identity, none when it is not shared or its record was deleted by another
/// device. Runs on a reader connection. Errors: `Sql` (also a mark outside 32 bits), the pool's.
std::expected<std::optional<SharedIdentity>, StoreError> list_configuration_accounts(const Store& store,
                                                                                     std::int64_t account);

/// In one write transaction: the account's credential reference becomes `entry` and its password counts
/// as published, provided the exchange is still on under `generation`. Errors: `Conflict`
/// "Configuration synchronization was stopped or reconfigured" (switched off or on again since the
/// caller read the generation), `NotFound` (no such account), `Sql`, the writer's.
std::expected<void, StoreError> store_synced_credential_ref(const Store& store, std::int64_t account,
                                                            std::string_view entry, std::int64_t generation);

/// Writes the credential detail: the JSON string of `text`, or JSON null without one. One statement
/// on the writer connection. Errors: `Sql`, the writer's.
std::expected<void, StoreError> write_credential_detail(const Store& store, std::optional<std::string> text);

/// The credential detail: none without a row or for JSON null, else the stored string. Errors: `Json`
/// (a value that is neither), `Sql`, the pool's.
std::expected<std::optional<std::string>, StoreError> read_credential_detail(const Store& store);

}  // namespace quillpost_store::configuration
