#pragma once
// Long-running jobs (copies, moves, imports, exports, drive saves) and their items.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_contracts::model {

/// What a job does.
enum class JobKind : std::uint8_t {
  CopyMessages,
  MoveMessages,
  CopyFolder,
  MoveFolder,
  CopyEvents,
  MoveEvents,
  CopyContacts,
  MoveContacts,
  Migrate,
  ImportFile,
  ExportFile,
  SaveDrive,
};

constexpr auto describe(std::type_identity<JobKind>) {
  return reflect::enumeration<JobKind>(
      {"JobKind", reflect::kModelModule},
      {"CopyMessages", "MoveMessages", "CopyFolder", "MoveFolder", "CopyEvents", "MoveEvents", "CopyContacts",
       "MoveContacts", "Migrate", "ImportFile", "ExportFile", "SaveDrive"});
}

/// The store's kind column: the JSON string of the name, quotes included ("\"CopyMessages\"").
std::string to_store_text(JobKind kind);
/// The kind whose stored form is exactly `text`; none for any other text.
std::optional<JobKind> job_kind_from_store_text(std::string_view text);

/// A job's state. Its JSON names and stored texts are the lower-case words ("queued" ... "cancelled").
enum class JobState : std::uint8_t { Queued, Running, Paused, Failed, Done, Cancelled };

constexpr auto describe(std::type_identity<JobState>) {
  return reflect::enumeration<JobState>({"JobState", reflect::kModelModule},
                                        {"Queued", "Running", "Paused", "Failed", "Done", "Cancelled"},
                                        reflect::Rename::lower_case);
}

/// "queued", "running", "paused", "failed", "done" or "cancelled".
std::string_view to_store_text(JobState state);
/// The state a stored text names; only the six lower-case texts are states.
std::optional<JobState> job_state_from_store_text(std::string_view text);

/// Item counts of a job.
struct JobProgress {
  std::uint32_t total = 0;
  std::uint32_t done = 0;
  std::uint32_t failed = 0;
  std::uint32_t skipped = 0;

  friend bool operator==(const JobProgress&, const JobProgress&) = default;
  friend constexpr auto describe(std::type_identity<JobProgress>) {
    using R = JobProgress;
    return reflect::record<R>({"JobProgress", reflect::kModelModule}, reflect::field("total", &R::total),
                              reflect::field("done", &R::done), reflect::field("failed", &R::failed),
                              reflect::field("skipped", &R::skipped));
  }
};

/// Where a job takes its items from or puts them: an account and some of its collections.
struct Scope {
  identity::LocalId account_id;
  std::vector<identity::LocalId> folder_ids;
  std::vector<identity::LocalId> calendar_ids;
  std::vector<identity::LocalId> addressbook_ids;
  /// Include the subfolders of the listed folders.
  bool recursive = false;

  friend bool operator==(const Scope&, const Scope&) = default;
  friend constexpr auto describe(std::type_identity<Scope>) {
    using R = Scope;
    return reflect::record<R>(
        {"Scope", reflect::kModelModule}, reflect::field("account_id", &R::account_id),
        reflect::field("folder_ids", &R::folder_ids), reflect::field("calendar_ids", &R::calendar_ids),
        reflect::field("addressbook_ids", &R::addressbook_ids), reflect::field("recursive", &R::recursive));
  }
};

/// The closing remark of a mail transfer that left items failed or skipped.
inline constexpr std::string_view kTransferIncompleteRemark =
    "Some messages were not transferred. Review failed or skipped items.";

/// A long operation that the user can watch, pause, resume, cancel and retry.
struct Job {
  identity::LocalId id;
  JobKind kind = JobKind::CopyMessages;
  Scope source;
  Scope target;
  /// The kind's own settings, written and read only by the job system; described as a plain JSON value.
  JsonValue options = JsonValue::Object{};
  JobState state = JobState::Queued;
  DateTime created_at;
  DateTime updated_at;
  JobProgress progress;
  /// The job's error or closing remark.
  std::optional<std::string> error;

  friend bool operator==(const Job&, const Job&) = default;
  friend constexpr auto describe(std::type_identity<Job>) {
    using R = Job;
    return reflect::record<R>(
        {"Job", reflect::kModelModule}, reflect::field("id", &R::id), reflect::field("kind", &R::kind),
        reflect::field("source", &R::source), reflect::field("target", &R::target),
        reflect::field("options", &R::options, reflect::kJsonValueReplacement),
        reflect::field("state", &R::state), reflect::field("created_at", &R::created_at),
        reflect::field("updated_at", &R::updated_at), reflect::field("progress", &R::progress),
        reflect::field("error", &R::error));
  }
};

