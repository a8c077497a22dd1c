#pragma once
// The settings and the secret from which an account's provider is built and checked.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// Everything that describes an account except its secret. Endpoint values never hold a user
/// name, password or token.
struct AccountSettings {
  model::AccountKind kind = model::AccountKind::Imap;
  /// Must contain an at sign and no control character.
  std::string email;
  /// 1 to 256 bytes.
  std::string display_name;
  /// "#" and six hexadecimal digits.
  std::string colour;
  model::SyncWindow sync_window;
  /// Server addresses and connection options by key (see the `kEndpoint…` keys); exact,
  /// case-sensitive keys in byte order.
  std::map<std::string, std::string> endpoints;

  /// The value of an endpoint key, none when absent.
  const std::string* endpoint(std::string_view key) const;

  friend bool operator==(const AccountSettings&, const AccountSettings&) = default;
  friend constexpr auto describe(std::type_identity<AccountSettings>) {
    using S = AccountSettings;
    return reflect::record<S>(
        {"AccountSettings", reflect::kSupportModule}, reflect::field("kind", &S::kind),
        reflect::field("email", &S::email), reflect::field("display_name", &S::display_name),
        reflect::field("colour", &S::colour), reflect::field("sync_window", &S::sync_window),
        reflect::field("endpoints", &S::endpoints));
  }
};

// --- endpoint keys ---------------------------------------------------------------------------

inline constexpr std::string_view kEndpointImapUrl = "imap_url";
inline constexpr std::string_view kEndpointPop3Url = "pop3_url";
inline constexpr std::string_view kEndpointSmtpUrl = "smtp_url";
inline constexpr std::string_view kEndpointImapHost = "imap_host";
inline constexpr std::string_view kEndpointPop3Host = "pop3_host";
inline constexpr std::string_view kEndpointSmtpHost = "smtp_host";
inline constexpr std::string_view kEndpointAllowUnencrypted = "allow_unencrypted";
inline constexpr std::string_view kEndpointEwsUrl = "ews_url";
inline constexpr std::string_view kEndpointCaldavUrl = "caldav_url";
inline constexpr std::string_view kEndpointCarddavUrl = "carddav_url";
inline constexpr std::string_view kEndpointJmapSessionUrl = "jmap_session_url";
inline constexpr std::string_view kEndpointJmapApi = "jmap_api";
inline constexpr std::string_view kEndpointJmapUpload = "jmap_upload";
inline constexpr std::string_view kEndpointJmapDownload = "jmap_download";
inline constexpr std::string_view kEndpointJmapEvents = "jmap_events";
inline constexpr std::string_view kEndpointDriveUrl = "drive_url";
inline constexpr std::string_view kEndpointPortalUrl = "portal_url";
inline constexpr std::string_view kEndpointMeetApi = "meet_api";
inline constexpr std::string_view kEndpointMeetUrl = "meet_url";

// --- texts -----------------------------------------------------------------------------------

inline constexpr std::string_view kLocalFoldersExists = "Local Folders already exists";
inline constexpr std::string_view kInvalidEmail = "Enter a valid email address";
inline constexpr std::string_view kInvalidServerUrl = "Invalid server URL";
inline constexpr std::string_view kServerUrlNotSafe =
    "Server URLs must use TLS and contain no credentials or query secrets";
inline constexpr std::string_view kInvalidAllowance = "Invalid unencrypted connection allowance";
inline constexpr std::string_view kHostKindMismatch = "Server hostname does not match the account type";
inline constexpr std::string_view kHostOnly = "Enter only the server hostname, optionally followed by a port";
inline constexpr std::string_view kPortOutOfRange = "Server port must be between 1 and 65535";
inline constexpr std::string_view kMissingImapServer = "Missing IMAP server";
inline constexpr std::string_view kMissingPop3Server = "Missing POP3 server";
inline constexpr std::string_view kMissingSmtpServer = "Missing SMTP server";
inline constexpr std::string_view kMissingEwsUrl = "EWS server URL is missing";
inline constexpr std::string_view kMissingCaldavUrl = "CalDAV URL is required";
inline constexpr std::string_view kMissingJmapSession = "Configure a JMAP session URL first";
inline constexpr std::string_view kCaldavPlainHttps = "CalDAV needs a plain HTTPS URL without credentials";
inline constexpr std::string_view kAutoconfigEndpointUnsafe =
    "Endpoints must use HTTPS without embedded credentials or fragments";
