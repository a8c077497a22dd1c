#include "quillpost_desktop/appearance.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace quillpost_desktop {
namespace {

TEST(Appearance, TheFrameFollowsThePagesThemeAndTheDesktopOnlyForSystem) {
  struct Case {
    std::string_view theme;
    std::optional<std::string_view> desktop;
    bool dark;
  };
  const Case cases[] = {
      {"dark", std::nullopt, true},   {"dark", "prefer-light", true},  {"light", "prefer-dark", false},
      {"light", std::nullopt, false}, {"system", "prefer-dark", true}, {"system", "prefer-light", false},
      {"system", "default", false},   {"system", std::nullopt, false}, {"sepia", "prefer-dark", true},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prefers_dark_variant(c.theme, c.desktop), c.dark)
        << c.theme << " / " << c.desktop.value_or("(none)");
  }
}

}  // namespace
}  // namespace quillpost_desktop
