#pragma once

#include <array>
#include <string_view>

namespace quillpost_store::accounts {

/// The 64 icon names a profile may carry, in their fixed order.
const std::array<std::string_view, 64>& profile_icons();

/// The 64 colours a profile may carry ("#" and six upper-case hexadecimal digits).
const std::array<std::string_view, 64>& profile_colours();

/// Exact, case-sensitive membership.
bool is_profile_icon(std::string_view icon);
bool is_profile_colour(std::string_view colour);

}  // namespace quillpost_store::accounts
