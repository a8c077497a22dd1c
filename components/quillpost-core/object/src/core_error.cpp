/*
 * Turns failures of providers and of the store into the one CoreError that callers see: a code, a
 * message and a flag that says whether trying again makes sense. A provider error keeps its own
 * text and flag, and its kind picks the code. Store errors are mapped kind by kind, and two of
 * them take the way through a provider error so that both sources answer alike.
 */
#include "quillpost_core/object/core_error.hpp"

#include <ostream>
#include <variant>

namespace quillpost_core {

namespace provider = quillpost_contracts::provider;
using quillpost_store::StoreError;
using quillpost_store::StoreErrorKind;

// Does not fail: a known name becomes its enum value, and other text is kept in a shared string of
// its own. Trying the known names first keeps one code from existing in both forms.
ErrorCode ErrorCode::from_text(std::string_view text) {
  if (auto known = from_name(text)) return *known;
  return ErrorCode(std::make_shared<const std::string>(text));
}

// The index in kNames is cast straight to Value, so the names must stand in the order of the enum.
// The match is exact, including case.
std::optional<ErrorCode> ErrorCode::from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return ErrorCode(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const ErrorCode& code) { return out << code.name(); }

CoreError protocol_error(std::string_view message) {
  return CoreError{ErrorCode::Protocol, std::string(message), false};
}

CoreError core_error(ErrorCode code, std::string_view message, bool retryable) {
  return CoreError{code, std::string(message), retryable};
}

namespace {

// There is no default label, so a compiler that warns about unhandled enum values can point out a
// new kind. The return after the switch catches values outside the enum.
ErrorCode error_code_of(provider::ProviderErrorKind kind) {
  switch (kind) {
    case provider::ProviderErrorKind::Auth:
      return ErrorCode::Auth;
    case provider::ProviderErrorKind::Network:
      return ErrorCode::Network;
    case provider::ProviderErrorKind::Tls:
      return ErrorCode::Tls;
    case provider::ProviderErrorKind::UnencryptedConnection:
      return ErrorCode::UnencryptedConnection;
    case provider::ProviderErrorKind::Throttled:
      return ErrorCode::Throttled;
    case provider::ProviderErrorKind::NotFound:
      return ErrorCode::NotFound;
    case provider::ProviderErrorKind::Conflict:
      return ErrorCode::Conflict;
    case provider::ProviderErrorKind::SenderForbidden:
      return ErrorCode::SenderForbidden;
    case provider::ProviderErrorKind::TooLarge:
      return ErrorCode::TooLarge;
    case provider::ProviderErrorKind::Unsupported:
      return ErrorCode::Unsupported;
    case provider::ProviderErrorKind::Protocol:
      return ErrorCode::Protocol;
  }
  return ErrorCode::Protocol;
}

}  // namespace

CoreError provider_error_to_core(const provider::ProviderError& error) {
  return CoreError{error_code_of(error.kind()), error.display_text(), error.retryable()};
}

CoreError storage_error_to_core(const StoreError& error) {
  switch (error.kind()) {
    // A busy database may be free a moment later, so it is retryable. Other SQL failures get a
    // general text, and the detail in the store error is dropped.
    case StoreErrorKind::Sql: {
      if (error.is_database_busy()) return core_error("Busy", texts::kDatabaseBusy, true);
      return protocol_error(texts::kLocalStorageFailed);
    }
    case StoreErrorKind::PoolTimeout:
      return core_error("Busy", texts::kDatabaseBusy, true);
    // Shares the code and the retry flag with the database cases but tells the user that the
    // account is busy.
    case StoreErrorKind::Busy:
      return core_error("Busy", texts::kAccountBusy, true);
    case StoreErrorKind::NotFound:
      return provider_error_to_core(provider::ProviderError{provider::ProviderError::NotFound{}});
    // Reaches the caller with the code Auth, since the error is built as a denied permission.
    case StoreErrorKind::Forbidden:
      return provider_error_to_core(
          provider::ProviderError{provider::ProviderError::Auth{provider::AuthError::PermissionDenied}});
    case StoreErrorKind::Unsupported:
      // The feature text is one of the store's constant texts; the provider variant cannot hold a run-time
      // view, so the message is built the same way the provider's display text builds it.
      return CoreError{"Unsupported", "Not supported: " + std::string(error.message()), false};
    case StoreErrorKind::Conflict:
      return CoreError{"Conflict", std::string(error.message()), false};
    case StoreErrorKind::CacheLimit:
      return core_error("CacheLimit", texts::kCacheFull, false);
    case StoreErrorKind::Invalid:
      return protocol_error(error.message());
    // Named one by one instead of under a default, and answered by the general storage failure
    // below.
    case StoreErrorKind::Io:
    case StoreErrorKind::Pool:
    case StoreErrorKind::Json:
      break;
  }
  return protocol_error(texts::kLocalStorageFailed);
}

}  // namespace quillpost_core
