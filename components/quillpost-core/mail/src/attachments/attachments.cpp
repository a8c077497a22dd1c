/*
 * Takes attachments out of a stored message's cached MIME and puts them on disk, either as a
 * preview file, optionally opened with the desktop's viewer, or as a file in the caller's folder.
 * Both paths take the attachment work lock, run on the blocking pool, load the parts from the
 * store, derive a file name and create a new file without replacing an old one. The preview path
 * also goes through the shared preview cache, whose directory, entries and byte total are worked
 * on under its mutex. Purging an account's previews uses that same mutex.
 */
#include "quillpost_core/mail/attachments/attachments.hpp"
#include "quillpost_platform/result.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "quillpost_contracts/model/message.hpp"
#include "quillpost_core/object/desktop_launch.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/mail_store.hpp"

namespace quillpost_core::attachments {

namespace {

namespace fs = std::filesystem;
namespace unicode = quillpost_platform::unicode;
using quillpost_contracts::provider::ProviderError;

// Code points that sanitize_file_name turns into "_": control characters, marks that reorder
// displayed text and could make a name seem to end differently than it does, and punctuation that
// some file systems refuse. Slashes are not listed because the caller has already cut the name
// after the last one.
bool is_unsafe_character(char32_t cp) {
  if (unicode::is_control(cp)) return true;
  if (cp >= 0x202A && cp <= 0x202E) return true;  // direction embeddings and overrides
  if (cp >= 0x2066 && cp <= 0x2069) return true;  // direction isolates
  switch (cp) {
    case U'"':
    case U'*':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'|':
      return true;
    default:
      return false;
  }
}

// Bytes other than ASCII letters pass unchanged, so UTF-8 sequences stay intact and the result
// does not depend on the locale.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

/// COM1..COM9 and LPT1..LPT9, with an optional "+" and leading zeros.
bool numbered_device_suffix(std::string_view rest) {
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return false;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Leaving once the value passes 9 also keeps a long run of digits from overflowing. "10" stops
    // at its second digit, "+01" ends as 1 and counts, and "0" fails the last test.
    if (value > 9) return false;
  }
  return value >= 1;
}

// Looks only at the part before the first full stop, in either ASCII case: "con.tar.gz" and
// "Lpt1.txt" are reserved, "COM" alone and "COM10" are not.
bool is_reserved_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  std::transform(stem.begin(), stem.end(), stem.begin(), ascii_upper);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CLOCK$") return true;
  if (stem.size() > 3 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0))
    return numbered_device_suffix(std::string_view(stem).substr(3));
  return false;
}

/// The extension after the last full stop, unless that full stop is the first character.
std::optional<std::string_view> extension_of(std::string_view name) {
  // "archive.tar.gz" gives "gz", "report." gives an empty extension and ".profile" gives none.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

CoreError write_failed() { return protocol_error(texts::kWriteFailed); }

/// Writes and flushes everything to `fd`; false on any failure.
bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than offered, so the next round goes on after `done`. A result
    // of zero counts as failure, which keeps the loop from spinning without progress.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  for (;;) {
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

std::string temporary_root() {
  const char* tmp = std::getenv("TMPDIR");
  // Only an absolute TMPDIR counts; a relative one would make the place depend on the working
  // directory.
  if (tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

/// The cache directory, made on first use: mkdtemp gives a fresh name of six random letters and
/// digits and mode 0700, so other local users can neither list nor plant files in it.
std::expected<fs::path, CoreError> ensure_cache_dir(PreviewCache& cache) {
  // Callers hold the cache lock, so two first uses cannot make two directories.
  if (cache.dir) return *cache.dir;
  std::string pattern = temporary_root() + "/quillpost-attachments-XXXXXX";
  // mkdtemp writes the chosen name over the X's in `pattern`, so the path can be taken from it
  // only after the call.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(write_failed());
  cache.dir = fs::path(pattern);
  cache.entries.clear();
  cache.total_bytes = 0;
  return *cache.dir;
}

/// Runs `work` while holding the cache lock; an unexpected exit marks the cache broken.
template <class F>
auto with_cache(PreviewCache& cache, F&& work) -> decltype(work()) {
  std::lock_guard lock(cache.mutex);
  if (cache.broken) return std::unexpected(protocol_error(texts::kCacheUnavailable));
  try {
    return work();
  } catch (...) {
    // After an exception the entries and the total may disagree with the disk, so every later call
    // is refused. An error that `work` returns normally leaves the cache usable.
    cache.broken = true;
    throw;
  }
}

}  // namespace

PreviewCache::~PreviewCache() {
  if (dir) {
    // With an error_code a failed removal is reported instead of thrown; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    fs::remove_all(*dir, ignored);
  }
}

// Makes valid UTF-8 of a path, whose bytes can be anything on Linux: each byte that starts no
// valid sequence becomes a replacement character. The result is for showing, since after a
// replacement it no longer names the file.
std::string path_text(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t length = unicode::utf8_sequence_length(raw, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw, i, length);
      i += length;
    }
  }
  return out;
}

