// The launcher count is published once per change, not on every pass of the new mail watcher.

#include "quillpost_desktop/launcher_badge.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quillpost_desktop {
namespace {

TEST(LauncherBadge, PublishesEachChangeOnce) {
  LauncherBadge badge;
  struct Pass {
    std::int64_t count;
    bool publish;
  };
  // The first pass publishes even no count (the launcher may show one from an earlier run); 0 and a
  // negative count both mean no badge.
  const std::vector<Pass> passes = {{0, true},  {0, false}, {-1, false}, {3, true},   {3, false},
                                    {3, false}, {4, true},  {0, true},   {-2, false}, {1, true}};
  for (std::size_t i = 0; i < passes.size(); ++i) {
    EXPECT_EQ(badge.changes(passes[i].count), passes[i].publish) << "pass " << i;
    if (badge.changes(passes[i].count)) badge.published(passes[i].count);
  }
}

TEST(LauncherBadge, ACountNotPublishedIsAskedAgain) {
  // No main window yet: the shell publishes nothing, and the next pass with the same count tries again.
  LauncherBadge badge;
  EXPECT_TRUE(badge.changes(5));
  EXPECT_TRUE(badge.changes(5));
  badge.published(5);
  EXPECT_FALSE(badge.changes(5));
}

}  // namespace
}  // namespace quillpost_desktop
