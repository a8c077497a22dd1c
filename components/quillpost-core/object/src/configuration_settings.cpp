/*
 * Gives access to single stored values: a setting read as text, a flag that is written, and a
 * profile's configuration id. The two reads do their store work in an inner lambda that returns
 * store errors and convert them to CoreError in one place, while the flag writer hands the store
 * error on as it is.
 */
#include "quillpost_core/object/configuration_settings.hpp"

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_store/settings_store.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/write_transaction.hpp"

namespace quillpost_core {

std::expected<std::optional<std::string>, CoreError> read_text_setting(const quillpost_store::Store& store,
                                                                       std::string_view key) {
  auto read = [&]() -> std::expected<std::optional<std::string>, quillpost_store::StoreError> {
    auto reader = QP_TRY(quillpost_store::reader_connection(store));
    auto stored = QP_TRY(quillpost_store::setting_value_json(reader.db(), key));
    // A missing setting is an empty optional and not an error. A stored "abc" in JSON quotes gives
    // abc, whereas a stored 5 gives the error below.
    if (!stored) return std::optional<std::string>{};
    auto text = quillpost_contracts::json::read_json<std::string>(*stored);
    if (!text) {
      return std::unexpected(
          quillpost_store::StoreError::json("Setting " + std::string(key) + " is not a JSON string"));
    }
    return std::optional<std::string>(std::move(*text));
  };
  auto value = read();
  if (!value) return std::unexpected(storage_error_to_core(value.error()));
  return std::move(*value);
}

std::expected<void, quillpost_store::StoreError> mark_cloud_initialized(const quillpost_store::Store& store) {
  auto writer = QP_TRY(quillpost_store::writer_connection(store));
  // The value is JSON text, so this stores a JSON boolean. read_text_setting would reject it,
  // since it accepts only JSON strings.
  return quillpost_store::put_setting(writer.db(), kCloudInitializedKey, "true");
}

}  // namespace quillpost_core

namespace quillpost_core::configuration {

std::expected<std::string, CoreError> profile_portable_id(const quillpost_store::Store& store,
                                                          quillpost_contracts::identity::LocalId profile) {
  auto read = [&]() -> std::expected<std::string, quillpost_store::StoreError> {
    auto connection = QP_TRY(quillpost_store::unrestricted_connection(store));
    return quillpost_store::configuration::stored_profile_configuration_uuid(connection.db(),
                                                                             profile.value());
  };
  auto uuid = read();
  if (!uuid) return std::unexpected(storage_error_to_core(uuid.error()));
  return std::move(*uuid);
}

}  // namespace quillpost_core::configuration
