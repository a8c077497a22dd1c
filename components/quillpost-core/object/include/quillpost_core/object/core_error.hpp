#pragma once
// The failure record of every core operation, and the conversions that fill it.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_core {

/// The code of a core failure: a text in upper camel case that the interface may branch on. The engine
/// writes the codes it sets by name ("Protocol", "Busy", "NotFound", ...) or by constant
/// (`ErrorCode::Busy`); a literal name converts at compile time, so a misspelt code does not build. A
/// record read back from its JSON form keeps whatever code it carried (`from_text`).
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

  constexpr ErrorCode(Value value) : name_(kNames[value]) {}  // NOLINT(google-explicit-constructor)
  template <std::size_t N>
  consteval ErrorCode(const char (&name)[N])  // NOLINT(google-explicit-constructor)
      : name_(checked(std::string_view(name, N - 1))) {}
  // Copies share the text; there is no move, which would leave the source's name without its text.
  ErrorCode(const ErrorCode&) = default;
  ErrorCode& operator=(const ErrorCode&) = default;
  ~ErrorCode() = default;

  /// The code's text, as the interface receives it.
  std::string_view name() const { return name_; }
  std::string_view text() const { return name_; }
  /// The code a record carried, any text (one of the engine's own names or not).
  static ErrorCode from_text(std::string_view text);
  /// The code of a name received at run time (a provider's code, a stored refusal); none when the
  /// name is not one of the engine's codes.
  static std::optional<ErrorCode> from_name(std::string_view name);

  friend bool operator==(const ErrorCode& a, const ErrorCode& b) { return a.name_ == b.name_; }
  using text_form = void;

 private:
  explicit ErrorCode(std::shared_ptr<const std::string> owned) : name_(*owned), owned_(std::move(owned)) {}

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

  static consteval std::string_view checked(std::string_view name) {
    for (std::string_view known : kNames) {
      if (known == name) return known;
    }
    throw "not a core error code";  // reached only at compile time: the build fails
  }

  std::string_view name_;
  // The text of a code read at run time; none for the engine's own names, which are static.
  std::shared_ptr<const std::string> owned_;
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
std::ostream& operator<<(std::ostream& out, const ErrorCode& code);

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
