#pragma once
// Route links of the program's own scheme: quillpost://message/<id> and quillpost://event/<id>.

#include <optional>
#include <string>
#include <string_view>

#include "quillpost_contracts/identity/local_id.hpp"

namespace quillpost_desktop {

/// A stored item named by a route link.
struct AppRoute {
  enum class Kind { Message, Event };
  Kind kind = Kind::Message;
  quillpost_contracts::identity::LocalId id;

  friend bool operator==(const AppRoute&, const AppRoute&) = default;
};

/// Reads a route link with the store's item-link reader (`quillpost_store::parse_item_link`).
std::optional<AppRoute> parse_app_route(std::string_view link);

/// "message" or "event".
std::string_view route_kind_name(AppRoute::Kind kind);

}  // namespace quillpost_desktop
