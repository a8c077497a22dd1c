#pragma once
// The module name that the assistant's records carry in their reflected descriptions.

#include <string_view>

namespace quillpost_core::ai_assistant {

inline constexpr std::string_view kAssistantModule = "quillpost_core::ai_assistant";

}  // namespace quillpost_core::ai_assistant
