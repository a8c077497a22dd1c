#include "quillpost_core/drive/drive_protocol.hpp"

#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_net/url/url.hpp"

namespace quillpost_core::drive {

namespace {

CoreError refusal(ErrorCode code, std::string_view message, bool retryable = false) {
  return core_error(code, message, retryable);
}

// The text at "/error/code" of a JSON body; empty when there is none.
std::string error_code_of(std::string_view body) {
  auto value = quillpost_contracts::json::read_json<quillpost_contracts::model::JsonValue>(body);
  if (!value) return {};
  const auto* error = value->find("error");
  if (error == nullptr) return {};
  const auto* code = error->find("code");
  if (code == nullptr || code->if_string() == nullptr) return {};
  return *code->if_string();
}

}  // namespace

std::expected<std::string, CoreError> validate_drive_url(std::string_view address) {
  auto url = quillpost_net::url::parse(address);
  if (!url) return std::unexpected(protocol_error("Enter a valid Drive HTTPS URL"));
  if (url->scheme != "https" || !url->host || url->host->empty() || !url->username.empty() ||
      !url->password.empty() || url->query || url->fragment) {
    return std::unexpected(protocol_error("Enter a Drive HTTPS URL without sign-in details or a query"));
  }
  std::string text = url->href();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::expected<std::string, CoreError> validate_item_id(std::string_view id) {
  auto allowed = [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  if (id.size() != 36) return std::unexpected(protocol_error("Invalid Drive item"));
  for (const char c : id) {
    if (!allowed(c)) return std::unexpected(protocol_error("Invalid Drive item"));
  }
  return std::string(id);
}

std::expected<std::string, CoreError> drive_api_url(std::string_view address, std::string_view path) {
  auto root = validate_drive_url(address);
  if (!root) return std::unexpected(root.error());
  static constexpr std::string_view kApi = "/api/v1";
  if (!root->ends_with(kApi)) *root += kApi;
  *root += path;
  auto url = quillpost_net::url::parse(*root);
  if (!url) return std::unexpected(protocol_error("Invalid Drive request"));
  return url->href();
}

CoreError map_drive_error(std::uint16_t status, std::string_view body) {
  switch (status) {
    case 401:
      return refusal("AuthRequired", "Link Corvane Drive again");
    case 403:
      if (error_code_of(body) == "READ_ONLY_SPACE")
        return refusal("ReadOnly", "This Drive folder is read only");
      return refusal("NoAccess", "No access to Corvane Drive");
    case 404:
      return refusal("NotFound", "This Drive item is no longer available");
    case 413:
      return refusal("FileTooLarge", "This email is too large for Drive");
    case 422:
      return refusal("InvalidMail", "Drive could not accept this email");
    case 423:
      return refusal("LegalHold", "This folder is under legal hold");
    case 429:
      return refusal("Temporary", "Drive is temporarily unavailable", true);
    case 507:
      return refusal("QuotaExceeded", "Drive is full");
    default:
      break;
  }
  if (status >= 500 && status <= 599) return refusal("Temporary", "Drive is temporarily unavailable", true);
  return refusal("DriveError", "Drive could not complete this request");
}

}  // namespace quillpost_core::drive
