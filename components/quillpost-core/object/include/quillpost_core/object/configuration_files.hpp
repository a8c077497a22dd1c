#pragma once
// The shared configuration folder: every device publishes its whole configuration there as one
// immutable file named by its device and the digest of its bytes, and reads and merges the files of
// all devices. The files are used only where a shared folder is configured; nothing here writes the
// database.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "quillpost_core/object/core_error.hpp"
#include "quillpost_store/settings_store.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_core::configuration::files {

/// Bytes of one configuration file at most.
inline constexpr std::uint64_t kMaxFileBytes = 2097152;
/// Configuration files and download placeholders in one folder, and documents over all folders.
inline constexpr std::size_t kMaxFiles = 512;
/// Bytes of all files of one folder, and of all folders.
inline constexpr std::uint64_t kMaxTotalBytes = 33554432;

struct ConfigurationDocument {
  std::filesystem::path path;
  std::string device;
  quillpost_store::configuration::Snapshot snapshot;
  std::uint64_t size = 0;
};

struct ConfigurationFolder {
  /// The configuration folder ("Quillpost/Configuration-v1" below the shared folder), canonical.
  std::filesystem::path path;
  /// In ascending order of path.
  std::vector<ConfigurationDocument> documents;
};

struct ConfigurationRead {
  std::vector<ConfigurationFolder> folders;
  quillpost_store::configuration::Snapshot merged;
  bool placeholders_pending = false;
};

/// Whether `name` is a configuration file name: a portable device id, "-", 64 lower-case hexadecimal
/// digits and ".json".
bool is_configuration_file_name(std::string_view name);

/// Prepares each shared folder (creating its "Quillpost/Configuration-v1" folders with mode 0700 when
/// missing, refusing links), then reads, checks and merges every configuration file. Fails as a whole
/// on the first failure, so a damaged, cut-short, oversized, undecodable or newer-format file replaces
/// nothing. Errors: "Protocol" with the folder and file texts, "TooLarge", the converted store errors.
std::expected<ConfigurationRead, CoreError> read_configuration_files(
    const std::vector<std::filesystem::path>& folders);

/// Publishes `snapshot` as a new file of `folder` (written to a staging file, flushed, renamed without
/// replacing), unless the identical file exists, then removes this device's older files in
/// `documents` that the new one covers. Errors: "Protocol" with the write texts, the converted store
/// errors.
std::expected<void, CoreError> write_configuration_file(
    const std::filesystem::path& folder, const std::string& device,
    const quillpost_store::configuration::Snapshot& snapshot,
    const std::vector<ConfigurationDocument>& documents);

}  // namespace quillpost_core::configuration::files
