#pragma once
// The POP3 Inbox checkpoint: where one synchronisation stopped, bound to the exact inventory it was taken
// from and to the sync window that was in force; and the migration cursor of the inventory walk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_contracts/support/sync_bound.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_pop3 {

inline constexpr std::size_t kMaxCheckpointLength = 4096;

/// The decoded checkpoint.
struct Checkpoint {
  std::string folder;                 // "INBOX" when written
  std::string signature;              // inventory_signature of the inventory it was written from
  std::optional<std::string> after;   // the last unique id of the last delivered batch
  std::optional<std::uint16_t> days;  // the sync window's day count, absent without a cutoff
  std::optional<quillpost_contracts::DateTime> cutoff;  // the sync window's cutoff (UTC)
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

/// The compact JSON object {"folder":…,"signature":…,"after":…,"days":…,"cutoff":…}, absent values null.
std::string encode_checkpoint(const Checkpoint& checkpoint);

/// Reads a checkpoint text: at most 4096 bytes; a JSON object with the five keys in any order (others
/// skipped, none twice; "folder" and "signature" required) or an array of exactly the five values; white
/// space around it. None when the text does not read.
std::optional<Checkpoint> decode_checkpoint(std::string_view text);

/// Whether a stored checkpoint does not belong to a request under `bound` (absent: no cutoff): another
/// folder, another day count, a cutoff on one side only, or a cutoff later than the bound's.
bool checkpoint_conflicts(const std::optional<Checkpoint>& checkpoint,
                          const std::optional<quillpost_contracts::support::SyncBound>& bound);

/// True when unique id `a` sorts after `b`: bytes compared over the common length, then the longer wins.
bool unique_id_after(std::string_view a, std::string_view b);

/// The migration cursor: folder, inventory signature and the last unique id of the page before.
struct InventoryCursor {
  std::string folder;
  std::string signature;
  std::string after;
  friend bool operator==(const InventoryCursor&, const InventoryCursor&) = default;
};

/// The compact JSON array of the three strings.
std::string encode_inventory_cursor(const InventoryCursor& cursor);
/// A JSON array of exactly three strings, white space around it allowed; none otherwise.
std::optional<InventoryCursor> decode_inventory_cursor(std::string_view text);

}  // namespace quillpost_pop3
