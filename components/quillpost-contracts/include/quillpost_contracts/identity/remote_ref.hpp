#pragma once
// Where an item lives on its server.

#include <optional>
#include <string>
#include <type_traits>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::identity {

struct RemoteRef {
  /// The account whose server holds the item.
  LocalId account_id;
  /// The server's identifier of the item, as the account's provider defines it.
  std::string remote_id;
  /// The server's revision marker (entity tag, change key); absent when the server gives none.
  std::optional<std::string> remote_rev;

  friend bool operator==(const RemoteRef&, const RemoteRef&) = default;
  friend constexpr auto describe(std::type_identity<RemoteRef>) {
    using R = RemoteRef;
    return reflect::record<R>(
        {"RemoteRef", reflect::kIdentityModule}, reflect::field("account_id", &R::account_id),
        reflect::field("remote_id", &R::remote_id), reflect::field("remote_rev", &R::remote_rev));
  }
};

/// Whether the reference names an item on its server: an item the server has not given an
/// identity yet carries an empty remote id.
[[nodiscard]] inline bool has_remote_id(const RemoteRef& ref) noexcept { return !ref.remote_id.empty(); }

}  // namespace quillpost_contracts::identity
