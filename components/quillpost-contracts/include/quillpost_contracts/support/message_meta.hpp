#pragma once
// The metadata an imported message copy receives.

#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_contracts::support {

/// Arrival time, flags and keywords to give an imported copy; kept by the transfer engine for
/// every source message of a mail transfer.
struct MessageMeta {
  DateTime received_at;
  model::Flags flags;
  std::vector<std::string> keywords;

  friend bool operator==(const MessageMeta&, const MessageMeta&) = default;
  friend constexpr auto describe(std::type_identity<MessageMeta>) {
    using R = MessageMeta;
    return reflect::record<R>({"MessageMeta", reflect::kSupportModule},
                              reflect::field("received_at", &R::received_at),
                              reflect::field("flags", &R::flags), reflect::field("keywords", &R::keywords));
  }
};

}  // namespace quillpost_contracts::support
