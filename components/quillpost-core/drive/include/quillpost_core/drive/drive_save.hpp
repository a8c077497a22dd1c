#pragma once
// Saving messages to the drive as a job: recording the job (up to 50 messages of one Corvane account
// into one drive folder) and its run, which uploads the stored raw messages one at a time, keeps its
// place in the job's options, pauses on errors that call for waiting or signing in again (restarting
// itself after the delay the drive asked for) and ends done with single failures recorded per message.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_core/drive/drive_records.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::jobs {
class JobKinds;
}

namespace quillpost_core::drive {

inline constexpr std::size_t kMaxSavedMessages = 50;
inline constexpr std::uint64_t kMaxSavedMessageBytes = 26'214'400;

/// The options of a save-to-drive job: the messages in the order chosen, the target folder, how many
/// messages from the start have been handled, how many the drive reported as duplicates, and the error
/// text of each message (none when it has none). Read from an object or from an array of the five
/// values in this order; written as an object with its keys in ascending byte order.
struct DriveOptions {
  std::vector<quillpost_contracts::identity::LocalId> ids;
  std::string folder_id;
  std::uint64_t completed = 0;
  std::uint32_t duplicates = 0;
  std::vector<std::optional<std::string>> errors;

  friend bool operator==(const DriveOptions&, const DriveOptions&) = default;
  friend constexpr auto describe(std::type_identity<DriveOptions>) {
    namespace r = quillpost_contracts::reflect;
    using O = DriveOptions;
    return r::record<O>({"DriveOptions", kDriveModule}, r::field("ids", &O::ids),
                        r::field("folder_id", &O::folder_id), r::field("completed", &O::completed),
                        r::field("duplicates", &O::duplicates), r::field("errors", &O::errors));
  }
};

/// Errors: "Protocol" "Invalid Drive job".
std::expected<DriveOptions, CoreError> decode_drive_options(
    const quillpost_contracts::model::JsonValue& value);
/// Errors: "Protocol" "Cannot encode job".
std::expected<quillpost_contracts::model::JsonValue, CoreError> encode_drive_options(
    const DriveOptions& options);
/// total: the ids; failed: the recorded errors; skipped: the duplicates; done: the rest of `completed`.
quillpost_contracts::model::JobProgress drive_progress(const DriveOptions& options);

/// Records the job and starts it. Errors: those of the account check, "Protocol" "Select 1 to 50
/// messages", "Invalid Drive item", "Link Corvane Drive first", "Choose messages from the linked
/// account", the store's (a missing message, content missing or over 25 MiB), "Storage worker stopped".
boost::asio::awaitable<std::expected<quillpost_contracts::model::Job, CoreError>> save_messages(
    Core core, quillpost_contracts::identity::LocalId account,
    std::vector<quillpost_contracts::identity::LocalId> ids, std::string folder);

/// The run of a save-to-drive job that the runner has set running. Errors end the run (the runner then
/// records the job failed): "Protocol" "Invalid Drive job", "Drive job account changed", "Cannot encode
/// job", the store's.
boost::asio::awaitable<std::expected<void, CoreError>> save_messages_job(Core core,
                                                                         quillpost_contracts::model::Job job);

/// Adds the save-to-drive kind to the job kinds of an opening: its run is `save_messages_job`, its failed
/// items are the messages with a recorded error (each with its place in the order chosen), its control
/// `control_drive_job` and its retry `requeue_drive_job`.
void add_drive_job_kinds(jobs::JobKinds& kinds);

/// Queues a paused, failed or finished save-to-drive job again from its first message, its recorded
/// errors cleared. Errors: "Protocol" "Drive job cannot be retried", "Invalid Drive job", the store's.
boost::asio::awaitable<std::expected<void, CoreError>> requeue_drive_job(
    Core core, quillpost_contracts::identity::LocalId job);

/// The user's pause (`Paused`), resume (`Queued`) or cancel (`Cancelled`) of a save-to-drive job, in any
/// state (a resumed job that is done runs, finds nothing left and ends done again); a resumed job is
/// started. Errors: "Protocol" "Invalid Drive job action" (another state asked for); the store's.
boost::asio::awaitable<std::expected<void, CoreError>> control_drive_job(
    Core core, quillpost_contracts::identity::LocalId job, quillpost_contracts::model::JobState requested);

}  // namespace quillpost_core::drive
