#pragma once
// The HTML of a stored message as the message view shows it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"

namespace quillpost_mime::images {

/// An inline picture of the message (one of its parts with a content id).
struct InlineImage {
  /// The part's content id without angle brackets, compared byte for byte with `cid:` sources.
  std::string content_id;
  std::string media_type;
  std::string data;
  quillpost_contracts::identity::Fingerprint fingerprint;
};

/// A remote picture downloaded for the message earlier.
struct CachedImage {
  std::string media_type;
  std::string data;
  /// SHA-256 of the picture's address as `normalize_remote_image_url` gives it.
  quillpost_contracts::identity::Fingerprint source_digest;
};

struct RemoteSource {
  std::string url;
  quillpost_contracts::identity::Fingerprint digest;
  friend bool operator==(const RemoteSource&, const RemoteSource&) = default;
};

struct DisplayHtml {
  std::string html;
  /// One entry per distinct digest, in ascending digest order.
  std::vector<RemoteSource> remote_sources;
  /// How many of `remote_sources` were found among the cached pictures.
  std::uint32_t cached_count = 0;
};

/// Cleans message HTML for display. The result is meant for a sandboxed frame without scripts:
/// it keeps `id`, `class` and one leading style element, loads nothing from outside (remote
/// pictures show only from the cache, as `data:` URIs), and links open in place. Never fails.
DisplayHtml render_display_html(std::string_view html, const std::vector<CachedImage>& cached,
                                const std::vector<InlineImage>& inline_images);

/// The normalised http or https address of a picture source (without its fragment), or nothing.
std::optional<std::string> normalize_remote_image_url(std::string_view src);

}  // namespace quillpost_mime::images
