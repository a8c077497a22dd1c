#pragma once
// The one error of every provider operation, and the parsing of a server's retry delay.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quillpost_contracts/time.hpp"

namespace quillpost_contracts::provider {

/// The kind of an authentication failure, the payload of `ProviderError`'s `Auth` variant.
enum class AuthError : std::uint8_t {
  SignInRequired,      // the account must sign in again
  AccessTokenExpired,  // the access token ran out and could not be used
  PermissionDenied,    // the account lacks the right for this operation or item
};

/// "Sign in required", "Access token expired" or "Permission denied".
std::string_view display_text(AuthError error);

/// What a server's HTTP answer said about a throttled request.
struct ServerThrottle {
  /// The host of the request's URL; absent when the URL has no host.
  std::optional<std::string> host;
  /// The HTTP status of the answer (429 or 503 from the HTTP transports).
  std::optional<std::uint16_t> status;
  /// True when the delay came from the answer's Retry-After header, false when it is the
  /// provider's default delay.
  bool server_delay = false;
  /// True when the server's RateLimit-Policy header names an upload policy.
  bool upload_limit = false;

  friend bool operator==(const ServerThrottle&, const ServerThrottle&) = default;
};

/// The payload of `ProviderError`'s `Throttled` variant.
struct Throttle {
  /// How long to wait before the next request; always set.
  Duration retry_after;
  /// Absent when the provider has no details of the server's answer to give.
  std::optional<ServerThrottle> server;

