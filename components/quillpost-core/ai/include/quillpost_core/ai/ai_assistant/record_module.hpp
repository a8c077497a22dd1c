#pragma once
// The module name that the assistant's records carry in their reflected descriptions.

#include "quillpost_contracts/model/assistant.hpp"

namespace quillpost_core::ai_assistant {

using quillpost_contracts::model::kAssistantModule;

}  // namespace quillpost_core::ai_assistant
