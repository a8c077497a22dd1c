/*
 * Reads and publishes the snapshots that devices exchange as files in a shared folder. A file's
 * name holds the device id and the SHA-256 of its content, so content can be checked against its
 * name and a changed snapshot becomes a new file instead of overwriting one. Reading lists,
 * verifies and decodes the files and merges them into one snapshot. Writing publishes through a
 * staging file, then deletes this device's older files that the new snapshot covers. Decoded
 * snapshots stay in a process-wide cache between reads, guarded by a mutex.
 */
#include "quillpost_core/object/configuration_files.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>

#include "compose_internal.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/settings_store.hpp"

namespace quillpost_core::configuration::files {

namespace {

namespace store_config = quillpost_store::configuration;
using store_config::Snapshot;

constexpr std::string_view kProductFolder = "Quillpost";
constexpr std::string_view kConfigurationFolder = "Configuration-v1";

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    // The high four bits come first, so byte 0xaf gives "af". The result has 64 lower-case
    // characters, the form that file names carry and is_lower_hex accepts.
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
  }
  return out;
}

// Empty text also passes, so the length has to be fixed by the caller, as
// is_configuration_file_name does.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

CoreError store_failure(const quillpost_store::StoreError& error) { return storage_error_to_core(error); }

// Creates one folder level (mode 0700 when new) and makes sure it is a real directory.
std::expected<std::filesystem::path, CoreError> prepare_folder(const std::filesystem::path& parent,
                                                               std::string_view name) {
  auto path = parent / std::string(name);
  // The mode is set only when mkdir created the folder. One that was already there reports EEXIST
  // and keeps its mode.
  if (::mkdir(path.c_str(), 0777) == 0) {
    if (::chmod(path.c_str(), 0700) != 0) {
      return std::unexpected(protocol_error("Could not protect the shared configuration folder"));
    }
  } else if (errno != EEXIST) {
    return std::unexpected(protocol_error("Could not create the Quillpost folder in iCloud Drive"));
  }
  struct stat own {};
  // lstat does not follow links, so a symbolic link under this name is refused even when it points
  // to a directory. The test also catches a plain file, for which mkdir reports EEXIST too.
  if (::lstat(path.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) {
    return std::unexpected(protocol_error("The shared configuration folder must be a directory, not a link"));
  }
  return path;
}

struct Listed {
  std::filesystem::path path;
  std::string device;
  std::string digest;
};

// Syncs the directory itself. Syncing a file does not necessarily make its directory entry
// durable, so without this a freshly renamed file could be missing after a crash.
std::expected<void, CoreError> flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(protocol_error("Could not flush shared configuration"));
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  if (!flushed) return std::unexpected(protocol_error("Could not flush shared configuration"));
  return {};
}

// Renames without ever replacing an existing file. Answers EEXIST when the name is taken.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two codes lead to the hard-link fallback. Any other, EEXIST included, goes back as
  // the result, which is 0 or an errno value and never -1.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace rename: a hard link never overwrites either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Six characters out of 62 give about 57 billion suffixes. A clash is still possible and is
// handled by the caller, which opens with O_EXCL and tries another suffix.
std::string staging_suffix(std::mt19937_64& random) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (int i = 0; i < 6; ++i) out.push_back(alphabet[pick(random)]);
  return out;
}

// The documents of the latest readings, by the digest their files are named after. A published file never
// changes (its name is its content's digest), so bytes that match a digest read before decode to the same
// snapshot and pass the same checks: each round reads mostly the files it read the round before.
class CheckedDocuments {
 public:
  std::optional<Snapshot> find(const std::string& digest) {
    std::lock_guard lock(mutex_);
    auto found = documents_.find(digest);
    if (found == documents_.end()) return std::nullopt;
    // Returns a copy made under the lock, so a later clear in `keep` cannot affect the snapshot a
    // caller is using.
    return found->second;
  }
  void keep(const std::string& digest, const Snapshot& snapshot, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    // Without this, a document kept twice would add its size to `bytes_` twice while the map held
    // it once.
    if (documents_.contains(digest)) return;
    // A small memory: the documents of a few rounds, never more than a few files' worth.
    if (bytes_ + size > kMaxFileBytes * 2 || documents_.size() >= 16) {
      documents_.clear();
      bytes_ = 0;
    }
    documents_.emplace(digest, snapshot);
    bytes_ += size;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Snapshot> documents_;
  std::uint64_t bytes_ = 0;
};

// One instance for the whole process, created on first use. Reads may run on different pool
// threads, which is why the class locks in both methods.
CheckedDocuments& checked_documents() {
  static CheckedDocuments documents;
  return documents;
}

}  // namespace

