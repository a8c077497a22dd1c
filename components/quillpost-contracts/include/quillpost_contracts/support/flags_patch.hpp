#pragma once
// A change of some of a message's flags.

#include <optional>
#include <type_traits>

#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// New values for some of the seven mail flags; an absent value leaves that flag as it is.
struct FlagsPatch {
  std::optional<bool> seen;
  std::optional<bool> flagged;
  std::optional<bool> answered;
  std::optional<bool> forwarded;
  std::optional<bool> draft;
  std::optional<bool> deleted;
  std::optional<bool> junk;

  /// True when the patch changes nothing whatever flags it is applied to.
  bool empty() const;

  friend bool operator==(const FlagsPatch&, const FlagsPatch&) = default;
  friend constexpr auto describe(std::type_identity<FlagsPatch>) {
    using P = FlagsPatch;
    return reflect::record<P>({"FlagsPatch", reflect::kSupportModule}, reflect::field("seen", &P::seen),
                              reflect::field("flagged", &P::flagged),
                              reflect::field("answered", &P::answered),
                              reflect::field("forwarded", &P::forwarded), reflect::field("draft", &P::draft),
                              reflect::field("deleted", &P::deleted), reflect::field("junk", &P::junk));
  }
};

/// The flags after the patch: each present value replaces the flag, each absent one keeps it.
model::Flags apply(const FlagsPatch& patch, model::Flags flags);

}  // namespace quillpost_contracts::support
