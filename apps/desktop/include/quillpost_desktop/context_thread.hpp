#pragma once
// The program's context (its windows, policy and asset table) is put together on a thread of its own with a
// large stack, before the application is built.

#include <cstddef>
#include <functional>
#include <string_view>

namespace quillpost_desktop {

/// The stack of the thread that builds the program's context: 8 MiB.
inline constexpr std::size_t kContextStackBytes = std::size_t{8} * 1024 * 1024;

/// The failure texts of that thread, and the status the program ends with after either.
inline constexpr std::string_view kContextThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextBuildFailed =
    "The generated application context failed during creation";
inline constexpr int kContextFailureStatus = 101;

/// Runs `work` on a new thread whose stack is `stack_bytes` long and waits for it to end. False when the
/// thread cannot be created; `work` has not run then.
bool run_on_own_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace quillpost_desktop
