#pragma once
// File helpers of the local AI's sources.

#include <expected>
#include <filesystem>
#include <string_view>

#include "quillpost_core/core_error.hpp"

namespace quillpost_core::ai {

/// Writes `content` to `dir`/`name` so that it survives a crash: a temporary file beside it, flushed,
/// renamed over the old one, and the directory flushed. Errors: "AI model files could not be accessed".
std::expected<void, CoreError> write_file_durably(const std::filesystem::path& dir, std::string_view name,
                                                  std::string_view content);

struct AiState;
/// Drops every verified mark (after model files were deleted).
void forget_verified_marks(const AiState& state);

}  // namespace quillpost_core::ai
