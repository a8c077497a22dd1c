#pragma once
// Attachment parts of stored messages turned into real files: previews in a private cache directory,
// opening with the desktop's application, and saving into a folder the user picked. Nothing here
// contacts a server; only a message whose body is in the local store can be used.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_core::attachments {

inline constexpr std::string_view kModule = "quillpost_core::attachments";

inline constexpr std::size_t kMaxParts = 256;
inline constexpr std::uint64_t kMaxMessageBytes = 104'857'600;
inline constexpr std::size_t kMaxPreviewEntries = 256;
inline constexpr std::uint64_t kMaxPreviewBytes = 536'870'912;
inline constexpr std::size_t kMaxFileNameBytes = 180;

/// The fixed answers of this module.
namespace texts {
inline constexpr std::string_view kSelectParts = "Select between 1 and 256 attachments";
inline constexpr std::string_view kBodyNotCached = "This message is waiting for its body to download";
inline constexpr std::string_view kWorkerUnavailable = "Attachment worker unavailable";
inline constexpr std::string_view kCannotOpenType =
    "This attachment type cannot be opened directly. Save it to inspect it yourself.";
inline constexpr std::string_view kCacheUnavailable = "Attachment cache unavailable";
inline constexpr std::string_view kCachedFileChanged =
    "The temporary attachment was changed or removed. Save a fresh copy, or restart Quillpost to clear the "
    "preview cache.";
inline constexpr std::string_view kCacheFull =
    "Attachment preview cache is full. Close Quillpost to clear it, or save the attachment.";
inline constexpr std::string_view kWriteFailed =
    "Could not write the attachment. Check folder access and free disk space.";
inline constexpr std::string_view kTooManyNames = "Too many files with this name. Choose another folder.";
inline constexpr std::string_view kOpenNotStarted =
    "Could not open the attachment. Save it and choose an application.";
inline constexpr std::string_view kNoViewer =
    "No viewer could open this attachment. Save it and choose an application.";
inline constexpr std::string_view kChooseFolder = "Choose an existing folder, not a link";
}  // namespace texts

/// The answer of "messages.part": the absolute path of the file in the preview cache.
struct PartPath {
  std::string path;

  friend bool operator==(const PartPath&, const PartPath&) = default;
  friend constexpr auto describe(std::type_identity<PartPath>) {
    namespace r = quillpost_contracts::reflect;
    return r::record<PartPath>({"PartPath", kModule}, r::field("path", &PartPath::path));
  }
};

struct SavedPart {
  std::string part_id;
  /// The absolute path of the created file inside the resolved folder.
  std::string path;

  friend bool operator==(const SavedPart&, const SavedPart&) = default;
  friend constexpr auto describe(std::type_identity<SavedPart>) {
    namespace r = quillpost_contracts::reflect;
    return r::record<SavedPart>({"SavedPart", kModule}, r::field("part_id", &SavedPart::part_id),
                                r::field("path", &SavedPart::path));
  }
};

struct FailedPart {
  std::string part_id;
  /// Why the part could not be written.
  std::string message;

  friend bool operator==(const FailedPart&, const FailedPart&) = default;
  friend constexpr auto describe(std::type_identity<FailedPart>) {
    namespace r = quillpost_contracts::reflect;
    return r::record<FailedPart>({"FailedPart", kModule}, r::field("part_id", &FailedPart::part_id),
                                 r::field("message", &FailedPart::message));
  }
};

/// The answer of "messages.save_parts"; both lists keep the order of the requested part ids.
struct SavePartsResult {
  std::vector<SavedPart> saved;
  std::vector<FailedPart> failed;

  friend bool operator==(const SavePartsResult&, const SavePartsResult&) = default;
  friend constexpr auto describe(std::type_identity<SavePartsResult>) {
    namespace r = quillpost_contracts::reflect;
    return r::record<SavePartsResult>({"SavePartsResult", kModule},
                                      r::field("saved", &SavePartsResult::saved),
                                      r::field("failed", &SavePartsResult::failed));
  }
};

/// One requested part as the message carries it.
struct ExtractedPart {
  std::string name;
  /// "type/subtype".
  std::string media_type;
  std::string content;
  std::optional<std::string> content_id;
};

/// The raw-MIME hash of the message and its requested parts in the order of the ids.
struct LoadedParts {
  quillpost_contracts::identity::Fingerprint raw_hash;
  std::vector<ExtractedPart> parts;
};

