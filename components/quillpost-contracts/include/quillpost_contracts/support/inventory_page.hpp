#pragma once
// One page of a folder's message inventory.

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// The answer of `migration_inventory_page`.
struct InventoryPage {
  /// The messages of this page, in the provider's inventory order.
  std::vector<identity::RemoteRef> items;
  /// The opaque cursor of the next page, passed back unchanged; absent on the last page.
  std::optional<std::string> next_cursor;

  friend bool operator==(const InventoryPage&, const InventoryPage&) = default;
  friend constexpr auto describe(std::type_identity<InventoryPage>) {
    using R = InventoryPage;
    return reflect::record<R>({"InventoryPage", reflect::kSupportModule}, reflect::field("items", &R::items),
                              reflect::field("next_cursor", &R::next_cursor));
  }
};

}  // namespace quillpost_contracts::support
