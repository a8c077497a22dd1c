#pragma once
// An appointment brought over again by a calendar transfer.

#include <string>
#include <type_traits>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// The transfer data of `import_transfer_event`: the event an earlier import created in the
/// destination calendar (its reference and revision at that time) and the iCalendar text to
/// bring over.
struct EventTransfer {
  identity::RemoteRef receipt;
  std::string ical;

  friend bool operator==(const EventTransfer&, const EventTransfer&) = default;
  friend constexpr auto describe(std::type_identity<EventTransfer>) {
    using R = EventTransfer;
    return reflect::record<R>({"EventTransfer", reflect::kSupportModule},
                              reflect::field("receipt", &R::receipt), reflect::field("ical", &R::ical));
  }
};

}  // namespace quillpost_contracts::support
