#pragma once
// The module name of the mail views' records (account discovery's among them).

#include <string_view>

namespace quillpost_core::views {

inline constexpr std::string_view kViewsModule = "quillpost_core::views";

}  // namespace quillpost_core::views
