#pragma once
// An address book as the server lists it.

#include <string>
#include <type_traits>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/contact.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// One address book of a listing; the store turns it into an `AddressBook`.
struct RemoteAddressBook {
  std::string name;
  identity::RemoteRef remote;
  bool is_default = false;
  bool can_write = false;
  /// A personal address book or a directory.
  model::AddressBookKind kind = model::AddressBookKind::Personal;

  friend bool operator==(const RemoteAddressBook&, const RemoteAddressBook&) = default;
  friend constexpr auto describe(std::type_identity<RemoteAddressBook>) {
    using R = RemoteAddressBook;
    return reflect::record<R>({"RemoteAddressBook", reflect::kSupportModule},
                              reflect::field("name", &R::name), reflect::field("remote", &R::remote),
                              reflect::field("is_default", &R::is_default),
                              reflect::field("can_write", &R::can_write), reflect::field("kind", &R::kind));
  }
};

}  // namespace quillpost_contracts::support
