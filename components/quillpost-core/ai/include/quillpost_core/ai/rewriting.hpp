#pragma once
// Rewriting a selected passage with the local model, checked so that the answer holds exactly the
// selection's facts and no names it lacks.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillpost_core/ai/ai_runtime.hpp"
#include "quillpost_core/ai/writing_help.hpp"

namespace quillpost_core::ai_runtime {

/// The preset's instruction. Errors: the input texts ("Select up to 16,000 characters to rewrite" ...).
std::expected<std::string, CoreError> check_rewrite_input(const RewriteInput& input);
/// The user content of a rewrite request: compact JSON, keys in byte order.
std::string rewrite_user_content(const RewriteInput& input, const std::string& instruction);
extern const char* const kRewriteSystemPrompt;

boost::asio::awaitable<std::expected<RewriteResult, CoreError>> rewrite_selection(ai::AiRuntimePtr runtime,
                                                                                  ai::AiStatePtr state,
                                                                                  RewriteInput input);

}  // namespace quillpost_core::ai_runtime
