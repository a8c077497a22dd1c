#pragma once
// One task as its server holds it.

#include <string>
#include <type_traits>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// One task: server identity and the whole VTODO text (its UID is inside the text).
struct RemoteTask {
  identity::RemoteRef remote;
  std::string vtodo;

  friend bool operator==(const RemoteTask&, const RemoteTask&) = default;
  friend constexpr auto describe(std::type_identity<RemoteTask>) {
    using R = RemoteTask;
    return reflect::record<R>({"RemoteTask", reflect::kSupportModule}, reflect::field("remote", &R::remote),
                              reflect::field("vtodo", &R::vtodo));
  }
};

}  // namespace quillpost_contracts::support
