#pragma once
// The interface's TypeScript bindings (web/src/bindings.ts), written from the type registry: one type per
// named record, one typed wrapper per command, the event payload map.

#include <string>

#include "quillpost_ipc/bridge_registry.hpp"

namespace quillpost_ipc {

/// The whole text of bindings.ts. Deterministic: the same registry gives the same bytes.
std::string render_bindings_ts(const BridgeRegistry& registry);

}  // namespace quillpost_ipc