// Answers all the wanted parts or an error, never a partial list. save_parts pairs `parts[i]` with
// `part_ids[i]`, so the parts have to keep the order of the request.
std::expected<LoadedParts, CoreError> load_parts(const quillpost_store::Store& store,
                                                 quillpost_contracts::identity::LocalId message_id,
                                                 const std::vector<std::string>& part_ids) {
  if (part_ids.empty() || part_ids.size() > kMaxParts)
    return std::unexpected(protocol_error(texts::kSelectParts));
  const std::int64_t id = message_id.value();
  auto row = quillpost_store::get_message(store, id);
  if (!row) return std::unexpected(storage_error_to_core(row.error()));
  if (!row->body_cached) return std::unexpected(core_error("BodyNotCached", texts::kBodyNotCached, true));
  auto message = quillpost_store::load_message_record(store, id);
  if (!message) return std::unexpected(storage_error_to_core(message.error()));
  const auto& listed = message->attachments;
  // Each id is looked up in the stored record before the blob is read and parsed, so one unknown
  // id fails the request without that work.
  for (const std::string& wanted : part_ids) {
    if (quillpost_contracts::model::find_attachment(listed, wanted) == nullptr)
      return std::unexpected(provider_error_to_core(ProviderError::not_found()));
  }
  auto raw = quillpost_store::blobs::read_blob_limited(store, message->blob_ref, kMaxMessageBytes);
  if (!raw) return std::unexpected(storage_error_to_core(raw.error()));
  const std::string_view bytes(reinterpret_cast<const char*>(raw->data()), raw->size());
  auto contents = quillpost_mime::list_attachments(bytes, part_ids, kMaxMessageBytes);
  if (!contents) return std::unexpected(provider_error_to_core(contents.error()));
  LoadedParts loaded{message->blob_ref, {}};
  loaded.parts.reserve(contents->size());
  for (auto& content : *contents) {
    loaded.parts.push_back(ExtractedPart{std::move(content.filename), std::move(content.mime_type),
                                         std::move(content.content), std::move(content.content_id)});
  }
  return loaded;
}

// Reduces a name taken from a message to one plain file name: "../a/re:port?.pdf" becomes
// "re_port_.pdf". The result is never empty and neither starts nor ends with a full stop or a
// space.
std::string sanitize_file_name(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);

  std::string out;
  std::size_t counted = 0;  // lengths of the characters as they stood
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t length = unicode::utf8_sequence_length(name, i);
    const std::size_t step = length == 0 ? 1 : length;
    // The limit counts the original bytes, so a three-byte mark replaced by "_" still uses three.
    // Stopping before a character that would pass the limit avoids cutting a UTF-8 sequence in
    // half.
    if (counted + step > kMaxFileNameBytes) break;
    counted += step;
    if (length == 0) {
      out.push_back('_');  // a byte that is no character at all
    } else {
      auto decoded = unicode::decode_utf8(name.substr(i, length));
      if (is_unsafe_character((*decoded)[0])) {
        out.push_back('_');
      } else {
        out.append(name.substr(i, length));
      }
    }
    i += step;
  }

  const auto first = out.find_first_not_of(". ");
  if (first == std::string::npos) return "attachment";
  const auto last = out.find_last_not_of(". ");
  std::string trimmed = out.substr(first, last - first + 1);
  // Tested after trimming, because trimming can uncover a device name: " CON." becomes "CON" and
  // then "_CON".
  if (is_reserved_device_name(trimmed)) return "_" + trimmed;
  return trimmed;
}