/// Reads the requested parts of a stored message (blocking; run on the blocking pool).
/// Errors: "Protocol" "Select between 1 and 256 attachments"; "NotFound" "Item not found" (message
/// missing or of an account being removed, no attachments, a part id not listed); "BodyNotCached"
/// (retryable); the converted store errors; the MIME errors converted as provider errors ("Protocol"
/// "Invalid data or provider response: Invalid MIME" / "...: Duplicate attachment reference",
/// "TooLarge").
std::expected<LoadedParts, CoreError> load_parts(const quillpost_store::Store& store,
                                                 quillpost_contracts::identity::LocalId message_id,
                                                 const std::vector<std::string>& part_ids);

/// A file name that cannot leave a folder, hide its extension behind direction marks or name a
/// reserved device: the last path component, unsafe characters as "_", at most 180 bytes, trimmed of
/// dots and blanks, "attachment" when empty, a "_" before reserved device names. Never fails.
std::string sanitize_file_name(std::string_view name);

/// The sanitised name, with an extension from the media type when it has none. Never fails.
std::string display_file_name(const ExtractedPart& part);

/// Creates a new file in `folder` named `sanitize_file_name(name)` (or "stem (k).ext" for k = 1..9999 when
/// taken), mode 0600, never following or replacing anything; writes and flushes `bytes`.
/// Errors: "Protocol" "Too many files with this name. Choose another folder.", "Protocol" "Could not
/// write the attachment. Check folder access and free disk space." (no partial file stays behind).
std::expected<std::filesystem::path, CoreError> write_unique_file(const std::filesystem::path& folder,
                                                                  std::string_view name,
                                                                  std::string_view bytes);

/// Whether a part may be handed to the desktop's application: never executables or scripts (by
/// content, media type or a missing or unlisted extension). Never fails.
bool may_open_directly(std::string_view name, std::string_view media_type, std::string_view content);

/// Runs "xdg-open" with `path` as its only argument and waits for it (blocking).
/// Errors: "Protocol" "Could not open the attachment. Save it and choose an application." (not
/// started), "Protocol" "No viewer could open this attachment. Save it and choose an application."
/// (unsuccessful exit).
std::expected<void, CoreError> open_with_desktop(const std::filesystem::path& path);

/// True only when `path` (not following a link) is a regular file holding exactly `bytes`.
bool file_has_same_content(const std::filesystem::path& path, std::string_view bytes);

/// Which cached file holds a part: the message, the hash of its raw MIME and the part id.
struct PreviewKey {
  std::int64_t message_id = 0;
  quillpost_contracts::identity::Fingerprint raw_hash;
  std::string part_id;

  friend bool operator<(const PreviewKey& a, const PreviewKey& b) {
    return std::tie(a.message_id, a.raw_hash.bytes, a.part_id) <
           std::tie(b.message_id, b.raw_hash.bytes, b.part_id);
  }
};

/// The private directory of previewed parts of one core. Created on first use with mode 0700 and a
/// random name; removed with its files when the cache is destroyed. Entries are never evicted.
class PreviewCache {
 public:
  PreviewCache() = default;
  ~PreviewCache();
  PreviewCache(const PreviewCache&) = delete;
  PreviewCache& operator=(const PreviewCache&) = delete;

  std::mutex mutex;
  /// Set when an operation failed unexpectedly while holding `mutex`; every later use refuses.
  bool broken = false;
  std::optional<std::filesystem::path> dir;
  std::map<PreviewKey, std::filesystem::path> entries;
  std::uint64_t total_bytes = 0;
};

/// Writes a part into the preview cache (or reuses its unchanged cached file) and, with `open`, hands
/// it to the desktop's application. Takes the core's attachment gate; the work runs on the blocking
/// pool. Errors: those of `load_parts`; "Protocol" with the texts of this module ("Attachment worker
/// unavailable", the type refusal, "Attachment cache unavailable", the changed-file and cache-full
/// texts, the write texts, the two opening texts); "Storage worker stopped".
boost::asio::awaitable<std::expected<std::string, CoreError>> materialize_part(
    Core core, quillpost_contracts::identity::LocalId message_id, std::string part_id, bool open);

/// Saves the requested parts into `folder` (absolute, an existing directory, not itself a link), each
/// under a new name; a part that cannot be written is reported in `failed`. Errors: "Attachment worker
/// unavailable", "Storage worker stopped", "Choose an existing folder, not a link", the write text when
/// the folder cannot be resolved, the errors of `load_parts`.
boost::asio::awaitable<std::expected<SavePartsResult, CoreError>> save_parts(
    Core core, quillpost_contracts::identity::LocalId message_id, std::vector<std::string> part_ids,
    std::string folder);

/// Removes the cached previews of an account's messages and of messages that no longer exist
/// (blocking). Errors: "Attachment cache unavailable", the write text when a file cannot be deleted,
/// the converted store errors.
std::expected<void, CoreError> purge_account_previews(PreviewCache& cache,
                                                      const quillpost_store::Store& store,
                                                      std::int64_t account_id);

/// A path as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace quillpost_core::attachments
