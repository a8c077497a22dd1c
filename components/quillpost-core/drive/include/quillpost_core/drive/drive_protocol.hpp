#pragma once
// What every exchange with the file drive has in common: the check of a drive address and of an item
// identifier, the request addresses under the drive's programming interface, the reading of its JSON
// answers, and the translation of its refusals into the errors that the interface shows.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::drive {

/// The largest JSON answer or refusal body that is read.
inline constexpr std::uint64_t kMaxDriveJsonBytes = 2'097'152;
/// The largest file content that is downloaded for attaching.
inline constexpr std::uint64_t kMaxDriveFileBytes = 104'857'600;

/// A drive address as it is used: an absolute https URL with a host, without user name, password, query
/// or fragment, serialised with every trailing "/" removed. Errors: "Protocol" "Enter a valid Drive HTTPS
/// URL" (no URL), "Protocol" "Enter a Drive HTTPS URL without sign-in details or a query".
std::expected<std::string, CoreError> validate_drive_url(std::string_view address);

/// An item identifier from the interface: exactly 36 bytes of "-", digits and "A" to "F" in either case.
/// Errors: "Protocol" "Invalid Drive item".
std::expected<std::string, CoreError> validate_item_id(std::string_view id);

/// The absolute URL of `path` (which begins with "/" and may carry a query) under the drive's API root,
/// the checked address followed by "/api/v1" unless it already ends so. Errors: those of
/// `validate_drive_url`; "Protocol" "Invalid Drive request".
std::expected<std::string, CoreError> drive_api_url(std::string_view address, std::string_view path);

/// The error of a refusal (any status outside 200 to 299) with its body, by status: 401 "AuthRequired",
/// 403 "ReadOnly" when the body's "/error/code" is exactly "READ_ONLY_SPACE" else "NoAccess", 404
/// "NotFound", 413 "FileTooLarge", 422 "InvalidMail", 423 "LegalHold", 429 and 500 to 599 (507 excepted)
/// "Temporary" (retryable), 507 "QuotaExceeded", any other "DriveError".
CoreError map_drive_error(std::uint16_t status, std::string_view body);

/// Reads one drive answer record (an object with its members in any order, unknown members ignored, or
/// an array of its member values in order). Errors: "Protocol" `unreadable`.
template <class T>
std::expected<T, CoreError> read_drive_answer(std::string_view body, std::string_view unreadable) {
  auto value = quillpost_contracts::json::read_json<T>(body);
  if (!value) return std::unexpected(protocol_error(unreadable));
  return std::move(*value);
}

}  // namespace quillpost_core::drive
