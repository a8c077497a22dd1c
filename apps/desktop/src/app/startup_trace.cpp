#include "startup_trace.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace quillpost_desktop {

bool startup_trace_enabled() {
  static const bool enabled = std::getenv("QUILLPOST_STARTUP_TRACE") != nullptr;
  return enabled;
}

void startup_trace(std::string_view milestone, std::string_view detail) {
  if (!startup_trace_enabled()) return;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::cerr << "quillpost-trace " << milestone << ' ' << now << ' ' << detail << std::endl;
}

}  // namespace quillpost_desktop
