#pragma once
// The failure record of every core operation, and the conversions that fill it.

#include <string>
#include <string_view>
#include <type_traits>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_core {

/// What a failing core operation answers: a stable code ("Protocol", "Busy", "NotFound", ...), the
/// user-facing English text (translated by the interface by its exact wording) and whether the same
/// request may succeed later.
struct CoreError {
  std::string code;
  std::string message;
  bool retryable = false;

  friend bool operator==(const CoreError&, const CoreError&) = default;
  friend constexpr auto describe(std::type_identity<CoreError>) {
    namespace reflect = quillpost_contracts::reflect;
    return reflect::record<CoreError>(
        {"CoreError", "quillpost_core"}, reflect::field("code", &CoreError::code),
        reflect::field("message", &CoreError::message), reflect::field("retryable", &CoreError::retryable));
  }
};

/// The fixed texts that many operations share.
namespace texts {
inline constexpr std::string_view kStorageWorkerStopped = "Storage worker stopped";
inline constexpr std::string_view kAccountWorkerStopped = "Account worker stopped";
inline constexpr std::string_view kCredentialWorkerStopped = "Credential worker stopped";
inline constexpr std::string_view kLifecycleUnavailable = "Application lifecycle unavailable";
inline constexpr std::string_view kDatabaseBusy =
    "The local database is busy. Quillpost will try again shortly.";
inline constexpr std::string_view kAccountBusy =
    "This account is still processing another operation. Try again shortly.";
inline constexpr std::string_view kCacheFull =
    "The device mail cache is full. Increase the downloaded content budget in Settings, then retry. "
    "Protected "
    "drafts and unfinished work are kept.";
inline constexpr std::string_view kLocalStorageFailed = "Local storage operation failed";
inline constexpr std::string_view kRemovedElsewhere =
    "Removed on another device. Mail synchronization is paused. Local drafts, unfinished changes or active "
    "transfers are protected. Resolve them or confirm removal on this device.";
inline constexpr std::string_view kStoreSecretFailed = "Could not store credentials in the OS keychain";
inline constexpr std::string_view kReadSecretFailed = "Could not read credentials from the OS keychain";
inline constexpr std::string_view kRemoveSecretFailed = "Could not remove credentials from the OS keychain";
}  // namespace texts

/// Code "Protocol", the given text, not retryable. Never fails.
CoreError protocol_error(std::string_view message);

/// The general constructor.
CoreError core_error(std::string_view code, std::string_view message, bool retryable);

/// Code = the variant's name, message = the error's display text, retryable only for Network and
/// Throttled. Never fails.
CoreError provider_error_to_core(const quillpost_contracts::provider::ProviderError& error);

/// A store failure as the interface sees it: busy database or pool time-out "Busy" (retryable), busy
/// account "Busy" with its own text (retryable), NotFound / Forbidden / Unsupported as the matching
/// provider failures, Conflict "Conflict" with its text, CacheLimit with the fixed cache text,
/// Invalid "Protocol" with its text, everything else "Protocol" "Local storage operation failed".
/// The store's details (SQL text, file names, limits) never reach the message. Never fails.
CoreError storage_error_to_core(const quillpost_store::StoreError& error);

}  // namespace quillpost_core
