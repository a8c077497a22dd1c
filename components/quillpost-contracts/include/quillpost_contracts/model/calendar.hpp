#pragma once
// One calendar of an account.

#include <optional>
#include <string>
#include <type_traits>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::model {

/// A calendar as the store keeps it; the store builds it from the provider's listing.
struct Calendar {
  identity::LocalId id;
  /// The account that owns the calendar.
  identity::LocalId account_id;
  std::string name;
  /// A hexadecimal colour text such as "#4285F4", as the server or provider supplies it; the
  /// colour the user picks for display is kept apart from this record.
  std::string colour;
  /// The calendar's identity on its server.
  identity::RemoteRef remote;
  /// The provider's opaque synchronisation checkpoint; absent before the first synchronisation.
  std::optional<std::string> sync_token;
  bool is_default = false;
  /// Events may be created, changed and deleted in this calendar.
  bool can_write = false;
  /// The calendar belongs to someone else and is shared with the user.
  bool is_shared = false;
  /// The owner of a shared calendar, as the server names it.
  std::optional<std::string> owner;

  friend bool operator==(const Calendar&, const Calendar&) = default;
  friend constexpr auto describe(std::type_identity<Calendar>) {
    using R = Calendar;
    return reflect::record<R>({"Calendar", reflect::kModelModule}, reflect::field("id", &R::id),
                              reflect::field("account_id", &R::account_id), reflect::field("name", &R::name),
                              reflect::field("colour", &R::colour), reflect::field("remote", &R::remote),
                              reflect::field("sync_token", &R::sync_token),
                              reflect::field("is_default", &R::is_default),
                              reflect::field("can_write", &R::can_write),
                              reflect::field("is_shared", &R::is_shared), reflect::field("owner", &R::owner));
  }
};

}  // namespace quillpost_contracts::model
