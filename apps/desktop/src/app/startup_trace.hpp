#pragma once
// Start-up milestones for the start-up benchmark: with QUILLPOST_STARTUP_TRACE set, each milestone is
// written to the standard error stream as "quillpost-trace <name> <wall clock ms> <detail>".

#include <string_view>

namespace quillpost_desktop {

bool startup_trace_enabled();
void startup_trace(std::string_view milestone, std::string_view detail);

}  // namespace quillpost_desktop
