#pragma once
// The answer of one calendar synchronization.

#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/support/remote_event.hpp"

namespace quillpost_contracts::support {

/// What changed in one collection since the checkpoint the caller passed. The caller stores
/// `created` and `updated` alike, so a provider may put every changed item into `created`.
struct EventChanges {
  /// Items the caller does not know yet, or every item of a full listing.
  std::vector<RemoteEvent> created;
  /// Items that changed since the checkpoint.
  std::vector<RemoteEvent> updated;
  /// Server identifiers of items that no longer exist.
  std::vector<std::string> removed;
  /// The provider's new opaque checkpoint, passed back on the next synchronization.
  std::string checkpoint;
  /// Server identifiers of items the provider holds but could not read: left out of this answer, and
  /// of `removed`, so that the caller keeps what it has of them. Empty for most providers.
  std::vector<std::string> unreadable;
  /// Server identifiers of items listed but left for a later synchronization, this one having read as much
  /// as one may: left out of this answer and of `removed`, so that the caller keeps what it has of them; the
  /// checkpoint has them read next time. Empty for most providers.
  std::vector<std::string> deferred;

  friend bool operator==(const EventChanges&, const EventChanges&) = default;
  friend constexpr auto describe(std::type_identity<EventChanges>) {
    using R = EventChanges;
    return reflect::record<R>(
        {"EventChanges", reflect::kSupportModule}, reflect::field("created", &R::created),
        reflect::field("updated", &R::updated), reflect::field("removed", &R::removed),
        reflect::field("checkpoint", &R::checkpoint), reflect::field("unreadable", &R::unreadable),
        reflect::field("deferred", &R::deferred, reflect::kDefaultWhenMissing));
  }
};

}  // namespace quillpost_contracts::support
