#pragma once
// A prepared folder move of an IMAP account: what travels, as JSON text, in the revision of the folder
// reference that prepare_folder_trash and prepare_folder_rename answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillpost_imap {

/// One folder of the moved subtree: its raw name before and after the move and its UIDVALIDITY before it.
struct MoveWitness {
  std::string old_name;
  std::string new_name;
  std::uint32_t uidvalidity = 0;
  friend bool operator==(const MoveWitness&, const MoveWitness&) = default;
};

struct MovePlan {
  static constexpr std::uint8_t kIntoTrash = 1;
  static constexpr std::uint8_t kRename = 2;

  std::uint8_t version = 0;            // kIntoTrash or kRename
  std::string source;                  // raw name of the moved folder
  std::string target;                  // its raw name after the move
  std::string trash;                   // raw name of the Trash folder (moves into Trash), else empty
  std::string delimiter;               // hierarchy delimiter of the source
  std::vector<MoveWitness> witnesses;  // one per folder of the subtree, in listing order

  friend bool operator==(const MovePlan&, const MovePlan&) = default;
};

/// {"version":1,"source":"...","target":"...","trash":"...","delimiter":"/","witnesses":[["old","new",7]]}
/// written compactly, keys in this order.
std::string write_move_plan(const MovePlan& plan);

/// Reads the object form (exactly the six keys, none twice) or the array of the six values in the same
/// order. Only the JSON shape and number ranges are checked here (version 0..255, UIDVALIDITY
/// 0..4294967295); the meaning is checked by the provider when it loads a plan.
std::optional<MovePlan> read_move_plan(std::string_view text);

}  // namespace quillpost_imap
