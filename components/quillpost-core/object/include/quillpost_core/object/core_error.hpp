#pragma once
// The failure record of every core operation, and the conversions that fill it.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_core {

/// The stable code of a core failure. The engine branches on the value; the interface receives its
/// name ("Protocol", "Busy", "NotFound", ...), which is also how it is written in the code: a literal
/// name converts at compile time, so a misspelt code does not build.
class ErrorCode {
 public:
  enum Value : std::uint8_t {
    Protocol,
    Busy,
    NotFound,
    Network,
    Conflict,
    Auth,
    AuthRequired,
    Unsupported,
    Cancelled,
    BodyNotCached,
    PermissionRequired,
    PermissionDenied,
    IdentityMismatch,
    TooLarge,
    Timeout,
    Throttled,
    ImageDownload,
    GoogleDeletionPermissionRequired,
    Forbidden,
    Offline,
    InvalidInput,
    CredentialStorage,
    CacheLimit,
    DiscoveryNotFound,
    Tls,
    UnencryptedConnection,
    SenderForbidden,
    DriveError,
    FileTooLarge,
    InvalidMail,
    LegalHold,
    NoAccess,
    QuotaExceeded,
    ReadOnly,
    Temporary,
    Uncertain,
  };

  constexpr ErrorCode(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)
  template <std::size_t N>
  consteval ErrorCode(const char (&name)[N])  // NOLINT(google-explicit-constructor)
      : value_(value_of(std::string_view(name, N - 1))) {}

  constexpr Value value() const { return value_; }
  /// The name the interface receives.
  std::string_view name() const;
  /// The code of a name received at run time (a provider's code, a stored refusal); none when the
  /// name is not a core code.
  static std::optional<ErrorCode> from_name(std::string_view name);

  friend constexpr bool operator==(ErrorCode, ErrorCode) = default;
  friend constexpr auto describe(std::type_identity<Value>) {
    namespace reflect = quillpost_contracts::reflect;
    return reflect::enumeration<Value>({"ErrorCodeName", "quillpost_core"}, kNames);
  }
  friend constexpr auto describe(std::type_identity<ErrorCode>) {
    namespace reflect = quillpost_contracts::reflect;
    return reflect::newtype<ErrorCode>({"ErrorCode", "quillpost_core"}, &ErrorCode::value_);
  }

 private:
  static constexpr std::string_view kNames[] = {"Protocol",
                                                "Busy",
                                                "NotFound",
                                                "Network",
                                                "Conflict",
                                                "Auth",
                                                "AuthRequired",
                                                "Unsupported",
                                                "Cancelled",
                                                "BodyNotCached",
                                                "PermissionRequired",
                                                "PermissionDenied",
                                                "IdentityMismatch",
                                                "TooLarge",
                                                "Timeout",
                                                "Throttled",
                                                "ImageDownload",
                                                "GoogleDeletionPermissionRequired",
                                                "Forbidden",
                                                "Offline",
                                                "InvalidInput",
                                                "CredentialStorage",
                                                "CacheLimit",
                                                "DiscoveryNotFound",
                                                "Tls",
                                                "UnencryptedConnection",
                                                "SenderForbidden",
                                                "DriveError",
                                                "FileTooLarge",
                                                "InvalidMail",
                                                "LegalHold",
                                                "NoAccess",
                                                "QuotaExceeded",
                                                "ReadOnly",
                                                "Temporary",
                                                "Uncertain"};

  static consteval Value value_of(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (kNames[i] == name) return static_cast<Value>(i);
    }
    throw "not a core error code";  // reached only at compile time: the build fails
  }

  Value value_;
};

/// What a failing core operation answers: a stable code, the user-facing English text (translated by
/// the interface by its exact wording) and whether the same request may succeed later.
struct CoreError {
  ErrorCode code = ErrorCode::Protocol;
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

/// Writes the code's name (log lines, test failure messages).
std::ostream& operator<<(std::ostream& out, ErrorCode code);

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
CoreError core_error(ErrorCode code, std::string_view message, bool retryable);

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
