// Prints web/src/bindings.ts to standard output (scripts/gen-bindings writes it into the tree).

#include <cstdio>

#include "quillpost_ipc/bindings_ts.hpp"
#include "quillpost_ipc/bridge_registry.hpp"

int main() {
  const auto text = quillpost_ipc::render_bindings_ts(quillpost_ipc::build_bridge_registry());
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
