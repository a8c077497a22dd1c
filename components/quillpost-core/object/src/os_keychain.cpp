/*
 * Keeps named secrets in the desktop keyring through libsecret. Storing, reading and removing each
 * go through set_up first, then make one blocking libsecret call keyed by the service and entry
 * attributes. Keychains built without a connector share one Setup for the whole process, while one
 * given a connector gets a Setup of its own. GLib errors are freed here and replaced by fixed
 * texts, so libsecret's own message does not reach the caller.
 */
#include "quillpost_core/object/os_keychain.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <string>

namespace quillpost_core {

namespace {

// Items carry the service and the entry name as their two attributes.
const SecretSchema* schema() {
  // With this flag libsecret matches items on their attributes and ignores the schema name. The
  // entry with a null name ends the attribute list.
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

// The one-time set-up and its kept outcome; the first uses may race, the connector runs once.
struct OsKeychain::Setup {
  explicit Setup(Connector c) : connector(std::move(c)) {}
  Connector connector;
  std::once_flag once;
  // Written inside the call_once and read after it, so it needs no lock of its own.
  bool ready = false;
};

OsKeychain::OsKeychain() {
  // A function-local static is initialised once even when threads race here.
  static const auto process_setup = std::make_shared<Setup>(connect_secret_service);
  setup_ = process_setup;
}

OsKeychain::OsKeychain(Connector connector) : setup_(std::make_shared<Setup>(std::move(connector))) {}

bool OsKeychain::set_up() const {
  // A connector that returns false is not tried again: ready stays false for this Setup. One that
  // throws leaves the flag unset, so the next call runs it again.
  std::call_once(setup_->once, [&] { setup_->ready = setup_->connector(); });
  return setup_->ready;
}

std::expected<void, CoreError> OsKeychain::store_secret(std::string_view entry, std::string_view secret) {
  if (!set_up()) return std::unexpected(protocol_error(texts::kStoreSecretFailed));
  // The views need not end in a null byte, but libsecret takes C strings, hence the owned copies.
  const std::string name(entry);
  const std::string value(secret);
  const std::string label = "Quillpost: " + name;
  GError* error = nullptr;
  // An item with the same attributes is updated, so storing an entry twice replaces its secret.
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                 &error, "service", kKeychainService.data(), "entry", name.c_str(), nullptr);
  if (error != nullptr) g_error_free(error);
  if (!stored) return std::unexpected(protocol_error(texts::kStoreSecretFailed));
  return {};
}

std::expected<std::optional<std::string>, CoreError> OsKeychain::read_secret(std::string_view entry) {
  if (!set_up()) return std::unexpected(protocol_error(texts::kReadSecretFailed));
  const std::string name(entry);
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", kKeychainService.data(),
                                             "entry", name.c_str(), nullptr);
  if (error != nullptr) {
    g_error_free(error);
    if (found != nullptr) secret_password_free(found);
    return std::unexpected(protocol_error(texts::kReadSecretFailed));
  }
  // A missing entry is a success with an empty optional, distinct from a failed lookup.
  if (found == nullptr) return std::optional<std::string>{};
  std::optional<std::string> secret{std::string(found)};
  // The text must be copied before this call, which wipes and frees libsecret's buffer.
  secret_password_free(found);
  return secret;
}

std::expected<void, CoreError> OsKeychain::remove_secret(std::string_view entry) {
  if (!set_up()) return std::unexpected(protocol_error(texts::kRemoveSecretFailed));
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
