// Display rendering of message HTML.

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "css_sanitizer_internal.hpp"
#include "html_dom_internal.hpp"
#include "quillpost_mime/images/css_sanitizer.hpp"
#include "quillpost_mime/images/display_html.hpp"
#include "quillpost_net/url/url.hpp"
#include "quillpost_platform/base64.hpp"

namespace quillpost_mime::images {
namespace {

using quillpost_contracts::identity::Fingerprint;

// Turns message HTML into a style sheet and a cleaned body joined in one string. Inline and cached
// pictures are first made into data URIs; while the body is cleaned, the policy's filter swaps
// each accepted picture address for one of them. Remote pictures are not fetched here: their
// normalised addresses are collected and returned, whether cached or not. The filter records its
// findings in one RenderState, so the result can be filled in only after cleaning.
constexpr std::size_t kMaxPictureBytes = 2'097'152;
constexpr std::size_t kMaxPicturesTotal = 8'388'608;
constexpr std::size_t kMaxDataUriBudget = 12'582'912;
constexpr std::size_t kMaxRemoteSrc = 8'192;

// An exact comparison: upper case or added parameters make a type unacceptable.
bool accepted_media_type(std::string_view type) {
  return type == "image/png" || type == "image/gif" || type == "image/jpeg" || type == "image/webp";
}

std::string data_uri(std::string_view media_type, std::string_view data) {
  std::string out = "data:";
  out += media_type;
  out += ";base64,";
  quillpost_platform::base64_append(data, out);
  return out;
}

// What the filter learns during one rendering. `remote_digests` is keyed by the address as written
// and `sources` by the digest of its normalised form, so two spellings of one address share a
// single source.
struct RenderState {
  std::mutex mutex;
  std::map<Fingerprint, std::string> sources;
  /// The digest of each remote picture address seen, nothing for one that is refused.
  std::map<std::string, std::optional<Fingerprint>, std::less<>> remote_digests;
  std::set<Fingerprint> cached;
  std::size_t budget_used = 0;
};

}  // namespace

// The digest used for cache lookups is taken from this result, so a cached picture is found only
// if its `source_digest` was made from the same text.
std::optional<std::string> normalize_remote_image_url(std::string_view src) {
  if (src.size() > kMaxRemoteSrc) return std::nullopt;
  std::string value(src);
  // An address without a scheme, such as "//host/a.png", is read as https.
  if (value.starts_with("//")) value = "https:" + value;
  auto parsed = quillpost_net::url::parse(value);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  // The fragment names a place inside the resource, not another picture.
  parsed->fragment.reset();
  return parsed->href();
}

DisplayHtml render_display_html(std::string_view html_text, const std::vector<CachedImage>& cached,
                                const std::vector<InlineImage>& inline_images) {
  std::map<std::string, std::string, std::less<>> inline_map;
  std::size_t inline_total = 0;
  for (const InlineImage& image : inline_images) {
    if (!accepted_media_type(image.media_type) || image.data.size() > kMaxPictureBytes ||
        inline_total + image.data.size() > kMaxPicturesTotal) {
      // A picture that does not fit is skipped without ending the loop, so a smaller one after it
      // can still be taken.
      continue;
    }
    inline_total += image.data.size();
    // With a repeated content id the later picture replaces the earlier one, though both count
    // towards the total.
    inline_map[image.content_id] = data_uri(image.media_type, image.data);
  }
  std::map<Fingerprint, std::string> cached_map;
  std::size_t cached_total = 0;
  for (const CachedImage& image : cached) {
    if (!accepted_media_type(image.media_type) || image.data.size() > kMaxPictureBytes ||
        cached_total + image.data.size() > kMaxPicturesTotal) {
      continue;
    }
    cached_total += image.data.size();
    cached_map[image.source_digest] = data_uri(image.media_type, image.data);
  }

  // One parse: the style sheet and the cleaned body both come from the same tree.
  html::Node doc = html::parse_document(html_text);
  const std::string styles = document_styles(doc);
  RenderState state;

  auto use_budget = [&state](const std::string& uri) -> std::optional<std::string> {
    // A refusal leaves the budget unchanged, so a shorter URI may still fit later.
    if (state.budget_used + uri.size() > kMaxDataUriBudget) return std::nullopt;
    state.budget_used += uri.size();
    return uri;
  };

  html::Policy policy;
  policy.elements = html::rich_elements();
  policy.generic_attributes = {"lang", "title", "style", "class", "id", "dir"};
  policy.element_attributes = html::rich_element_attributes();
  policy.element_attributes["a"] = {"href", "hreflang", "target"};
  policy.url_schemes = {"https", "http", "mailto", "cid"};
  policy.forced_link_target = "_self";
  policy.link_rel = "noopener noreferrer";
  // Captures locals by reference, so the policy must not outlive this call.
  policy.filter = [&](std::string_view element, std::string_view attribute,
                      std::string_view value) -> std::optional<std::string> {
    std::lock_guard lock(state.mutex);
    if (attribute == "style") return sanitize_style_attribute(value);
    if (attribute == "href" || attribute == "cite") {
      // Parsing serves only as a check; the link goes out as it was written.
      if (!quillpost_net::url::parse(value)) return std::nullopt;
      return std::string(value);
    }
    if (attribute == "src" && element == "img") {
      if (value.size() >= 4 && value.starts_with("cid:")) {
        // "cid:logo1" looks up "logo1", which must equal the content id exactly.
        auto it = inline_map.find(value.substr(4));
        if (it == inline_map.end()) return std::nullopt;
        return use_budget(it->second);
      }
      // A newsletter repeats its pictures (logos, spacers, icons): each address is read once.
      auto known = state.remote_digests.find(value);
      if (known == state.remote_digests.end()) {
        std::optional<Fingerprint> read;
        if (auto normalized = normalize_remote_image_url(value)) {
          read = quillpost_contracts::identity::fingerprint_of(std::string_view(*normalized));
          state.sources.try_emplace(*read, std::move(*normalized));
        }
        // A refused address is stored too, with no digest, so its repeats skip the parsing as
        // well.
        known = state.remote_digests.emplace(std::string(value), read).first;
      }
      if (!known->second) return std::nullopt;
      const Fingerprint& digest = *known->second;
      auto hit = cached_map.find(digest);
      // The address is already in `sources` by now, so a picture missing from the cache is still
      // reported to the caller.
      if (hit == cached_map.end()) return std::nullopt;
      state.cached.insert(digest);
      return use_budget(hit->second);
    }
    return std::string(value);
  };

  const html::Node* body = html::find_first(doc, "body");
  std::string cleaned = body != nullptr ? html::clean_children(*body, policy) : std::string();
  DisplayHtml result;
  if (styles.empty()) {
    result.html = std::move(cleaned);
  } else {
    result.html = "<style>" + styles + "</style>" + cleaned;
  }
  // The map sorts by digest, so the sources do not follow their order in the message.
  for (const auto& [digest, address] : state.sources) result.remote_sources.push_back({address, digest});
  // Counts different pictures, however often each one appears.
  result.cached_count = static_cast<std::uint32_t>(state.cached.size());
  return result;
}

}  // namespace quillpost_mime::images
