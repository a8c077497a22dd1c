#pragma once
// One calendar resource as its server holds it.

#include <string>
#include <type_traits>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// One calendar resource: a single appointment, or a series with its detached occurrences.
struct RemoteEvent {
  /// The server identity and revision of the resource.
  identity::RemoteRef remote;
  /// The iCalendar UID.
  std::string uid;
  /// The whole iCalendar text.
  std::string ical;

  friend bool operator==(const RemoteEvent&, const RemoteEvent&) = default;
  friend constexpr auto describe(std::type_identity<RemoteEvent>) {
    using R = RemoteEvent;
    return reflect::record<R>({"RemoteEvent", reflect::kSupportModule}, reflect::field("remote", &R::remote),
                              reflect::field("uid", &R::uid), reflect::field("ical", &R::ical));
  }
};

}  // namespace quillpost_contracts::support