bool is_configuration_file_name(std::string_view name) {
  // 36 id characters, one '-', 64 digest digits and the 5 characters of ".json" make 106. The
  // length is tested first, so `name[36]` and both substr calls below stay in range.
  if (name.size() != 106 || !name.ends_with(".json") || name[36] != '-') return false;
  return store_config::is_portable_id(name.substr(0, 36)) && is_lower_hex(name.substr(37, 64));
}

// Succeeds as a whole or not at all: a damaged, oversized or unrecognized file fails the call and
// the partial result is dropped. Only placeholders are tolerated, and they are reported through
// `placeholders_pending`. A read also creates the two product folders where they are missing. The
// limits on files and bytes apply to each folder and again to all folders together.
std::expected<ConfigurationRead, CoreError> read_configuration_files(
    const std::vector<std::filesystem::path>& folders) {
  ConfigurationRead result;
  std::size_t documents_total = 0;
  std::uint64_t bytes_total = 0;
  std::set<std::filesystem::path> seen;
  for (const auto& given : folders) {
    struct stat info {};
    if (::stat(given.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return std::unexpected(
          protocol_error("iCloud Drive is unavailable. Check that it is enabled and the selected folder is "
                         "still available"));
    }
    std::error_code error;
    auto canonical = std::filesystem::canonical(given, error);
    if (error) return std::unexpected(protocol_error("The iCloud Drive folder is unavailable"));
    auto product = QP_TRY(prepare_folder(canonical, kProductFolder));
    auto folder = QP_TRY(prepare_folder(product, kConfigurationFolder));
    // Two given paths can resolve to the same folder, for example when one is a link. Reading it
    // twice would count its files twice against the limits.
    if (!seen.insert(folder).second) continue;

    std::filesystem::directory_iterator entries(folder, error);
    if (error) return std::unexpected(protocol_error("Could not read the iCloud configuration folder"));
    std::vector<Listed> listed;
    std::size_t placeholders = 0;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (error) return std::unexpected(protocol_error("Could not list shared configurations"));
      const std::string name = it->path().filename().string();
      if (name.empty()) continue;
      if (name.front() == '.') {
        // 12 is the length of ".json.icloud". Other hidden names are skipped, among them the
        // ".quillpost-" staging files of write_configuration_file.
        if (name.size() < 12 || !name.ends_with(".json.icloud")) continue;
        // Cuts the leading dot and the 7 characters of ".icloud". A placeholder of 114 characters
        // leaves 114 - 8 = 106, the length of a full configuration file name.
        const std::string_view inner = std::string_view(name).substr(1, name.size() - 8);
        if (name.size() != 114 || !is_configuration_file_name(inner)) {
          return std::unexpected(protocol_error("Unrecognized iCloud configuration placeholder"));
        }
        ++placeholders;
      } else {
        if (!name.ends_with(".json")) continue;
        // A ".json" file with a name of another form fails the whole read, while files with other
        // endings were already passed over.
        if (!is_configuration_file_name(name)) {
          return std::unexpected(
              protocol_error("Unrecognized shared configuration file. No configuration was replaced"));
        }
        // Characters 0 to 35 are the device id, 36 is the dash and 37 to 100 are the digest.
        listed.push_back(Listed{it->path(), name.substr(0, 36), name.substr(37, 64)});
      }
      if (listed.size() + placeholders > kMaxFiles) {
        return std::unexpected(protocol_error("Too many shared configuration files to process safely"));
      }
    }
    // A failed increment can end the loop without entering its body again, so the error is tested
    // once more here. Otherwise a listing cut short would pass for a complete one.
    if (error) return std::unexpected(protocol_error("Could not list shared configurations"));
    // Directory iteration has no defined order. Sorting makes the merge take the same files in the
    // same order each time.
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.path < b.path; });

    ConfigurationFolder read_folder;
    read_folder.path = folder;
    std::uint64_t folder_bytes = 0;
    for (const auto& file : listed) {
      auto bytes = QP_TRY(compose::detail::read_selected_file(file.path, kMaxFileBytes));
      folder_bytes += bytes.size();
      if (folder_bytes > kMaxTotalBytes) {
        return std::unexpected(protocol_error("Shared configuration exceeds the exchange size limit"));
      }
      // A partly synchronized file has a digest that differs from its name. This has to come
      // before the cache lookup: the cache is keyed by the digest in the name, so damaged bytes
      // would otherwise be answered with the snapshot of the intact file.
      if (sha256_hex(bytes) != file.digest) {
        return std::unexpected(protocol_error(
            "A shared configuration file is incomplete or damaged. Quillpost will retry without replacing "
            "local settings"));
      }
      auto snapshot = checked_documents().find(file.digest);
      if (!snapshot) {
        auto decoded = store_config::decode_configuration_document(bytes);
        if (!decoded)
          return std::unexpected(protocol_error("A shared configuration file could not be decoded"));
        // A snapshot enters the cache only after passing this check, so a cache hit needs no
        // second one. The merge below relies on that.
        if (auto checked = store_config::validate_configuration_snapshot(*decoded); !checked) {
          return std::unexpected(store_failure(checked.error()));
        }
        checked_documents().keep(file.digest, *decoded, bytes.size());
        snapshot = std::move(*decoded);
      }
      read_folder.documents.push_back(ConfigurationDocument{file.path, file.device, std::move(*snapshot),
                                                            static_cast<std::uint64_t>(bytes.size())});
    }
    documents_total += read_folder.documents.size();
    if (documents_total > kMaxFiles) {
      return std::unexpected(protocol_error("Too many shared configuration files to process safely"));
    }
    for (const auto& document : read_folder.documents) {
      // `bytes_total` runs on across folders, while `folder_bytes` began at zero for this one.
      bytes_total += document.size;
      if (bytes_total > kMaxTotalBytes) {
        return std::unexpected(protocol_error("Shared configuration exceeds the exchange size limit"));
      }
      // Each document was checked as it was read.
      if (auto merged =
              store_config::merge_validated_configuration_snapshot(result.merged, document.snapshot);
          !merged) {
        return std::unexpected(store_failure(merged.error()));
      }
    }
    result.folders.push_back(std::move(read_folder));
    if (placeholders > 0) result.placeholders_pending = true;
  }
  return result;
}