  friend bool operator==(const Throttle&, const Throttle&) = default;
};

/// A text that the program itself holds for its whole run (a string literal or a constexpr
/// string_view over one). The consteval constructors make it impossible to hand a run-time
/// buffer to the variants whose payload is such a fixed text, so the error never dangles.
class FixedText {
 public:
  consteval FixedText(const char* text) : text_(text) {}       // NOLINT(google-explicit-constructor)
  consteval FixedText(std::string_view text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  constexpr std::string_view view() const { return text_; }
  friend constexpr bool operator==(FixedText a, FixedText b) { return a.text_ == b.text_; }

 private:
  std::string_view text_;
};

/// The variants of `ProviderError`, in declaration order.
enum class ProviderErrorKind : std::uint8_t {
  Auth,
  Network,
  Tls,
  UnencryptedConnection,
  Throttled,
  NotFound,
  Conflict,
  SenderForbidden,
  TooLarge,
  Unsupported,
  Protocol,
};

/// The variant's name, which is also the error code the interface sees ("Auth", "Network", ...).
std::string_view code_of(ProviderErrorKind kind);

/// How much of a message had left this computer when its submission failed. Only message
/// submission (`MailProvider::send_message`) says; every other error keeps `Unknown`.
enum class Transmission : std::uint8_t {
  Unknown,  // the provider cannot tell: the server may have the message
  None,     // nothing of the message was transmitted: the server cannot have accepted it
  Started,  // the message (or part of it) was transmitted: the server may have accepted it
};

/// The error of every provider operation. A plain value: copy it, move it into a result, and
/// tell errors apart by `kind()`, never by their display text.
struct ProviderError {
  struct Auth {
    AuthError error = AuthError::SignInRequired;
    friend bool operator==(const Auth&, const Auth&) = default;
  };
  struct Network {
    std::string detail;
    friend bool operator==(const Network&, const Network&) = default;
  };
  struct Tls {
    std::string detail;
    friend bool operator==(const Tls&, const Tls&) = default;
  };
  struct UnencryptedConnection {
    FixedText connection = "";  // "incoming mail", "SMTP"
    friend bool operator==(const UnencryptedConnection&, const UnencryptedConnection&) = default;
  };
  struct Throttled {
    Throttle throttle;
    friend bool operator==(const Throttled&, const Throttled&) = default;
  };
  struct NotFound {
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  struct Conflict {
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };
  struct SenderForbidden {
    friend bool operator==(const SenderForbidden&, const SenderForbidden&) = default;
  };
  struct TooLarge {
    std::uint64_t limit = 0;  // bytes
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  struct Unsupported {
    FixedText feature = "";
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  struct Protocol {
    std::string detail;
    friend bool operator==(const Protocol&, const Protocol&) = default;
  };

  std::variant<Auth, Network, Tls, UnencryptedConnection, Throttled, NotFound, Conflict, SenderForbidden,
               TooLarge, Unsupported, Protocol>
      value;
  /// For a failed submission: whether any of the message was transmitted. `Unknown` elsewhere.
  Transmission transmission = Transmission::Unknown;

  static ProviderError auth(AuthError error) { return {Auth{error}}; }
  static ProviderError network(std::string detail) { return {Network{std::move(detail)}}; }
  static ProviderError tls(std::string detail) { return {Tls{std::move(detail)}}; }
  static ProviderError unencrypted_connection(FixedText connection) {
    return {UnencryptedConnection{connection}};
  }
  static ProviderError throttled(Throttle throttle) { return {Throttled{std::move(throttle)}}; }
  static ProviderError not_found() { return {NotFound{}}; }
  static ProviderError conflict() { return {Conflict{}}; }
  static ProviderError sender_forbidden() { return {SenderForbidden{}}; }
  static ProviderError too_large(std::uint64_t limit) { return {TooLarge{limit}}; }
  static ProviderError unsupported(FixedText feature) { return {Unsupported{feature}}; }
  static ProviderError protocol(std::string detail) { return {Protocol{std::move(detail)}}; }

  /// The same error with its transmission note set.
  ProviderError with_transmission(Transmission sent) && {
    transmission = sent;
    return std::move(*this);
  }

  ProviderErrorKind kind() const { return static_cast<ProviderErrorKind>(value.index()); }
  bool is(ProviderErrorKind k) const { return kind() == k; }

  /// The variant's name: the code of the interface's error record.
  std::string_view code() const { return code_of(kind()); }
  /// The human-readable text (the message of the interface's error record). Payload texts are
  /// inserted as they are.
  std::string display_text() const;
  /// True for `Network` and `Throttled` only.
  bool retryable() const;

  /// The payload of `Auth`, when this is one.
  std::optional<AuthError> auth_error() const;
  /// The payload of `Throttled`, when this is one.
  const Throttle* throttle() const;

  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

/// The delay answered by `retry_after_delay`.
struct RetryDelay {
  Duration delay;
  /// True when the delay was read from the header, false when it is the default.
  bool server_delay = false;
  friend bool operator==(const RetryDelay&, const RetryDelay&) = default;
};

/// Turns a Retry-After header value into the delay to wait.
///
/// Absent, blank or unreadable values give `default_delay` with `server_delay` false. A value of
/// ASCII digits is seconds (0 reads as 1; above 4294967295 is cut to 4294967295). Otherwise the
/// value is read as an RFC 2822 date (the HTTP-date form); the delay is the time from `now` to
/// that date, at least 1 millisecond, rounded up to whole seconds and cut at 4294967295 seconds.
/// White space in the Unicode sense is trimmed from both ends first. Never reads the clock.
RetryDelay retry_after_delay(std::optional<std::string_view> header_value, DateTime now,
                             Duration default_delay);

/// Reads an RFC 2822 date-time ("Sun, 06 Nov 1994 08:49:37 GMT", "6 Nov 94 08:49 +0100"), with
/// its obsolete zone names and two- and three-digit years. The weekday, when given, must match
/// the date. Answers nothing for any other text.
std::optional<DateTime> parse_rfc2822_date(std::string_view text);

/// Whether one RateLimit-Policy header value names an upload policy ("blob-upload-files" or
/// "blob-upload-bytes", as quoted strings). Values over 8192 bytes or holding anything but
/// visible ASCII, blanks and tabs name none.
bool rate_limit_policy_names_upload(std::string_view header_value);
/// The same over every value of the header in an answer.
bool rate_limit_policy_names_upload(std::span<const std::string> header_values);

}  // namespace quillpost_contracts::provider