std::string display_file_name(const ExtractedPart& part) {
  std::string name = sanitize_file_name(part.name);
  // Sanitizing has removed outer full stops, so one found here has text on both sides and the name
  // keeps its own extension. Otherwise the media type supplies one: "scan" of type
  // "application/pdf" becomes "scan.pdf", and an unlisted type adds nothing.
  const auto dot = name.find('.', 1);
  if (dot != std::string::npos) return name;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kExtensions{{
      {"text/csv", "csv"},
      {"image/png", "png"},
      {"image/gif", "gif"},
      {"text/plain", "txt"},
      {"image/jpeg", "jpg"},
      {"image/webp", "webp"},
      {"text/vcard", "vcf"},
      {"text/calendar", "ics"},
      {"message/rfc822", "eml"},
      {"application/pdf", "pdf"},
  }};
  for (const auto& [type, extension] : kExtensions) {
    if (part.media_type == type) return name + "." + std::string(extension);
  }
  return name;
}

// Creates a file that did not exist before and returns its path. If "report.pdf" is taken it tries
// "report (1).pdf", then "report (2).pdf", up to 9999; the number goes before the last extension
// so that the file type is kept.
std::expected<fs::path, CoreError> write_unique_file(const fs::path& folder, std::string_view name,
                                                     std::string_view bytes) {
  const std::string file_name = sanitize_file_name(name);
  const auto extension = extension_of(file_name);
  const std::string stem =
      extension ? file_name.substr(0, file_name.size() - extension->size() - 1) : file_name;
  const std::string suffix = extension ? "." + std::string(*extension) : std::string();

  fs::path chosen;
  int fd = -1;
  for (int k = 0; k <= 9999; ++k) {
    chosen = folder / (k == 0 ? file_name : stem + " (" + std::to_string(k) + ")" + suffix);
    // O_EXCL with O_CREAT never follows a link and never opens an existing file.
    fd = ::open(chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    // Only a taken name leads to the next number. Any other error, such as a missing permission,
    // would meet the other names too.
    if (errno != EEXIST) return std::unexpected(write_failed());
  }
  if (fd < 0) return std::unexpected(protocol_error(texts::kTooManyNames));
  const bool written = write_all(fd, bytes);
  ::close(fd);
  // A half-written file is removed, so a returned path always stands for content that was fully
  // written and flushed.
  if (!written) {
    ::unlink(chosen.c_str());
    return std::unexpected(write_failed());
  }
  return chosen;
}

// Content, media type and extension must all pass. The name and type are only what the message
// claims, so the first bytes are looked at as well: "report.pdf" beginning with "#!" is refused.
bool may_open_directly(std::string_view name, std::string_view media_type, std::string_view content) {
  auto starts = [&](std::string_view prefix) { return content.substr(0, prefix.size()) == prefix; };
  if (content.size() >= 2 && (starts("MZ") || starts("#!"))) return false;
  if (content.size() >= 4) {
    // The first literal is split because the hex escape would otherwise take in the "E" as another
    // digit.
    static constexpr std::array<std::string_view, 6> kExecutables{std::string_view("\x7F"
                                                                                   "ELF",
                                                                                   4),
                                                                  std::string_view("\xFE\xED\xFA\xCE", 4),
                                                                  std::string_view("\xCE\xFA\xED\xFE", 4),
                                                                  std::string_view("\xFE\xED\xFA\xCF", 4),
                                                                  std::string_view("\xCF\xFA\xED\xFE", 4),
                                                                  std::string_view("\xCA\xFE\xBA\xBE", 4)};
    for (auto signature : kExecutables) {
      if (starts(signature)) return false;
    }
  }
  const std::string type = ascii_lowered(media_type);
  for (std::string_view word :
       {"executable", "javascript", "powershell", "shellscript", "x-msdownload", "x-msdos", "x-bat"}) {
    // The words may stand anywhere in the lowered type, so "application/X-MSDownload" is refused
    // whatever the extension.
    if (type.find(word) != std::string::npos) return false;
  }
  const auto extension = extension_of(name);
  if (!extension) return false;
  static constexpr std::array<std::string_view, 34> kAllowed{
      "md",  "pdf", "txt", "csv",  "tsv",  "log",  "png",  "jpg",  "gif",  "tif", "bmp", "doc",
      "xls", "ppt", "odt", "ods",  "odp",  "rtf",  "ics",  "vcf",  "eml",  "mp3", "wav", "m4a",
      "mp4", "mov", "zip", "jpeg", "webp", "heic", "tiff", "docx", "xlsx", "pptx"};
  const std::string lowered = ascii_lowered(*extension);
  return std::find(kAllowed.begin(), kAllowed.end(), lowered) != kAllowed.end();
}

std::expected<void, CoreError> open_with_desktop(const fs::path& path) {
  switch (run_and_wait("xdg-open", path.native())) {
    case LaunchOutcome::Success:
      return {};
    case LaunchOutcome::NotStarted:
      return std::unexpected(protocol_error(texts::kOpenNotStarted));
    case LaunchOutcome::Failed:
      break;
  }
  return std::unexpected(protocol_error(texts::kNoViewer));
}

// Compares a file with `bytes` block by block, without loading it whole. A link, a missing file or
// a read error counts as different.
bool file_has_same_content(const fs::path& path, std::string_view bytes) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (static_cast<std::uint64_t>(info.st_size) != bytes.size()) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 8192> block{};
  std::size_t at = 0;
  bool same = true;
  while (same) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      same = false;
      break;
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    // The length is tested first, so memcmp never reads past the end of `bytes` when the file has
    // grown since lstat.
    if (at + got > bytes.size() || std::memcmp(block.data(), bytes.data() + at, got) != 0) same = false;
    at += got;
  }
  ::close(fd);
  // The final length test catches a file that became shorter after its size was taken.
  return same && at == bytes.size();
}

