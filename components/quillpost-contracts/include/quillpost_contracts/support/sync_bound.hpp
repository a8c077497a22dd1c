#pragma once
// The bound of a bounded folder synchronization.

#include <cstdint>
#include <type_traits>

#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_contracts::support {

/// A day count and the cutoff instant that goes with it: messages that arrived before the
/// cutoff lie outside the synchronization.
struct SyncBound {
  std::uint16_t days = 0;
  DateTime cutoff;

  friend bool operator==(const SyncBound&, const SyncBound&) = default;
  friend constexpr auto describe(std::type_identity<SyncBound>) {
    using R = SyncBound;
    return reflect::record<R>({"SyncBound", reflect::kSupportModule}, reflect::field("days", &R::days),
                              reflect::field("cutoff", &R::cutoff));
  }
};

}  // namespace quillpost_contracts::support
