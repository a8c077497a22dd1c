/*
 * Converts between credentials in memory and the JSON text kept in the keychain.
 * `encode_password_record` writes the text and `decode_password_record` reads it back, while
 * `check_credentials` reuses the encoder purely as a validator.
 */
#include "quillpost_core/object/account_setup/password_record.hpp"
#include "quillpost_platform/result.hpp"

#include "quillpost_contracts/json/codec.hpp"

namespace quillpost_core::account_setup {

namespace support = quillpost_contracts::support;
namespace provider = quillpost_contracts::provider;

namespace {

// The keychain's copy of a user name and password.
struct PasswordRecord {
  // Written as 1; the decoder refuses other values.
  std::uint8_t version = 1;
  std::string username;
  std::string password;

  // Describes the fields to the JSON codec. Stored entries were written under these names, so
  // renaming one affects reading them back.
  friend constexpr auto describe(std::type_identity<PasswordRecord>) {
    namespace reflect = quillpost_contracts::reflect;
    return reflect::record<PasswordRecord>({"PasswordRecord", "quillpost_core::account_setup"},
                                           reflect::field("version", &PasswordRecord::version),
                                           reflect::field("username", &PasswordRecord::username),
                                           reflect::field("password", &PasswordRecord::password));
  }
};

constexpr std::string_view kEnterUsernamePassword = support::kEnterUsernameAndPassword;

}  // namespace

// Absent credentials succeed with an empty optional, meaning there is nothing to store; bearer
// credentials are refused as unsupported.
std::expected<std::optional<std::string>, CoreError> encode_password_record(
    const support::Credentials& credentials) {
  if (credentials.is_none()) return std::optional<std::string>{};
  if (credentials.if_bearer() != nullptr) {
    return std::unexpected(provider_error_to_core(
        provider::ProviderError{provider::ProviderError::Unsupported{"OAuth account setup"}}));
  }
  const auto* password = credentials.if_password();
  // The null test must come first, as the return below dereferences `password`.
  if (password == nullptr || !support::check_new_account_credentials(credentials)) {
    return std::unexpected(protocol_error(kEnterUsernamePassword));
  }
  return std::optional<std::string>{
      quillpost_contracts::json::to_json_text(PasswordRecord{1, password->username, password->password})};
}

std::expected<void, CoreError> check_credentials(const support::Credentials& credentials) {
  // Tested here because the encoder accepts absent credentials, which a sign-in check must not.
  if (credentials.is_none()) return std::unexpected(protocol_error(kEnterUsernamePassword));
  QP_CHECK(encode_password_record(credentials));
  return {};
}

// Text that does not parse is a protocol error; a parsed but unusable record answers
// `SignInRequired`.
std::expected<support::Credentials, CoreError> decode_password_record(std::string_view text) {
  auto record = quillpost_contracts::json::read_json<PasswordRecord>(text);
  if (!record)
    return std::unexpected(protocol_error("Stored credentials could not be decoded; sign in again"));
  // For example, version 2 with both fields filled is refused, and so is version 1 with an empty
  // password.
  if (record->version != 1 || record->username.empty() || record->password.empty()) {
    return std::unexpected(provider_error_to_core(
        provider::ProviderError{provider::ProviderError::Auth{provider::AuthError::SignInRequired}}));
  }
  return support::Credentials::password(std::move(record->username), std::move(record->password));
}

}  // namespace quillpost_core::account_setup
