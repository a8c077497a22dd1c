#pragma once
// Links that name a stored item to open: quillpost://message/<id> and quillpost://event/<id>.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "quillpost_contracts/identity/local_id.hpp"

namespace quillpost_store {

enum class ItemLinkKind : std::uint8_t { Message = 0, Event = 1 };

/// Reads an item link: exactly "quillpost://", then "message" or "event", "/", and a row id of
/// ASCII digits without a leading zero, 1 to 9223372036854775807, with nothing after it.
/// Anything else gives nothing.
std::optional<std::pair<ItemLinkKind, quillpost_contracts::identity::LocalId>> parse_item_link(
    std::string_view link);

}  // namespace quillpost_store
