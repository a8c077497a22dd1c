#pragma once
// Registration of every shared type with the interface's type registry.

#include "quillpost_contracts/type_registry.hpp"

namespace quillpost_contracts {

/// Registers the 74 shared types of the identity, model, support and provider modules (and,
/// through their fields, the standard types they use). Registering twice changes nothing.
void register_shared_types(types::TypeRegistry& registry);

}  // namespace quillpost_contracts