inline constexpr std::string_view kAutoconfigInvalidEndpoint = "Invalid HTTPS endpoint";
inline constexpr std::string_view kSharedUnsupportedEndpoint = "Unsupported shared server endpoint";
inline constexpr std::string_view kSharedInvalidUrl = "Invalid shared server URL";
inline constexpr std::string_view kSharedUrlNotSafe =
    "Shared server URLs must use TLS and contain no credentials";
inline constexpr std::string_view kSharedInvalidAllowance = "Invalid shared unencrypted connection allowance";
inline constexpr std::string_view kSharedInvalidSettings = "Invalid shared account settings";
inline constexpr std::string_view kSharedUnknownField = "Unknown shared account field";

// --- checks ----------------------------------------------------------------------------------

/// The parts of an absolute server URL that the settings rules look at.
struct EndpointUrl {
  /// Lower-cased.
  std::string scheme;
  /// Empty when the URL has none; an IPv6 host keeps its brackets.
  std::string host;
  std::optional<std::uint16_t> port;
  bool has_user_info = false;  // a user name or password, even an empty one before "@"
  bool has_query = false;      // even a bare "?"
  bool has_fragment = false;   // even a bare "#"
};

/// Reads an absolute URL with the program's one URL reader (`quillpost_net::url::parse`, which follows
/// the WHATWG URL Standard's basic URL parser: hosts are parsed as the standard says, so an IPv4 part over
/// 255 or a malformed IPv6 address is no URL). None when the text is no absolute URL.
std::optional<EndpointUrl> parse_endpoint_url(std::string_view text);

/// The unencrypted allowance is in effect: `allow_unencrypted` is exactly "true" and the kind
/// is Imap or Pop3.
bool unencrypted_allowed(const AccountSettings& settings);

/// An address with at least one at sign and no control character (U+0000-U+001F, U+007F-U+009F).
bool is_valid_account_email(std::string_view email);

/// An account name: not blank once white space is trimmed from both ends, at most 256 bytes as
/// given, no control character (U+0000-U+001F, U+007F-U+009F).
bool is_valid_account_name(std::string_view name);

/// An account colour: exactly "#" and six hexadecimal digits (either letter case).
bool is_valid_account_colour(std::string_view colour);

/// Checks a host-form endpoint value: a bare host name with an optional ":port".
/// Errors: "Enter only the server hostname, optionally followed by a port" (empty, white space,
/// a scheme, path, sign-in part or other punctuation), "Server port must be between 1 and 65535".
std::expected<void, std::string_view> check_host_endpoint(std::string_view value);

/// Whether a host-form key belongs on an account of `kind`: `imap_host` on Imap, `pop3_host` on
/// Pop3, `smtp_host` on both.
bool host_key_fits(std::string_view key, model::AccountKind kind);

/// Checks one URL-form endpoint value stored under `key` on an account of `kind`: it must be an
/// absolute URL ("Invalid server URL") with an accepted scheme, a host and no user name, password,
/// query or fragment ("Server URLs must use TLS and contain no credentials or query secrets"). The
/// plain schemes "imap", "pop3" and "smtp" are accepted only when `plain_allowed` (the allowance is in
/// effect) and under the key of the same protocol (smtp on Imap and Pop3, imap on Imap, pop3 on Pop3).
std::expected<void, std::string_view> check_server_url(std::string_view key, std::string_view value,
                                                       model::AccountKind kind, bool plain_allowed);

/// How a settings check treats the host-form keys (`imap_host`, `pop3_host`, `smtp_host`).
enum class HostKeys {
  /// Server URLs only: a host key is checked like any other key, as a URL (settings a server
  /// confirmed, and settings written to the store).
  refused,
  /// A host key that fits the kind stands for its server and the server's URL key is not looked
  /// at; the host name itself is left to the connection (settings whose connection is tried).
  accepted,
  /// As `accepted`, and each host value must be a bare host name with an optional port
  /// (`check_host_endpoint`).
  checked,
};