boost::asio::awaitable<std::expected<std::string, CoreError>> materialize_part(
    Core core, quillpost_contracts::identity::LocalId message_id, std::string part_id, bool open) {
  // The gate lives until the coroutine ends, so previews and saves run one after another. `work`
  // captures by reference, which holds because the coroutine frame keeps these locals while it is
  // suspended.
  auto gate = co_await core.attachment_work_lock().lock();
  if (!gate) co_return std::unexpected(protocol_error(texts::kWorkerUnavailable));
  PreviewCache* cache = &core.preview_cache();
  const quillpost_store::Store* store_ref = &core.store();
  auto work = [&]() -> std::expected<std::string, CoreError> {
    const quillpost_store::Store store = *store_ref;
    auto loaded = QP_TRY(load_parts(store, message_id, {part_id}));
    ExtractedPart& part = loaded.parts.front();
    const std::string name = display_file_name(part);
    // Decided before the cache is touched, so a refused type leaves no file behind. Without `open`
    // the file is written whatever its type.
    if (open && !may_open_directly(name, part.media_type, part.content))
      return std::unexpected(protocol_error(texts::kCannotOpenType));
    return with_cache(*cache, [&]() -> std::expected<std::string, CoreError> {
      const fs::path dir = QP_TRY(ensure_cache_dir(*cache));
      // The raw hash is part of the key, so a message whose stored body changes gets a new entry
      // instead of the old file.
      const PreviewKey key{message_id.value(), loaded.raw_hash, part_id};
      fs::path path;
      if (auto found = cache->entries.find(key); found != cache->entries.end()) {
        // A preview altered on disk is refused, neither opened nor overwritten.
        if (!file_has_same_content(found->second, part.content))
          return std::unexpected(protocol_error(texts::kCachedFileChanged));
        path = found->second;
      } else {
        const std::uint64_t size = part.content.size();
        // The sum stops at UINT64_MAX instead of wrapping round to a small number that would pass
        // the size limit.
        const std::uint64_t total =
            cache->total_bytes > UINT64_MAX - size ? UINT64_MAX : cache->total_bytes + size;
        if (cache->entries.size() >= kMaxPreviewEntries || total > kMaxPreviewBytes)
          return std::unexpected(protocol_error(texts::kCacheFull));
        path = QP_TRY(write_unique_file(dir, name, part.content));
        // Counted only after the write succeeded. If opening fails later, the file and its entry
        // stay and the next call reuses them.
        cache->total_bytes = total;
        cache->entries.emplace(key, path);
      }
      if (open) {
        QP_CHECK(open_with_desktop(path));
      }
      return path_text(path);
    });
  };
  auto done =
      co_await run_blocking_task(core.blocking_pool(), quillpost_core::texts::kStorageWorkerStopped, work);
  co_return done;
}