// Publishes the snapshot, then tidies up. The content is staged and synced under a temporary name,
// renamed to its final name, and the folder is synced. Older files are deleted only after that, so
// an interruption on the way leaves the earlier files in place.
std::expected<void, CoreError> write_configuration_file(const std::filesystem::path& folder,
                                                        const std::string& device, const Snapshot& snapshot,
                                                        const std::vector<ConfigurationDocument>& documents) {
  if (auto checked = store_config::validate_configuration_snapshot(snapshot); !checked) {
    return std::unexpected(store_failure(checked.error()));
  }
  auto encoded = store_config::encode_configuration_document(snapshot);
  if (!encoded) return std::unexpected(protocol_error("Could not encode shared configuration"));
  const auto path = folder / (device + "-" + sha256_hex(*encoded) + ".json");

  struct stat existing {};
  // The name contains the digest of the content, so an existing file counts as already published.
  // An unchanged configuration writes nothing but still goes through the cleanup below.
  if (::stat(path.c_str(), &existing) != 0) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::filesystem::path staging;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
      staging = folder / (".quillpost-" + staging_suffix(random));
      fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      // EEXIST means the suffix is taken and another is tried, up to 16 times in all. With any
      // other error a new name would not help, so the loop stops.
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return std::unexpected(protocol_error("Could not stage shared configuration"));
    std::string_view rest = *encoded;
    bool written = true;
    while (!rest.empty()) {
      const ssize_t put = ::write(fd, rest.data(), rest.size());
      if (put < 0 && errno == EINTR) continue;
      // write may take fewer bytes than offered: if it takes 4 of 10, the next call offers the
      // remaining 6. A result of zero counts as failure, so the loop cannot spin without progress.
      if (put <= 0) {
        written = false;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(put));
    }
    // Synced before the rename, so that the final name does not appear for content that has not
    // reached the disk. An error from close counts as well, because some file systems report
    // failed writes only then.
    if (written && ::fsync(fd) != 0) written = false;
    if (::close(fd) != 0) written = false;
    if (!written) {
      ::unlink(staging.c_str());
      return std::unexpected(protocol_error("Could not save shared configuration"));
    }
    if (const int failed = rename_no_replace(staging, path); failed != 0) {
      ::unlink(staging.c_str());
      // Another writer published the same bytes under the same name.
      if (failed != EEXIST) return std::unexpected(protocol_error("Could not publish shared configuration"));
    }
    if (auto flushed = flush_folder(folder); !flushed) return flushed;
  }

  for (const auto& document : documents) {
    // Files of other devices are left alone. The path just published is skipped too: when nothing
    // changed it is among the documents read, and the snapshot would cover it.
    if (document.device != device || document.path == path) continue;
    // An own file with something the new snapshot does not cover is kept, so its records stay
    // available for merging.
    if (!store_config::snapshot_covers(snapshot, document.snapshot)) continue;
    // ENOENT means the file is already gone, which is the result wanted here.
    if (::unlink(document.path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(
          protocol_error("Shared configuration was saved, but an older snapshot could not be cleaned up"));
    }
  }
  return {};
}

}  // namespace quillpost_core::configuration::files
