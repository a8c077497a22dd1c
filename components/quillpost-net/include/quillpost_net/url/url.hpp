#pragma once
// The one URL reader of the program: a URL record after the WHATWG URL Standard, read with or without
// a base, and its serialisation.
//
// Reading follows the standard's basic URL parser: leading and trailing C0 controls and spaces are
// dropped and tabs and newlines removed everywhere; the scheme is lower-cased; the special schemes
// (http, https, ws, wss, ftp, file) get a domain that is lower-cased and IDNA-converted (UTS #46
// non-transitional ToASCII) or a normalised IPv4 address, their default port dropped, backslashes read
// as slashes and "." and ".." segments resolved; other schemes keep an opaque host as written,
// percent-encoded where the standard says so. IPv6 hosts are serialised in the compressed form.
//
// Not modelled: the Windows drive-letter rules of "file" URLs (a desktop on Linux never meets them).

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillpost_net::url {

enum class HostKind : std::uint8_t {
  None,    // no authority at all ("mailto:x", "foo:/p")
  Empty,   // an authority with an empty host ("foo:///p", "file:///p")
  Domain,  // an ASCII (IDNA-converted) domain of a special URL
  Ipv4,    // a special URL's IPv4 address, serialised as four decimal parts
  Ipv6,    // an IPv6 address; `host` holds it in brackets
  Opaque,  // the host of a non-special URL, kept as written (percent-encoded)
};

/// Why a text is not a URL. Only a summary: callers turn it into their own message.
enum class UrlError : std::uint8_t {
  MissingScheme,      // a relative reference without a base, or one the base cannot take
  InvalidHost,        // empty where a host is required, forbidden code point, bad IPv4/IPv6, failed IDNA
  InvalidPort,        // non-digits or above 65535
  InvalidCredentials  // "user@" with nothing after it
};

std::string_view describe(UrlError error);

/// A parsed URL. Every field holds its serialised (percent-encoded) form.
struct Url {
  std::string scheme;               // lower case, without ":"
  std::string username;             // empty when none
  std::string password;             // empty when none
  std::optional<std::string> host;  // absent for HostKind::None; IPv6 in brackets
  HostKind host_kind = HostKind::None;
  std::optional<std::uint16_t> port;    // absent when not written or equal to the scheme's default
  std::string path;                     // "/a/b" for hierarchical paths; anything for an opaque path
  bool opaque_path = false;             // "mailto:x", "javascript:..." and other URLs without "/" after ":"
  std::optional<std::string> query;     // without "?"; present (maybe empty) when "?" was written
  std::optional<std::string> fragment;  // without "#"; present (maybe empty) when "#" was written

  /// The standard serialisation ("href").
  std::string href() const;
  /// Host and, when present, ":" and port; empty without a host.
  std::string host_and_port() const;
  /// The port in use: the explicit one or the scheme's default, if it has one.
  std::optional<std::uint16_t> effective_port() const;
  bool special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }

  friend bool operator==(const Url&, const Url&) = default;
};

/// Reads `input` as an absolute URL. Errors: a UrlError saying why the text is not one.
std::expected<Url, UrlError> parse(std::string_view input);

/// Reads `input` as a URL reference against `base` (relative, absolute-path, scheme-relative, query-
/// or fragment-only references, or an absolute URL). Errors: a UrlError when the result is no URL.
std::expected<Url, UrlError> resolve(const Url& base, std::string_view input);

/// Whether `scheme` is one of the standard's special schemes, and its default port if it has one.
bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

/// A tuple origin (scheme, host, port with the default applied). URLs of other schemes have an opaque
/// origin, which equals nothing, not even itself.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};
std::optional<Origin> origin_of(const Url& url);
bool same_origin(const Url& a, const Url& b);

/// Percent-encoding normalisation for comparing URLs: escapes of ASCII letters, digits and "-._~" are
/// decoded, the hex digits of the others upper-cased and a "%" that starts no escape written as "%25",
/// in the user name, password, path, query and fragment. The URL reader itself keeps escapes as written, as
/// the standard does.
Url with_normalized_escapes(Url url);

/// Whether two URLs are the same after with_normalized_escapes ("%7euser" and "~user" are).
bool equivalent(const Url& a, const Url& b);

/// Converts a domain to its ASCII form with UTS #46 non-transitional processing (libidn2), lower-cased.
/// ASCII domains without "xn--" labels are only lower-cased. Nothing when the conversion fails.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace quillpost_net::url
