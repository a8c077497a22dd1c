#pragma once
// The new server identities after a prepared folder change was carried out.

#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// One item's reference before and after a folder change.
struct RemappedRef {
  /// A copy of the reference passed in.
  identity::RemoteRef from;
  /// The item's reference now.
  identity::RemoteRef to;

  friend bool operator==(const RemappedRef&, const RemappedRef&) = default;
  friend constexpr auto describe(std::type_identity<RemappedRef>) {
    using R = RemappedRef;
    return reflect::record<R>({"RemappedRef", reflect::kSupportModule}, reflect::field("from", &R::from),
                              reflect::field("to", &R::to));
  }
};

/// The answer of `apply_folder_plan`: the moved folders and messages, each list in the order of
/// its input.
struct FolderPlanOutcome {
  std::vector<RemappedRef> folders;
  std::vector<RemappedRef> messages;

  friend bool operator==(const FolderPlanOutcome&, const FolderPlanOutcome&) = default;
  friend constexpr auto describe(std::type_identity<FolderPlanOutcome>) {
    using R = FolderPlanOutcome;
    return reflect::record<R>({"FolderPlanOutcome", reflect::kSupportModule},
                              reflect::field("folders", &R::folders),
                              reflect::field("messages", &R::messages));
  }
};

}  // namespace quillpost_contracts::support
