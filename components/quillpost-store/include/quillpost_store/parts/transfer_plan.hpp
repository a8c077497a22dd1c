#pragma once
// The plan of a mail transfer, kept in `jobs.options_json`: the destination folder and, per message, a
// snapshot of the source taken when the job was recorded. Staging checks the fetched bytes against the
// snapshot, recording the destination copy carries its metadata over, and the engine imports with it.
// Nothing changes a plan after the job is recorded.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/support/message_meta.hpp"
#include "quillpost_store/parts/database.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::transfers {

/// One message of a transfer as it was when the job was recorded; its position in the plan is the seq
/// of its item. Unknown members are read over; `subject` reads as empty and `cached` and
/// `followup_due` as null when missing.
struct TransferSource {
  std::string subject;
  quillpost_contracts::identity::LocalId id;
  quillpost_contracts::identity::RemoteRef remote;
  quillpost_contracts::identity::LocalId folder_id;
  /// The size stored with the message, in bytes.
  std::uint64_t size = 0;
  /// The digest of the message's stored body, when it had one.
  std::optional<quillpost_contracts::identity::Fingerprint> cached;
  quillpost_contracts::support::MessageMeta meta;
  quillpost_contracts::model::Importance importance = quillpost_contracts::model::Importance::Normal;
  /// Category ids, ascending.
  std::vector<quillpost_contracts::identity::LocalId> categories;
  std::optional<std::int64_t> followup_due;
  bool followup_done = false;

  friend bool operator==(const TransferSource&, const TransferSource&) = default;
  friend constexpr auto describe(std::type_identity<TransferSource>) {
    namespace r = quillpost_contracts::reflect;
    using S = TransferSource;
    return r::record<S>({"TransferSource", "quillpost_store::transfers"},
                        r::field("subject", &S::subject, r::kDefaultWhenMissing), r::field("id", &S::id),
                        r::field("remote", &S::remote), r::field("folder_id", &S::folder_id),
                        r::field("size", &S::size), r::field("cached", &S::cached),
                        r::field("meta", &S::meta), r::field("importance", &S::importance),
                        r::field("categories", &S::categories), r::field("followup_due", &S::followup_due),
                        r::field("followup_done", &S::followup_done));
  }
};

/// The plan: format version (1), the destination folder's server reference (no revision) and 1 to 256
/// sources in item order. A member other than these three is refused.
struct TransferPlan {
  std::uint8_t version = 1;
  quillpost_contracts::identity::RemoteRef target;
  std::vector<TransferSource> sources;

  friend bool operator==(const TransferPlan&, const TransferPlan&) = default;
  friend constexpr auto describe(std::type_identity<TransferPlan>) {
    namespace r = quillpost_contracts::reflect;
    using P = TransferPlan;
    return r::strict_record<P>({"TransferPlan", "quillpost_store::transfers"},
                               r::field("version", &P::version), r::field("target", &P::target),
                               r::field("sources", &P::sources));
  }

  /// Compact text, members in declaration order, absent values as null.
  [[nodiscard]] std::string serialize() const;
  /// Reads a plan text. Errors: `Json` with the reader's description.
  static std::expected<TransferPlan, StoreError> deserialize(std::string_view text);
  /// Reads a plan from the job's options value. Errors: `Json` with the reader's description.
  static std::expected<TransferPlan, StoreError> from_value(
      const quillpost_contracts::model::JsonValue& value);
};

/// A mail transfer's plan as the store steps read it.
struct LoadedTransferPlan {
  bool move = false;
  /// Always present once the plan is loaded.
  std::optional<TransferPlan> plan;
};

}  // namespace quillpost_store::transfers

namespace quillpost_store {

/// Reads the kind and plan of a job. Errors: `NotFound`; `Invalid` "This is not a message transfer";
/// `Json` (kind or plan text unreadable); `Invalid` "Unsupported transfer plan" (version other than 1,
/// no source or more than 256); `Sql`, the reader pool's.
std::expected<transfers::LoadedTransferPlan, StoreError> load_message_transfer_plan(const Store& store,
                                                                                    std::int64_t job_id);

/// Within the caller's write transaction, lets go of what item `seq` of job `job_id` holds: one reference
/// of its staged blob, its message's hold while this job has it, then its fingerprint. An item never staged
/// gives no blob back; another job's hold stays. Errors: `Sql`.
std::expected<void, StoreError> release_job_item_stage(Database& db, std::int64_t job_id, std::int64_t seq);

}  // namespace quillpost_store
