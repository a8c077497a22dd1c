#pragma once
// New flags and keywords of a message the caller already holds.

#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// One element of `MailChanges::flag_updates`.
struct RemoteMessageUpdate {
  /// The message; its `remote_rev` replaces the stored revision.
  identity::RemoteRef remote;
  /// The message's keywords now.
  std::vector<std::string> keywords;
  /// The seven flags now.
  model::Flags flags;

  friend bool operator==(const RemoteMessageUpdate&, const RemoteMessageUpdate&) = default;
  friend constexpr auto describe(std::type_identity<RemoteMessageUpdate>) {
    using R = RemoteMessageUpdate;
    return reflect::record<R>({"RemoteMessageUpdate", reflect::kSupportModule},
                              reflect::field("remote", &R::remote), reflect::field("keywords", &R::keywords),
                              reflect::field("flags", &R::flags));
  }
};

}  // namespace quillpost_contracts::support
