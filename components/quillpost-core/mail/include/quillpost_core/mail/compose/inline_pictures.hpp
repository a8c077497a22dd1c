#pragma once
// Inline pictures of drafts and stored messages: parts with a content id that HTML shows through
// "cid:" references.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_mime/parsed_message.hpp"

// `inline` is a keyword, so the pictures live in `inline_pictures`.
namespace quillpost_core::compose::inline_pictures {

inline constexpr std::uint64_t kMaxPictureBytes = 2'097'152;
inline constexpr std::uint64_t kMaxPicturesBytes = 8'388'608;
inline constexpr std::size_t kMaxPictures = 32;

/// One usable picture of a stored message.
struct InlinePicture {
  std::string content_id;
  /// The detected type: "image/png", "image/jpeg", "image/gif" or "image/webp".
  std::string mime_type;
  std::string data;
  /// SHA-256 of "cid:" followed by the content id.
  quillpost_contracts::identity::Fingerprint reference_digest;
};

/// What the editor shows in place of an inline picture of a saved draft.
struct ComposeImagePreview {
  std::string content_id;
  /// "data:{type};base64,{bytes}".
  std::string data_url;

  friend bool operator==(const ComposeImagePreview&, const ComposeImagePreview&) = default;
  friend constexpr auto describe(std::type_identity<ComposeImagePreview>) {
    namespace r = quillpost_contracts::reflect;
    using P = ComposeImagePreview;
    return r::record<P>({"ComposeImagePreview", "quillpost_core::compose::inline"},
                        r::field("content_id", &P::content_id), r::field("data_url", &P::data_url));
  }
};

/// The JSON answer of a preview list: an array of {"content_id","data_url"} objects.
std::string serialize_previews(const std::vector<ComposeImagePreview>& previews);

/// The inline pictures of a stored message in the order of its attachment list: parts with a content
/// id of at most 2 MiB, within 8 MiB together, whose content decodes as a picture
/// (`images::decode_image_checked`); at most 32.
/// Never fails: an unusable part is left out.
std::vector<InlinePicture> inline_image_from_part(std::string_view raw,
                                                  const quillpost_mime::ParsedMessage& parsed);

/// Adds the picture file at `path` to the contents of a revision being written (content id
/// "qp-{sha256 hex}@quillpost"); a picture already present is moved to the end instead.
/// Errors: "TooLarge" "Message exceeds the limit of 2097152 bytes" (file over 2 MiB); the file opening
/// texts; "Protocol" "Choose a PNG, JPEG, GIF or WebP image up to 2 MiB and 2048 pixels per side";
/// "Protocol" "Use at most 32 inline pictures with a combined size up to 8 MiB"; "Protocol" "Too many
/// attachments"; "TooLarge" with `message_limit`; "Protocol" "Choose an image with a valid filename".
std::expected<void, CoreError> add_inline_picture(std::vector<quillpost_mime::AttachmentContent>& contents,
                                                  const std::filesystem::path& path,
                                                  std::uint64_t message_limit);

/// Previews of every inline picture of a saved draft. One storage task, reading only.
/// Errors: "NotFound"; "BodyNotCached" "Download this message before using its body or attachments";
/// the converted store errors; the parse error; "Storage worker stopped".
boost::asio::awaitable<std::expected<std::vector<ComposeImagePreview>, CoreError>> image_previews(
    Core core, quillpost_contracts::identity::LocalId draft_id);

}  // namespace quillpost_core::compose::inline_pictures
