/*
 * Translates message flags between the Flags fields, the FlagName enum and their IMAP and JMAP
 * names, and applies partial changes to a set of flags. One table holds both protocol names and is
 * indexed by the enum value, while flag_ref links the enum to the fields.
 */
#include "quillpost_contracts/model/flags.hpp"

#include <array>
#include <cstddef>

#include "quillpost_contracts/support/flags_patch.hpp"

#include "text_rules_internal.hpp"

namespace quillpost_contracts::model {
namespace {

struct FlagNames {
  std::string_view imap;
  std::string_view jmap;
};

// Entries must stay in FlagName order: lookups index by the enum value, and flag_of_imap_keyword
// casts the position back.
constexpr std::array<FlagNames, 7> kFlagNames{{
    {"\\Seen", "$seen"},
    {"\\Flagged", "$flagged"},
    {"\\Answered", "$answered"},
    {"$Forwarded", "$forwarded"},
    {"\\Draft", "$draft"},
    {"\\Deleted", "$qp_deleted"},
    {"$Junk", "$junk"},
}};

}  // namespace

bool& flag_ref(Flags& flags, FlagName name) {
  switch (name) {
    case FlagName::Seen:
      return flags.seen;
    case FlagName::Flagged:
      return flags.flagged;
    case FlagName::Answered:
      return flags.answered;
    case FlagName::Forwarded:
      return flags.forwarded;
    case FlagName::Draft:
      return flags.draft;
    case FlagName::Deleted:
      return flags.deleted;
    // Junk leaves the switch and shares the final return, which gives the function a reference to
    // return on every path.
    case FlagName::Junk:
      break;
  }
  return flags.junk;
}

bool flag_value(const Flags& flags, FlagName name) {
  // flag_ref needs a mutable object, so a copy lets this read reuse its switch without touching
  // the caller's flags.
  Flags copy = flags;
  return flag_ref(copy, name);
}

std::string_view imap_flag_name(FlagName name) { return kFlagNames[static_cast<std::size_t>(name)].imap; }

std::string_view jmap_keyword(FlagName name) { return kFlagNames[static_cast<std::size_t>(name)].jmap; }

std::optional<FlagName> flag_of_imap_keyword(std::string_view keyword) {
  for (std::size_t i = 0; i < kFlagNames.size(); ++i) {
    // ASCII case is ignored, so "\SEEN" finds Seen.
    if (text_rules::equal_ignoring_ascii_case(keyword, kFlagNames[i].imap)) return static_cast<FlagName>(i);
  }
  return std::nullopt;
}

}  // namespace quillpost_contracts::model

namespace quillpost_contracts::support {

// Tests whether each entry is present, not its value: a patch that sets seen to false is not
// empty.
bool FlagsPatch::empty() const {
  return !seen && !flagged && !answered && !forwarded && !draft && !deleted && !junk;
}

// An entry absent from the patch keeps the current value, so an empty patch returns the flags
// unchanged.
model::Flags apply(const FlagsPatch& patch, model::Flags flags) {
  flags.seen = patch.seen.value_or(flags.seen);
  flags.flagged = patch.flagged.value_or(flags.flagged);
  flags.answered = patch.answered.value_or(flags.answered);
  flags.forwarded = patch.forwarded.value_or(flags.forwarded);
  flags.draft = patch.draft.value_or(flags.draft);
  flags.deleted = patch.deleted.value_or(flags.deleted);
  flags.junk = patch.junk.value_or(flags.junk);
  return flags;
}

}  // namespace quillpost_contracts::support
