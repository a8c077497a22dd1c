#include "quillpost_core/object/account_setup/password_record.hpp"
#include "quillpost_platform/result.hpp"

#include "quillpost_contracts/json/codec.hpp"

namespace quillpost_core::account_setup {

namespace support = quillpost_contracts::support;
namespace provider = quillpost_contracts::provider;

namespace {

// The keychain's copy of a user name and password.
struct PasswordRecord {
  std::uint8_t version = 1;
  std::string username;
  std::string password;

  friend constexpr auto describe(std::type_identity<PasswordRecord>) {
    namespace reflect = quillpost_contracts::reflect;
    return reflect::record<PasswordRecord>({"PasswordRecord", "quillpost_core::account_setup"},
                                           reflect::field("version", &PasswordRecord::version),
                                           reflect::field("username", &PasswordRecord::username),
                                           reflect::field("password", &PasswordRecord::password));
  }
};

constexpr std::string_view kEnterUsernamePassword = "Enter a username and password";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Decodes UTF-8 leniently: an invalid byte counts as a character of its own value.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
    if (i + len > text.size()) len = 1;
    char32_t c = len == 1 ? b : (b & (0x7f >> len));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out.push_back(c);
    i += len;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

bool usable_username(std::string_view username) {
  const auto chars = code_points(username);
  bool non_space = false;
  for (char32_t c : chars) {
    if (is_control(c)) return false;
    if (!is_unicode_space(c)) non_space = true;
  }
  return non_space;
}

}  // namespace

std::expected<std::optional<std::string>, CoreError> encode_password_record(
    const support::Credentials& credentials) {
  if (credentials.is_none()) return std::optional<std::string>{};
  if (credentials.if_bearer() != nullptr) {
    return std::unexpected(provider_error_to_core(
        provider::ProviderError{provider::ProviderError::Unsupported{"OAuth account setup"}}));
  }
  const auto* password = credentials.if_password();
  if (password == nullptr || !usable_username(password->username) || password->password.empty()) {
    return std::unexpected(protocol_error(kEnterUsernamePassword));
  }
  return std::optional<std::string>{
      quillpost_contracts::json::to_json_text(PasswordRecord{1, password->username, password->password})};
}

std::expected<void, CoreError> check_credentials(const support::Credentials& credentials) {
  if (credentials.is_none()) return std::unexpected(protocol_error(kEnterUsernamePassword));
  QP_CHECK(encode_password_record(credentials));
  return {};
}

std::expected<support::Credentials, CoreError> decode_password_record(std::string_view text) {
  auto record = quillpost_contracts::json::read_json<PasswordRecord>(text);
  if (!record)
    return std::unexpected(protocol_error("Stored credentials could not be decoded; sign in again"));
  if (record->version != 1 || record->username.empty() || record->password.empty()) {
    return std::unexpected(provider_error_to_core(
        provider::ProviderError{provider::ProviderError::Auth{provider::AuthError::SignInRequired}}));
  }
  return support::Credentials::password(std::move(record->username), std::move(record->password));
}

}  // namespace quillpost_core::account_setup
