#pragma once
// The IMAP folder checkpoint (the cursor text of a folder synchronisation) and the search criterion that
// follows from it.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_imap::mail {

struct Checkpoint {
  std::uint32_t validity = 0;
  std::set<std::uint32_t> uids;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> uid_ranges;
  std::optional<std::string> uid_deltas;
  std::optional<std::uint16_t> days;
  std::optional<std::string> folder;
  std::optional<quillpost_contracts::DateTime> anchor;
  std::optional<quillpost_contracts::DateTime> cutoff;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

inline constexpr std::size_t kRangeFormLimit = 65'536;
inline constexpr std::size_t kCheckpointLimit = 8'388'608;

/// Merges `uids` into ranges, falls back to the delta form above 65,536 bytes.
/// Errors (`Protocol`): "Mail checkpoint is too large; choose a shorter history period",
/// "IMAP checkpoint could not be encoded".
std::expected<std::string, quillpost_contracts::provider::ProviderError> encode_checkpoint(
    Checkpoint checkpoint);

/// Reads a checkpoint text (UIDs left in the form they were written). Error: `Conflict`.
std::expected<Checkpoint, quillpost_contracts::provider::ProviderError> read_checkpoint(
    std::string_view text);

/// Moves `uid_ranges` or `uid_deltas` into `uids` (at most 50,000 UIDs with `days`, 2,000,000 without).
/// Error: `Conflict`.
std::expected<void, quillpost_contracts::provider::ProviderError> expand_checkpoint_uids(
    Checkpoint& checkpoint);

/// The checks of `expand_checkpoint_uids` without building the set: whether the UIDs, in the form they
/// were read, could be expanded. Error: `Conflict`.
std::expected<void, quillpost_contracts::provider::ProviderError> check_checkpoint_uids(
    const Checkpoint& checkpoint);

/// The UTC calendar day before the date of `anchor`; none when it does not exist in the date type.
std::optional<quillpost_contracts::CalendarDate> day_before(quillpost_contracts::DateTime anchor);

/// The day itself, or `Protocol` "Invalid mail cutoff" when there is none.
std::expected<quillpost_contracts::CalendarDate, quillpost_contracts::provider::ProviderError>
require_mail_cutoff(std::optional<quillpost_contracts::CalendarDate> day);

/// "ALL".
std::string search_all_criterion();

/// "SINCE dd-Mon-yyyy" for the day before the anchor's date, "ALL" without an anchor.
std::expected<std::string, quillpost_contracts::provider::ProviderError> search_criterion(
    std::optional<quillpost_contracts::DateTime> anchor);

/// RFC 3339 in UTC with "Z"; a fraction only when not zero, in 3, 6 or 9 digits.
std::string format_date_time(quillpost_contracts::DateTime t);

}  // namespace quillpost_imap::mail

namespace quillpost_imap {

/// The compact JSON text of a checkpoint, keys in the fixed order.
std::expected<std::string, quillpost_contracts::provider::ProviderError> write_checkpoint_json(
    const mail::Checkpoint& checkpoint);

}  // namespace quillpost_imap
