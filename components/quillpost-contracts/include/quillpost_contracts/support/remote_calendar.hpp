#pragma once
// A calendar as the server lists it.

#include <optional>
#include <string>
#include <type_traits>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// One calendar of a listing; the store turns it into a `Calendar`.
struct RemoteCalendar {
  /// Display name.
  std::string name;
  /// The server's colour text ("#4285F4"); providers supply their own default when the server
  /// has none.
  std::string colour;
  /// The calendar's identity and revision on the server.
  identity::RemoteRef remote;
  /// The account's default calendar.
  bool is_default = false;
  /// Items may be created, changed and deleted.
  bool can_write = false;
  /// The calendar belongs to someone else.
  bool is_shared = false;
  /// The owner of a shared calendar.
  std::optional<std::string> owner;

  friend bool operator==(const RemoteCalendar&, const RemoteCalendar&) = default;
  friend constexpr auto describe(std::type_identity<RemoteCalendar>) {
    using R = RemoteCalendar;
    return reflect::record<R>({"RemoteCalendar", reflect::kSupportModule}, reflect::field("name", &R::name),
                              reflect::field("colour", &R::colour), reflect::field("remote", &R::remote),
                              reflect::field("is_default", &R::is_default),
                              reflect::field("can_write", &R::can_write),
                              reflect::field("is_shared", &R::is_shared), reflect::field("owner", &R::owner));
  }
};

}  // namespace quillpost_contracts::support
