#pragma once
// Moving a calendar time by a number of seconds, for tests that build events and reminders around one
// moment.

#include <cstdint>

#include "quillpost_contracts/time.hpp"

namespace quillpost_core::testing {

inline quillpost_contracts::DateTime plus(quillpost_contracts::DateTime t, std::int64_t seconds) {
  return quillpost_contracts::DateTime{t.unix_seconds + seconds, t.nanos};
}

}  // namespace quillpost_core::testing
