#pragma once
// A task list as the server lists it.

#include <string>
#include <type_traits>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// One task list of a listing; the store turns it into a `TaskList`.
struct RemoteTaskList {
  identity::RemoteRef remote;
  std::string name;
  std::string colour;
  bool can_write = false;

  friend bool operator==(const RemoteTaskList&, const RemoteTaskList&) = default;
  friend constexpr auto describe(std::type_identity<RemoteTaskList>) {
    using R = RemoteTaskList;
    return reflect::record<R>({"RemoteTaskList", reflect::kSupportModule},
                              reflect::field("remote", &R::remote), reflect::field("name", &R::name),
                              reflect::field("colour", &R::colour),
                              reflect::field("can_write", &R::can_write));
  }
};

}  // namespace quillpost_contracts::support