/// What a job item is.
enum class ItemKind : std::uint8_t { Message, Event, Contact };

constexpr auto describe(std::type_identity<ItemKind>) {
  return reflect::enumeration<ItemKind>({"ItemKind", reflect::kModelModule}, {"Message", "Event", "Contact"});
}

/// The store's item kind text: "message" or "event". Contact items have no stored form, so
/// none is answered for them and a caller cannot store one by accident.
std::optional<std::string_view> to_store_text(ItemKind kind);
/// "message" or "event"; none for any other text.
std::optional<ItemKind> item_kind_from_store_text(std::string_view text);

/// How far a job item has come. `Failed` and `Skipped` are settled and carry their explanation.
struct JobItemState {
  struct Pending {
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  struct Staged {
    friend bool operator==(const Staged&, const Staged&) = default;
  };
  struct Imported {
    friend bool operator==(const Imported&, const Imported&) = default;
  };
  struct Verified {
    friend bool operator==(const Verified&, const Verified&) = default;
  };
  struct SourceDeleted {
    friend bool operator==(const SourceDeleted&, const SourceDeleted&) = default;
  };
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Failed {
    std::string reason;
    friend bool operator==(const Failed&, const Failed&) = default;
    friend constexpr auto describe(std::type_identity<Failed>) {
      return reflect::newtype_alternative(&Failed::reason);
    }
  };
  struct Skipped {
    std::string reason;
    friend bool operator==(const Skipped&, const Skipped&) = default;
    friend constexpr auto describe(std::type_identity<Skipped>) {
      return reflect::newtype_alternative(&Skipped::reason);
    }
  };

  std::variant<Pending, Staged, Imported, Verified, SourceDeleted, Done, Failed, Skipped> value;

  static JobItemState pending() { return {Pending{}}; }
  static JobItemState staged() { return {Staged{}}; }
  static JobItemState imported() { return {Imported{}}; }
  static JobItemState verified() { return {Verified{}}; }
  static JobItemState source_deleted() { return {SourceDeleted{}}; }
  static JobItemState done() { return {Done{}}; }
  static JobItemState failed(std::string reason) { return {Failed{std::move(reason)}}; }
  static JobItemState skipped(std::string reason) { return {Skipped{std::move(reason)}}; }

  template <class Alt>
  bool is() const {
    return std::holds_alternative<Alt>(value);
  }
  /// Done, Failed or Skipped: the item will not move on by itself.
  bool is_settled() const { return is<Done>() || is<Failed>() || is<Skipped>(); }
  /// The explanation of a failed or skipped item; empty otherwise.
  std::string_view reason() const;

  friend bool operator==(const JobItemState&, const JobItemState&) = default;
  friend constexpr auto describe(std::type_identity<JobItemState>) {
    return reflect::tagged(
        {"JobItemState", reflect::kModelModule}, &JobItemState::value,
        {"Pending", "Staged", "Imported", "Verified", "SourceDeleted", "Done", "Failed", "Skipped"});
  }
};

/// The store's state text: "pending", "staged", "imported", "verified", "source_deleted", "done",
/// "failed" or "skipped". The explanation of a failed or skipped item is stored apart.
std::string_view to_store_text(const JobItemState& state);
/// The state a stored text names, with `reason` as the explanation of "failed" and "skipped"
/// (ignored for the others); none for any other text.
std::optional<JobItemState> job_item_state_from_store_text(std::string_view text, std::string reason = {});

/// One unit of work of a job.
struct JobItem {
  identity::LocalId job_id;
  /// The item's position in the job, unique within it; items are handled and listed in this order.
  std::uint32_t seq = 0;
  ItemKind kind = ItemKind::Message;
  /// The message, appointment or contact in the store.
  identity::LocalId local_id;
  /// The SHA-256 of the staged content, from staging until the stage is released.
  std::optional<identity::Fingerprint> fingerprint;
  JobItemState state;
  /// The server identifier of the copy at the destination, once known.
  std::optional<std::string> target_remote_id;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;

  friend bool operator==(const JobItem&, const JobItem&) = default;
  friend constexpr auto describe(std::type_identity<JobItem>) {
    using R = JobItem;
    return reflect::record<R>(
        {"JobItem", reflect::kModelModule}, reflect::field("job_id", &R::job_id),
        reflect::field("seq", &R::seq), reflect::field("kind", &R::kind),
        reflect::field("local_id", &R::local_id), reflect::field("fingerprint", &R::fingerprint),
        reflect::field("state", &R::state), reflect::field("target_remote_id", &R::target_remote_id),
        reflect::field("attempts", &R::attempts), reflect::field("last_error", &R::last_error));
  }
};

}  // namespace quillpost_contracts::model
