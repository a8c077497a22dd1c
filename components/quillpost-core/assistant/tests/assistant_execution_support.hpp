#pragma once
// What tests that confirm assistant plans hand execution as its local AI switch: always on.

namespace quillpost_core::testing {

inline bool always_enabled() { return true; }

}  // namespace quillpost_core::testing
