#pragma once
// The named URL checks: HTTPS service endpoints, links handed to the desktop, drive service
// addresses, hrefs that a DAV server returns, and the text of mail endpoints. Each check gives the
// parsed URL or the message the user sees; callers wrap the message in their own error record.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_net/url/url.hpp"

namespace quillpost_net::url {

/// A refused URL: the message, exactly as the interface shows it.
struct CheckError {
  std::string message;
  friend bool operator==(const CheckError&, const CheckError&) = default;
};

inline constexpr std::string_view kInvalidHttpsEndpoint = "Invalid HTTPS endpoint";
inline constexpr std::string_view kHttpsEndpointRule =
    "Endpoints must use HTTPS without embedded credentials or fragments";

/// An HTTPS service endpoint (session URLs, discovered endpoints): an https URL with a host, no user
/// name, no password and no fragment (a bare "#" counts); query and port are allowed. Errors:
/// kInvalidHttpsEndpoint (not a URL), kHttpsEndpointRule (any other rule broken).
std::expected<Url, CheckError> check_https_endpoint(std::string_view text);

inline constexpr std::string_view kInvalidExternalLink = "Invalid external link";
inline constexpr std::string_view kExternalLinkRule =
    "Only web links and email addresses without embedded credentials can be opened";

/// A link the interface asks to open outside the program. The text is not trimmed: any Unicode white
/// space or control character anywhere refuses it, and so does text that is not UTF-8. Accepted are
/// http and https URLs with a host and mailto URLs with a non-empty address part, without user name or
/// password; the caller hands on the result's href(), never the text it was given. Errors:
/// kInvalidExternalLink (white space, control character, not an absolute URL), kExternalLinkRule.
std::expected<Url, CheckError> check_external_link(std::string_view text);

inline constexpr std::string_view kInvalidDriveAddress = "Enter a valid Drive HTTPS URL";
inline constexpr std::string_view kDriveAddressRule =
    "Enter a Drive HTTPS URL without sign-in details or a query";
inline constexpr std::string_view kInvalidDriveItem = "Invalid Drive item";
inline constexpr std::string_view kInvalidDriveUrl = "Invalid Drive URL";

/// A drive service address: an https URL with a host and no user name, password, query or fragment.
/// Gives its serialisation with every trailing "/" removed. Errors: kInvalidDriveAddress (not a URL),
/// kDriveAddressRule.
std::expected<std::string, CheckError> check_drive_address(std::string_view text);

/// The address that opens drive item `item_id` in the browser: the drive address with its path
/// replaced by "/app/open/" and the id. The id is 36 characters of hexadecimal digits and "-". Errors:
/// kInvalidDriveItem, the errors of check_drive_address, kInvalidDriveUrl.
std::expected<std::string, CheckError> drive_item_open_address(std::string_view drive_address,
                                                               std::string_view item_id);

inline constexpr std::string_view kInvalidDavHref = "Invalid CalDAV resource URL";
inline constexpr std::string_view kUntrustedDavHref = "CalDAV returned an untrusted URL";

/// Whether a lower-cased path holds an encoded slash, backslash, NUL, line feed or carriage return.
bool path_has_forbidden_escape(std::string_view lowercased_path);

/// Resolves an href a DAV server sent (or a stored reference) against the account's base URL and
/// accepts it only inside the base's origin, as https, without user name, password, query (a bare "?"
/// counts), fragment (a bare "#" counts) or forbidden escape in the path. Errors: kInvalidDavHref
/// (the reference does not resolve), kUntrustedDavHref.
std::expected<Url, CheckError> resolve_dav_href(const Url& base, std::string_view href);

/// The six encrypted mail endpoint types, in the order the candidate lists use them.
enum class MailEndpointType : std::uint8_t { Imaps, ImapStartTls, Pop3s, Pop3StartTls, Smtps, SmtpStartTls };

std::string_view scheme_of(MailEndpointType type);

/// The type of an endpoint text: the text before the first "://", compared byte for byte (upper case
/// is not accepted); nothing for the plain types and anything else.
std::optional<MailEndpointType> encrypted_mail_endpoint_type(std::string_view text);

/// The endpoint text: the type's scheme, "://", the host (IPv6 addresses in brackets), ":" and the port.
std::string mail_endpoint_text(MailEndpointType type, std::string_view host, std::uint16_t port);

}  // namespace quillpost_net::url
