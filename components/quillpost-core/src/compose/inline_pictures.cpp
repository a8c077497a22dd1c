#include "quillpost_core/compose/inline_pictures.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "../views/core_task_internal.hpp"
#include "compose_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_platform/base64.hpp"

namespace quillpost_core::compose::inline_pictures {

namespace {

constexpr std::uint32_t kMaxSide = 2048;

std::uint32_t be16(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 8) | std::uint8_t(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
std::uint32_t le16(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8);
}
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | (std::uint32_t(std::uint8_t(b[at + 2])) << 16);
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

bool side_ok(std::uint32_t width, std::uint32_t height) {
  return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide;
}

// PNG: signature, IHDR first, every chunk framed inside the bytes, IDAT present, IEND last.
bool png_ok(std::string_view b) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (b.size() < 8 + 25 || b.substr(0, 8) != kSignature) return false;
  std::size_t at = 8;
  bool first = true;
  bool data = false;
  while (at + 12 <= b.size()) {
    const std::uint32_t length = be32(b, at);
    const std::string_view type = b.substr(at + 4, 4);
    if (length > b.size() - at - 12) return false;
    if (first) {
      if (type != "IHDR" || length != 13 || !side_ok(be32(b, at + 8), be32(b, at + 12))) return false;
      first = false;
    }
    if (type == "IDAT") data = true;
    at += 12 + length;
    if (type == "IEND") return data && at == b.size();
  }
  return false;
}

// JPEG: SOI, segments framed up to a start-of-frame with the dimensions, EOI at the end.
bool jpeg_ok(std::string_view b) {
  if (b.size() < 4 || std::uint8_t(b[0]) != 0xFF || std::uint8_t(b[1]) != 0xD8) return false;
  if (std::uint8_t(b[b.size() - 2]) != 0xFF || std::uint8_t(b[b.size() - 1]) != 0xD9) return false;
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (std::uint8_t(b[at]) != 0xFF) return false;
    const std::uint8_t marker = std::uint8_t(b[at + 1]);
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    const std::uint32_t length = be16(b, at + 2);
    if (length < 2 || at + 2 + length > b.size()) return false;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 7) return false;
      return side_ok(be16(b, at + 7), be16(b, at + 5));
    }
    if (marker == 0xDA || marker == 0xD9) return false;
    at += 2 + length;
  }
  return false;
}

// GIF: header with the logical screen, trailer byte at the end.
bool gif_ok(std::string_view b) {
  if (b.size() < 14 || (b.substr(0, 6) != "GIF87a" && b.substr(0, 6) != "GIF89a")) return false;
  return side_ok(le16(b, 6), le16(b, 8)) && std::uint8_t(b.back()) == 0x3B;
}

// WebP: RIFF size equal to the bytes, then a VP8, VP8L or VP8X chunk with the canvas size.
bool webp_ok(std::string_view b) {
  if (b.size() < 30 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return false;
  if (std::uint64_t(le32(b, 4)) + 8 != b.size()) return false;
  const std::string_view chunk = b.substr(12, 4);
  const std::uint32_t length = le32(b, 16);
  if (length > b.size() - 20) return false;
  if (chunk == "VP8X") return length >= 10 && side_ok(le24(b, 24) + 1, le24(b, 27) + 1);
  if (chunk == "VP8L") {
    if (length < 5 || std::uint8_t(b[20]) != 0x2F) return false;
    const std::uint32_t bits = le32(b, 21);
    return side_ok((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (chunk == "VP8 ") {
    if (length < 10 || std::uint8_t(b[23]) != 0x9D || std::uint8_t(b[24]) != 0x01 ||
        std::uint8_t(b[25]) != 0x2A) {
      return false;
    }
    return side_ok(le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
  }
  return false;
}

std::uint64_t total_bytes(const std::vector<quillpost_mime::AttachmentContent>& contents, bool inline_only) {
  std::uint64_t total = 0;
  for (const auto& c : contents) {
    if (!inline_only || c.content_id) total += c.content.size();
  }
  return total;
}

}  // namespace

std::string checked_picture_type(std::string_view bytes) {
  if (png_ok(bytes)) return "image/png";
  if (jpeg_ok(bytes)) return "image/jpeg";
  if (gif_ok(bytes)) return "image/gif";
  if (webp_ok(bytes)) return "image/webp";
  return {};
}

std::vector<InlinePicture> inline_image_from_part(std::string_view raw,
                                                  const quillpost_mime::ParsedMessage& parsed) {
  std::vector<InlinePicture> pictures;
  std::uint64_t total = 0;
  for (const auto& part : parsed.message.attachments) {
    if (pictures.size() >= kMaxPictures) break;
    if (!part.content_id) continue;
    if (part.size > kMaxPictureBytes || part.size + total > kMaxPicturesBytes) continue;
    auto content = quillpost_mime::extract_part_content(raw, part.part_id);
    if (!content || !*content) continue;
    const std::string& data = **content;
    // The recorded size is the parser's estimate; the extracted bytes are what counts.
    if (data.size() > kMaxPictureBytes || data.size() + total > kMaxPicturesBytes) continue;
    std::string type = checked_picture_type(data);
    if (type.empty()) continue;
    InlinePicture picture;
    picture.content_id = *part.content_id;
    picture.mime_type = std::move(type);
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

std::expected<void, CoreError> add_inline_picture(std::vector<quillpost_mime::AttachmentContent>& contents,
                                                  const std::filesystem::path& path,
                                                  std::uint64_t message_limit) {
  auto bytes = QP_TRY(detail::read_selected_file(path, kMaxPictureBytes));
  std::string type = checked_picture_type(bytes);
  if (type.empty()) {
    return std::unexpected(
        protocol_error("Choose a PNG, JPEG, GIF or WebP image up to 2 MiB and 2048 pixels per side"));
  }
  const std::string content_id = "qp-" +
                                 quillpost_contracts::identity::fingerprint_to_hex(
                                     quillpost_contracts::identity::fingerprint_of(bytes)) +
                                 "@quillpost";
  auto same = std::find_if(contents.begin(), contents.end(), [&](const quillpost_mime::AttachmentContent& c) {
    return c.content_id == content_id;
  });
  if (same != contents.end()) {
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

boost::asio::awaitable<std::expected<std::vector<ComposeImagePreview>, CoreError>> image_previews(
    const Core& core, quillpost_contracts::identity::LocalId draft_id) {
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
