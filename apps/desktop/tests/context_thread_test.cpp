// The thread that builds the program's context: its stack, and what happens when it cannot start.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <limits>

#include "quillpost_desktop/context_thread.hpp"

namespace quillpost_desktop {
namespace {

TEST(ContextThread, RunsTheWorkOnAThreadOfItsOwnWithAnEightMebibyteStack) {
  const pthread_t caller = pthread_self();
  bool other_thread = false;
  std::size_t stack = 0;
  ASSERT_TRUE(run_on_own_stack(kContextStackBytes, [&] {
    other_thread = pthread_equal(pthread_self(), caller) == 0;
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  }));
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, std::size_t{8388608});
  EXPECT_EQ(kContextStackBytes, std::size_t{8388608});
}

TEST(ContextThread, AThreadThatCannotBeCreatedRunsNothing) {
  bool ran = false;
  // No machine has room for a stack of half the address space.
  EXPECT_FALSE(run_on_own_stack(std::numeric_limits<std::size_t>::max() / 2, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quillpost_desktop
