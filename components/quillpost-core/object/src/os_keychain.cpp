#include "quillpost_core/object/os_keychain.hpp"

#include <libsecret/secret.h>

#include <string>

namespace quillpost_core {

namespace {

// Items carry the service and the entry name as their two attributes.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.quillpost.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

bool connect_secret_service() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (service == nullptr) return false;
  // libsecret keeps its own reference to the shared service object; ours is not needed.
  g_object_unref(service);
  return true;
}

}  // namespace

OsKeychain::OsKeychain() : OsKeychain(connect_secret_service) {}

OsKeychain::OsKeychain(Connector connector) : connector_(std::move(connector)) {}

bool OsKeychain::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

bool OsKeychain::ensure_connected() {
  std::lock_guard lock(mutex_);
  // Only a success is kept: a keychain that could not be reached is asked again by the next call.
  if (!connected_) connected_ = connector_();
  return connected_;
}

std::expected<void, CoreError> OsKeychain::store_secret(std::string_view entry, std::string_view secret) {
  if (!ensure_connected()) return std::unexpected(protocol_error(texts::kStoreSecretFailed));
  const std::string name(entry);
  const std::string value(secret);
  const std::string label = "Quillpost: " + name;
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                 &error, "service", kKeychainService.data(), "entry", name.c_str(), nullptr);
  if (error != nullptr) g_error_free(error);
  if (!stored) return std::unexpected(protocol_error(texts::kStoreSecretFailed));
  return {};
}

std::expected<std::optional<std::string>, CoreError> OsKeychain::read_secret(std::string_view entry) {
  if (!ensure_connected()) return std::unexpected(protocol_error(texts::kReadSecretFailed));
  const std::string name(entry);
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", kKeychainService.data(),
                                             "entry", name.c_str(), nullptr);
  if (error != nullptr) {
    g_error_free(error);
    if (found != nullptr) secret_password_free(found);
    return std::unexpected(protocol_error(texts::kReadSecretFailed));
  }
  if (found == nullptr) return std::optional<std::string>{};
  std::optional<std::string> secret{std::string(found)};
  secret_password_free(found);
  return secret;
}

std::expected<void, CoreError> OsKeychain::remove_secret(std::string_view entry) {
  if (!ensure_connected()) return std::unexpected(protocol_error(texts::kRemoveSecretFailed));
  const std::string name(entry);
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_password_clear_sync(schema(), nullptr, &error, "service", kKeychainService.data(), "entry",
                             name.c_str(), nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return std::unexpected(protocol_error(texts::kRemoveSecretFailed));
  }
  return {};
}

}  // namespace quillpost_core