/// The one check of account settings, the first failing rule deciding:
///  1. unless host keys are refused: each host key (`imap_host`, `pop3_host`, `smtp_host`, in
///     this order) on a kind it does not belong to, "Server hostname does not match the account
///     type";
///  2. kind Local: "Local Folders already exists";
///  3. the address: "Enter a valid email address";
///  4. each endpoint in key order: `allow_unencrypted` when the allowance is not in effect,
///     "Invalid unencrypted connection allowance"; a host key (not refused) by `check_host_endpoint`
///     when they are checked, else passes, and so does the URL key of its server; every other value
///     by `check_server_url` ("Invalid server URL", "Server URLs must use TLS and contain no
///     credentials or query secrets").
std::expected<void, std::string_view> check_account_settings(const AccountSettings& settings,
                                                             HostKeys host_keys = HostKeys::checked);

/// Checks settings that arrive from another of the user's devices and gives the settings to
/// keep. The unencrypted allowance ("true" on an Imap or Pop3 account) travels with the account
/// and lets its plain "imap", "pop3" and "smtp" URLs through. Errors, first failing rule
/// deciding: "Invalid shared account settings" (kind Local; address empty, without at sign,
/// over 320 bytes or with a control character; name blank, over 256 bytes or with a control
/// character; colour not "#" and six hexadecimal digits; zero days), "Invalid shared
/// unencrypted connection allowance", "Unsupported shared server endpoint" (a key outside the
/// exchange's list, `drive_url` on a kind other than Corvane, a value over 2048 bytes),
/// "Invalid shared server URL", "Shared server URLs must use TLS and contain no credentials".
std::expected<AccountSettings, std::string_view> check_portable_account_settings(AccountSettings settings);

// --- credentials -----------------------------------------------------------------------------

/// The secret an account signs in with.
///
/// Credentials are read from command arguments and handed to the keychain and the providers;
/// they have no printable, formattable or writable form at all. Every JSON writer refuses them
/// at compile time (`reflect::NeverWritten`), `operator<<` is deleted, and the payload is only
/// reachable through the accessors below.
class Credentials {
 public:
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Password {
    std::string username;
    std::string password;
    friend bool operator==(const Password&, const Password&) = default;
    friend constexpr auto describe(std::type_identity<Password>) {
      return reflect::struct_alternative<Password>(reflect::field("username", &Password::username),
                                                   reflect::field("password", &Password::password));
    }
  };
  struct Bearer {
    std::string access_token;
    friend bool operator==(const Bearer&, const Bearer&) = default;
    friend constexpr auto describe(std::type_identity<Bearer>) {
      return reflect::struct_alternative<Bearer>(reflect::field("access_token", &Bearer::access_token));
    }
  };

  Credentials() = default;
  static Credentials none() { return Credentials(None{}); }
  static Credentials password(std::string username, std::string password) {
    return Credentials(Password{std::move(username), std::move(password)});
  }
  static Credentials bearer(std::string access_token) { return Credentials(Bearer{std::move(access_token)}); }

  bool is_none() const { return std::holds_alternative<None>(value_); }
  const Password* if_password() const { return std::get_if<Password>(&value_); }
  const Bearer* if_bearer() const { return std::get_if<Bearer>(&value_); }

  friend bool operator==(const Credentials&, const Credentials&) = default;
  /// No diagnostic form: writing credentials to a stream does not compile.
  friend std::ostream& operator<<(std::ostream&, const Credentials&) = delete;

  friend consteval bool never_written(std::type_identity<Credentials>) { return true; }
  friend constexpr auto describe(std::type_identity<Credentials>) {
    return reflect::tagged({"Credentials", reflect::kSupportModule,
                            "Credentials are never made printable for debugging nor serialisable, so that "
                            "they cannot be logged or "
                            "stored by accident."},
                           &Credentials::value_, {"None", "Password", "Bearer"});
  }

 private:
  explicit Credentials(std::variant<None, Password, Bearer> value) : value_(std::move(value)) {}
  std::variant<None, Password, Bearer> value_;
};

inline constexpr std::string_view kEnterUsernameAndPassword = "Enter a username and password";
/// The feature an `Unsupported` refusal names when an account is added with a bearer token.
inline constexpr std::string_view kFeatureOAuthSetup = "OAuth account setup";

/// Checks credentials given to add an account: a `Password` needs a user name of UTF-8 text that is
/// not blank once Unicode white space is trimmed from both ends and has no control character, and a
/// password that is not empty ("Enter a username and password"). `None` passes; `Bearer` passes
/// here and is refused by the caller as the unsupported feature "OAuth account setup".
std::expected<void, std::string_view> check_new_account_credentials(const Credentials& credentials);

}  // namespace quillpost_contracts::support
