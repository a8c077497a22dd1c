#pragma once
// One contact as its server holds it.

#include <string>
#include <type_traits>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// One contact: server identity, vCard UID and the whole vCard text.
struct RemoteContact {
  identity::RemoteRef remote;
  std::string uid;
  std::string vcard;

  friend bool operator==(const RemoteContact&, const RemoteContact&) = default;
  friend constexpr auto describe(std::type_identity<RemoteContact>) {
    using R = RemoteContact;
    return reflect::record<R>({"RemoteContact", reflect::kSupportModule},
                              reflect::field("remote", &R::remote), reflect::field("uid", &R::uid),
                              reflect::field("vcard", &R::vcard));
  }
};

}  // namespace quillpost_contracts::support
