/*
 * Handles pictures shown inside a message body, which are attachments that carry a content id.
 * Pictures are taken out of a parsed message for quoting and previews, and a picture chosen from
 * disk is added to a draft's contents. Both directions decode the bytes to learn the image type
 * and keep to the same limits on count, single size and combined size. Previews are made from the
 * stored draft, so a picture shows up there after the save that added it.
 */
#include "quillpost_core/mail/compose/inline_pictures.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "compose_internal.hpp"
#include "core_task_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/mail/images/images.hpp"
#include "quillpost_platform/base64.hpp"

namespace quillpost_core::compose::inline_pictures {

namespace {

// Sums the content sizes, either over everything or just over entries with a content id, to serve
// both the message budget and the picture budget.
std::uint64_t total_bytes(const std::vector<quillpost_mime::AttachmentContent>& contents, bool inline_only) {
  std::uint64_t total = 0;
  for (const auto& c : contents) {
    if (!inline_only || c.content_id) total += c.content.size();
  }
  return total;
}

}  // namespace

// Returns the pictures that can be shown. Parts that are too big, unreadable or not a supported
// image are left out without an error, so one bad part does not block the message.
std::vector<InlinePicture> inline_image_from_part(std::string_view raw,
                                                  const quillpost_mime::ParsedMessage& parsed) {
  std::vector<InlinePicture> pictures;
  std::uint64_t total = 0;
  for (const auto& part : parsed.message.attachments) {
    if (pictures.size() >= kMaxPictures) break;
    if (!part.content_id) continue;
    // Skips instead of stopping, so a smaller picture further on can still fit. The listed size is
    // tested first, which avoids extracting parts that would be dropped.
    if (part.size > kMaxPictureBytes || part.size + total > kMaxPicturesBytes) continue;
    auto content = quillpost_mime::extract_part_content(raw, part.part_id);
    if (!content || !*content) continue;
    const std::string& data = **content;
    auto type = images::decode_image_checked(data);
    if (!type) continue;
    InlinePicture picture;
    picture.content_id = *part.content_id;
    // The type comes from decoding the bytes, not from what the part declares about itself.
    picture.mime_type = std::move(*type);
    picture.data = data;
    picture.reference_digest = quillpost_contracts::identity::fingerprint_of("cid:" + picture.content_id);
    total += picture.data.size();
    pictures.push_back(std::move(picture));
  }
  return pictures;
}

std::string serialize_previews(const std::vector<ComposeImagePreview>& previews) {
  return quillpost_contracts::json::to_json_text(previews);
}

// Leaves the chosen picture as the last entry of the contents on success, whether it was new or
// already there.
std::expected<void, CoreError> add_inline_picture(std::vector<quillpost_mime::AttachmentContent>& contents,
                                                  const std::filesystem::path& path,
                                                  std::uint64_t message_limit) {
  auto bytes = QP_TRY(detail::read_selected_file(path, kMaxPictureBytes));
  auto checked = images::decode_image_checked(bytes);
  if (!checked) {
    return std::unexpected(
        protocol_error("Choose a PNG, JPEG, GIF or WebP image up to 2 MiB and 2048 pixels per side"));
  }
  const std::string type = std::move(*checked);
  // The id is derived from the bytes, so choosing the same picture twice gives the same id and is
  // found below, even under another filename.
  const std::string content_id = "qp-" +
                                 quillpost_contracts::identity::fingerprint_to_hex(
                                     quillpost_contracts::identity::fingerprint_of(bytes)) +
                                 "@quillpost";
  auto same = std::find_if(contents.begin(), contents.end(), [&](const quillpost_mime::AttachmentContent& c) {
    return c.content_id == content_id;
  });
  if (same != contents.end()) {
    // Moves the existing entry to the end and keeps the order of the rest: choosing A in [A, B, C]
    // gives [B, C, A]. Nothing grows, so the limits below need no check.
    std::rotate(same, same + 1, contents.end());
    return {};
  }
  const auto pictures = static_cast<std::size_t>(std::count_if(
      contents.begin(), contents.end(), [](const auto& c) { return c.content_id.has_value(); }));
  if (pictures >= kMaxPictures || total_bytes(contents, true) + bytes.size() > kMaxPicturesBytes) {
    return std::unexpected(protocol_error("Use at most 32 inline pictures with a combined size up to 8 MiB"));
  }
  if (contents.size() >= 256) return std::unexpected(protocol_error("Too many attachments"));
  const std::uint64_t used = total_bytes(contents, false);
  // Held at 0 when the budget is already used up, since the unsigned subtraction would wrap
  // around.
  const std::uint64_t room = used >= message_limit ? 0 : message_limit - used;
  if (bytes.size() > room) return std::unexpected(detail::too_large(message_limit));
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !detail::is_plain_text(name)) {
    return std::unexpected(protocol_error("Choose an image with a valid filename"));
  }
  quillpost_mime::AttachmentContent content;
  content.filename = name;
  content.mime_type = std::move(type);
  content.content = std::move(bytes);
  content.content_id = content_id;
  contents.push_back(std::move(content));
  return {};
}

// Gives the editor the stored draft's pictures as data URIs, keyed by content id, so they can be
// displayed without a further request.
boost::asio::awaitable<std::expected<std::vector<ComposeImagePreview>, CoreError>> image_previews(
    Core core, quillpost_contracts::identity::LocalId draft_id) {
  auto job =
      [draft_id](
          const quillpost_store::Store& store) -> std::expected<std::vector<ComposeImagePreview>, CoreError> {
    auto message = QP_TRY(detail::load_message_with_body(store, draft_id.value()));
    auto raw = QP_TRY(detail::read_message_body(store, message));
    auto parsed = QP_TRY(detail::parse_stored_message(store, raw, message));
    std::vector<ComposeImagePreview> previews;
    for (auto& picture : inline_image_from_part(raw, parsed)) {
      previews.push_back({picture.content_id, fmt::format("data:{};base64,{}", picture.mime_type,
                                                          quillpost_platform::base64_encode(picture.data))});
    }
    return previews;
  };
  auto done = co_await quillpost_core::detail::run_core_task(core, job);
  co_return done;
}

}  // namespace quillpost_core::compose::inline_pictures
