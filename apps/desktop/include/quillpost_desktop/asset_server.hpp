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

/// The policy every page of the interface runs under. Scripts and styles come from the program
/// only; nothing connects anywhere (commands travel through the script message handler, not the
/// network). Frames show the program's documents; a frame may start a navigation to a web or mail
/// link (a link clicked in a message body) so that it reaches the shell's navigation hook, which
/// loads nothing outside the program and hands the link to the desktop instead (message bodies add
/// their own stricter sandbox and policy).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'; frame-src 'self' http: https: mailto:; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

/// The policy of the settings window's page ("/index.html?view=settings"), which manages agent access and
/// shows what agents wrote: no frame but the program's own (an approval's body is a sandboxed document of
/// its own), no workers, media, fonts or manifests from anywhere else.
inline constexpr std::string_view kSettingsContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'none'; frame-src 'self'; child-src 'self'; worker-src 'none'; "
    "media-src 'none'; manifest-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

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
/// "..", "//", a backslash or a percent sign are refused. Every answer carries the policy (the settings
/// window's page, any query naming view=settings, the stricter one), plus "X-Content-Type-Options: nosniff";
/// an unknown path is 404 with an empty body.
AssetResponse serve_asset(std::string_view uri, const AssetLookup& lookup);

}  // namespace quillpost_desktop