// Saves each part on its own: one that cannot be written is listed in `failed` and the rest go on,
// so the call can succeed with nothing saved. Two parts named "scan.pdf" become "scan.pdf" and
// "scan (1).pdf".
boost::asio::awaitable<std::expected<SavePartsResult, CoreError>> save_parts(
    Core core, quillpost_contracts::identity::LocalId message_id, std::vector<std::string> part_ids,
    std::string folder) {
  auto gate = co_await core.attachment_work_lock().lock();
  if (!gate) co_return std::unexpected(protocol_error(texts::kWorkerUnavailable));
  const quillpost_store::Store* store_ref = &core.store();
  auto work = [&]() -> std::expected<SavePartsResult, CoreError> {
    const quillpost_store::Store store = *store_ref;
    struct stat info {};
    // An embedded NUL is refused because lstat would see only the text before it. The order
    // matters too: `front` may be called only on a non-empty string.
    if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos ||
        ::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return std::unexpected(protocol_error(texts::kChooseFolder));
    }
    std::error_code error;
    const fs::path resolved = fs::canonical(fs::path(folder), error);
    if (error) return std::unexpected(write_failed());
    auto loaded = QP_TRY(load_parts(store, message_id, part_ids));
    SavePartsResult result;
    for (std::size_t i = 0; i < part_ids.size(); ++i) {
      const ExtractedPart& part = loaded.parts[i];
      auto written = write_unique_file(resolved, display_file_name(part), part.content);
      if (written) {
        result.saved.push_back(SavedPart{part_ids[i], path_text(*written)});
      } else {
        result.failed.push_back(FailedPart{part_ids[i], written.error().message});
      }
    }
    return result;
  };
  auto done =
      co_await run_blocking_task(core.blocking_pool(), quillpost_core::texts::kStorageWorkerStopped, work);
  co_return done;
}

// Removes the previews of one account, and also those whose message is gone from the store, since
// their account can no longer be looked up. An error stops the run; entries already removed stay
// removed.
std::expected<void, CoreError> purge_account_previews(PreviewCache& cache,
                                                      const quillpost_store::Store& store,
                                                      std::int64_t account_id) {
  return with_cache(cache, [&]() -> std::expected<void, CoreError> {
    if (!cache.dir) return {};
    std::vector<PreviewKey> keys;
    // The keys are copied first because erasing from the map while iterating over it would
    // invalidate the loop's position.
    for (const auto& [key, path] : cache.entries) keys.push_back(key);
    for (const PreviewKey& key : keys) {
      auto row = quillpost_store::get_message(store, key.message_id);
      if (row && row->account_id.value() != account_id) continue;
      if (!row && row.error().kind() != quillpost_store::StoreErrorKind::NotFound)
        return std::unexpected(storage_error_to_core(row.error()));
      const fs::path path = cache.entries.at(key);
      std::error_code error;
      std::uint64_t size = fs::file_size(path, error);
      if (error) size = 0;
      // A file that has already disappeared counts as removed. On any other failure the entry
      // stays, so the cache still knows the file.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(write_failed());
      // Held at zero because the size on disk may differ from the one counted: a total of 500 less
      // a file of 700 gives 0, not a huge wrapped number.
      cache.total_bytes = cache.total_bytes > size ? cache.total_bytes - size : 0;
      cache.entries.erase(key);
    }
    return {};
  });
}

}  // namespace quillpost_core::attachments
