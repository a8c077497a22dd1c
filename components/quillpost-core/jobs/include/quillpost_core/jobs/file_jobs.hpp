#pragma once
// Jobs that write and read message files: the export of chosen messages as ".eml" files into a folder
// (one file per message, named by its id, never replacing a different file) and the import of picked
// ".eml" files into a Local Folders folder (never adding the same content twice to a folder). Each is a
// job that shows its progress and continues where it stopped after a restart: its options record how
// far it has come. Neither is paused, resumed, cancelled or retried by the user: once recorded, it runs
// to its end.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_core::jobs {

/// The largest message file that an import reads.
inline constexpr std::uint64_t kMaxImportFileBytes = 104'857'600;
/// The most files one import takes.
inline constexpr std::size_t kMaxImportFiles = 256;

/// The options of an export job: the messages in the order chosen, the folder, and how many of them (from
/// the start) have their file in place.
struct ExportOptions {
  std::vector<quillpost_contracts::identity::LocalId> ids;
  std::string dir;
  std::uint64_t completed = 0;

  friend bool operator==(const ExportOptions&, const ExportOptions&) = default;
  friend constexpr auto describe(std::type_identity<ExportOptions>) {
    using R = ExportOptions;
    namespace reflect = quillpost_contracts::reflect;
    return reflect::record<R>({"ExportOptions", "quillpost_core::jobs"}, reflect::field("ids", &R::ids),
                              reflect::field("dir", &R::dir), reflect::field("completed", &R::completed));
  }
};

/// One picked file of an import job: staged once `blob` holds its content, handled once `done` or
/// `error` is set.
struct ImportFile {
  std::string path;
  std::optional<quillpost_contracts::identity::Fingerprint> blob;
  std::optional<quillpost_contracts::DateTime> received_at;
  bool done = false;
  std::optional<std::string> error;

  [[nodiscard]] bool handled() const { return done || error.has_value(); }
  friend bool operator==(const ImportFile&, const ImportFile&) = default;
  friend constexpr auto describe(std::type_identity<ImportFile>) {
    using R = ImportFile;
    namespace reflect = quillpost_contracts::reflect;
    return reflect::record<R>({"ImportFile", "quillpost_core::jobs"}, reflect::field("path", &R::path),
                              reflect::field("blob", &R::blob),
                              reflect::field("received_at", &R::received_at),
                              reflect::field("done", &R::done), reflect::field("error", &R::error));
  }
};

/// The options of an import job: one entry per picked file, in the order given.
struct ImportOptions {
  std::vector<ImportFile> files;

  friend bool operator==(const ImportOptions&, const ImportOptions&) = default;
  friend constexpr auto describe(std::type_identity<ImportOptions>) {
    using R = ImportOptions;
    namespace reflect = quillpost_contracts::reflect;
    return reflect::record<R>({"ImportOptions", "quillpost_core::jobs"}, reflect::field("files", &R::files));
  }
};

/// The options as stored (an object whose keys come in ascending order). Errors: "Cannot encode job".
std::expected<quillpost_contracts::model::JsonValue, CoreError> encode_export_options(
    const ExportOptions& options);
std::expected<quillpost_contracts::model::JsonValue, CoreError> encode_job(
    const std::vector<ImportFile>& files);
/// Reads stored options: the object, or an array of the fields in order. Errors: "Invalid export job",
/// "Invalid import job".
std::expected<ExportOptions, CoreError> decode_export_options(
    const quillpost_contracts::model::JsonValue& value);
std::expected<ImportOptions, CoreError> decode_import_options(
    const quillpost_contracts::model::JsonValue& value);

/// The progress of an import: total files, done, failed (with an error), none skipped.
quillpost_contracts::model::JobProgress import_progress(const std::vector<ImportFile>& files);

/// Records and starts an export of 1 to 256 messages of one account into `dir` (examined when the job
/// runs). Errors: "Select between 1 and 256 messages", "NotFound" "Item not found", "Export messages from
/// one account at a time", "This account is being removed", "Cannot encode job", "Storage worker stopped".
boost::asio::awaitable<std::expected<quillpost_contracts::model::Job, CoreError>> export_messages(
    Core core, std::vector<quillpost_contracts::identity::LocalId> ids, std::string dir);

/// Loads every chosen message and answers their one account. Errors: `NotFound` (a message missing or of
/// an account being removed), `Invalid` "Export messages from one account at a time", the store's.
std::expected<quillpost_contracts::identity::LocalId, quillpost_store::StoreError> check_export_selection(
    const quillpost_store::Store& store, const std::vector<quillpost_contracts::identity::LocalId>& ids);

/// The run of an export job: writes the file of each message from `completed` on, saving its place and
/// progress after each. Ends the job done. Errors (the runner marks the job failed): "Invalid export job",
/// "NotFound", "Blob integrity check failed", "Local storage operation failed", those of `write_export_file`,
/// "Export worker stopped", "Storage worker stopped".
boost::asio::awaitable<std::expected<quillpost_contracts::model::Job, CoreError>> export_job(
    Core core, quillpost_contracts::model::Job job);

/// Writes `content` as `dir`/<id>.eml (mode 0600) through a temporary file and a rename that never
/// replaces a file; an existing file with the same content counts as written. Errors (all "Protocol"):
/// "Choose an existing export folder", "Cannot read existing export", "Export file already exists with
/// different content", "Cannot create export file", "Cannot write export file", "Could not finish export
/// without overwriting a file".
std::expected<void, CoreError> write_export_file(const std::filesystem::path& dir,
                                                 quillpost_contracts::identity::LocalId id,
                                                 std::string_view content);

/// Records and starts an import of 1 to 256 files into a Local Folders folder (the files are examined
/// when the job runs). Errors: "Select between 1 and 256 EML files", "NotFound", "Unsupported" "Not
/// supported: Remote imports are implemented in Phase 1" (a folder of another account), "Cannot encode
/// job", "Storage worker stopped".
boost::asio::awaitable<std::expected<quillpost_contracts::model::Job, CoreError>> import_files(
    Core core, std::vector<std::string> paths, quillpost_contracts::identity::LocalId folder);

/// The run of an import job: stages and imports each file not yet handled, in order; a file that fails
/// keeps its error and the run goes on. Ends the job done with the first file error as its error text.
/// Errors that end the run: "Invalid import job", "Import job has no target folder", the target folder's,
/// the saving of progress.
boost::asio::awaitable<std::expected<quillpost_contracts::model::Job, CoreError>> import_job(
    Core core, quillpost_contracts::model::Job job);

/// A staged file: its content in the blob store (one reference held for the job) and its received time.
struct StagedFile {
  quillpost_contracts::identity::Fingerprint blob;
  quillpost_contracts::DateTime received_at;
};

/// Checks the name (extension "eml" in any case), reads the regular file (no link, at most
/// `kMaxImportFileBytes`), takes its modification time (now when it has none) and stores the content.
/// Errors: "Only .eml files can be imported in Phase 0", the file reading's, the converted store errors.
std::expected<StagedFile, CoreError> stage_import_file(const quillpost_store::Store& store,
                                                       const std::string& path);

}  // namespace quillpost_core::jobs
