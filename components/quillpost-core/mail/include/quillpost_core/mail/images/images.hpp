#pragma once
// Remote pictures of a message: downloaded only on request (or automatically when the user allows it),
// checked by decoding them in a separate process, and stored per message body so that the opened message
// shows them from the store.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_core/mail/images/http.hpp"
#include "quillpost_core/mail/views/message_detail.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/semaphore.hpp"

namespace quillpost_core::images {

inline constexpr std::size_t kMaxExternalImageSources = 32;
inline constexpr std::size_t kImageDownloadPermits = 2;
inline constexpr int kImageAttempts = 3;
inline constexpr std::chrono::seconds kImageAttemptTimeout{20};
/// The longest one load of a message's pictures may hold the message's lock.
inline constexpr std::chrono::seconds kImageLoadTimeout{180};
inline constexpr std::uint32_t kMaxImageDimension = 2048;
inline constexpr std::uint64_t kMaxImageDecodeBytes = 33'554'432;

inline constexpr std::string_view kImageDownloadFailed =
    "Some images could not be downloaded. Check your connection and try again. Only supported public HTTPS "
    "images within the size limits can be loaded.";
inline constexpr std::string_view kTooManySources =
    "This message exceeds the limit of 32 external image sources";
inline constexpr std::string_view kAutomaticOff = "Automatic image downloads are turned off";

/// Why pictures are loaded: on the user's request, or automatically (allowed only while the interface
/// preference "mail.download_external_images" is true).
enum class ImageLoadMode : std::uint8_t { Once, Automatic };

constexpr auto describe(std::type_identity<ImageLoadMode>) {
  return quillpost_contracts::reflect::enumeration<ImageLoadMode>(
      {"ImageLoadMode", "quillpost_core::images"}, {"Once", "Automatic"},
      quillpost_contracts::reflect::Rename::lower_case);
}

/// One distinct remote picture of a message: its normalised URL and the SHA-256 of that text.
struct RemoteImageSource {
  std::string url;
  quillpost_contracts::identity::Fingerprint source_hash;
};

/// "ImageDownload" with the one download text, retryable. It never says which source failed or why.
CoreError image_download_error();

/// The program that decodes pictures for the check, in the program's resource directory.
inline constexpr std::string_view kImageCheckProgram = "quillpost-image-check";

/// The media type of a complete, decodable PNG, JPEG, GIF or WebP picture of at most 2048 pixels per side
/// and 32 MiB of pixels; the bytes are never changed. Decoding runs in the separate program
/// `kImageCheckProgram`, so a decoder fault cannot take this process down; where that program is missing
/// every picture is refused. Blocking.
/// Errors: `image_download_error()` for every refusal.
std::expected<std::string, CoreError> decode_image_checked(std::string_view bytes);

/// Shared state of the picture loads of one core.
class RemoteImageLoader {
 public:
  explicit RemoteImageLoader(std::shared_ptr<http::ImageTransport> transport);

  http::ImageTransport& transport() const { return *transport_; }
  quillpost_platform::Semaphore& download_permits() { return permits_; }

  /// One load of a message body at a time; later callers wait and take its outcome.
  struct Entry {
    quillpost_platform::AsyncMutex lock;
    bool done = false;
    std::expected<void, CoreError> outcome;
  };
  using Key = std::pair<std::int64_t, std::array<std::uint8_t, 32>>;
  /// The entry of `key`, made when no caller holds one; entries nobody holds are pruned here.
  std::shared_ptr<Entry> entry_for(const Key& key);

  /// Waits before the second and third attempt; tests shorten them.
  std::vector<std::chrono::milliseconds> retry_delays{std::chrono::seconds(1), std::chrono::seconds(3)};

 private:
  std::shared_ptr<http::ImageTransport> transport_;
  quillpost_platform::Semaphore permits_{kImageDownloadPermits};
  std::mutex mutex_;
  std::map<Key, std::weak_ptr<Entry>> in_flight_;
};

/// Nothing when pictures may be downloaded in `mode`. Errors: "Forbidden" "Automatic image downloads are
/// turned off"; the preference reading's errors.
boost::asio::awaitable<std::expected<void, CoreError>> image_load_policy(Core core, ImageLoadMode mode);

/// The message's body hash and its distinct remote picture sources (blocking).
/// Errors: the converted store errors, the parse error.
std::expected<std::pair<quillpost_contracts::identity::Fingerprint, std::vector<RemoteImageSource>>,
              CoreError>
prepare_image_sources(const quillpost_store::Store& store, quillpost_contracts::identity::LocalId message_id);

/// Downloads, checks and stores every source that is not stored yet. Errors: `image_download_error()`
/// when some source failed; the policy's errors; the converted store errors (the load stops there).
boost::asio::awaitable<std::expected<void, CoreError>> load_remote_images(
    Core core, std::vector<RemoteImageSource> sources, quillpost_contracts::identity::LocalId message_id,
    quillpost_contracts::identity::Fingerprint body_hash, ImageLoadMode mode);

/// "messages.load_images": the policy, the sources (at most 32), one shared load per message body, then
/// the message detail. Errors: those above, "Protocol" "This message exceeds the limit of 32 external
/// image sources", the message detail's.
boost::asio::awaitable<std::expected<views::MessageDetail, CoreError>> load_message_images(
    Core core, quillpost_contracts::identity::LocalId message_id, ImageLoadMode mode);

}  // namespace quillpost_core::images
