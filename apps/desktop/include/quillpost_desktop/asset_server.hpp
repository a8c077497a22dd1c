#pragma once
// Answers the web views' requests for the interface's files from the table built into the program.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillpost_desktop {

/// The policy every page of the interface runs under, the settings window's included. Everything comes from
/// the program; scripts fall back to `default-src` (the shell's own scripts are user scripts, which the
/// page's policy does not govern). Connections go only to the shell's channel: the `ipc:` scheme and its
/// fallback form on the channel's own host of the program's scheme, which serves no file. Frames show only
/// the program's documents (message bodies add their own sandbox and stricter policy).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src ipc: quillpost-app://ipc; frame-src 'self'";

/// Finds an asset by its exact absolute path ("/index.html", "/assets/…"); nothing when absent.
using AssetLookup = std::function<std::optional<std::span<const std::byte>>(std::string_view path)>;

/// One answer of the asset scheme.
struct AssetResponse {
  int status = 404;
  std::string content_type;
  std::vector<std::byte> body;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// The content type for a path by its extension (a bare MIME type: WebKit refuses style sheets whose
/// type carries parameters); nothing for a type the interface never serves.
std::optional<std::string_view> content_type_for(std::string_view path);

/// Answers a request for `uri`. Only the asset scheme with its one host is served; the path is
/// looked up exactly ("/" means "/index.html"; query and fragment are not part of it); paths with
/// "..", "//", a backslash or a percent sign are refused. Every answer carries the policy, plus
/// "X-Content-Type-Options: nosniff"; an unknown path is 404 with an empty body.
AssetResponse serve_asset(std::string_view uri, const AssetLookup& lookup);

}  // namespace quillpost_desktop
