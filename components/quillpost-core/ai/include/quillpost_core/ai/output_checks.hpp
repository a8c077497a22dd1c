#pragma once
// The checks every answer of the local model passes before the user sees it: facts (numbers, dates,
// addresses, links, placeholders) that the source does not hold are refused, and facts the source holds
// must not be lost. The checks compare strings cut out by fixed character rules; they do not read language,
// and a refusal is one fixed message. Text rules (white space, lower case, character counts) are
// Unicode's, through ICU.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::ai_runtime {

/// Lower-cases by Unicode's full rules, the same in every language (the root locale).
std::string unicode_lower(std::string_view text);
/// Removes Unicode white space at both ends.
std::string_view unicode_trim(std::string_view text);
/// Characters (code points) of a UTF-8 text.
std::size_t unicode_length(std::string_view text);

std::vector<std::string> fact_tokens(std::string_view text);
std::vector<std::string> number_runs(std::string_view text);
std::vector<std::string> link_tokens(std::string_view text);
std::expected<void, CoreError> check_rewrite_output(std::string_view source, std::string_view answer);
std::expected<void, CoreError> check_draft_output(std::string_view grounding, std::string_view answer);
std::expected<void, CoreError> check_expanded_notes(const std::vector<std::string>& points,
                                                    std::string_view answer);
std::expected<void, CoreError> check_subject_output(std::string_view subject,
                                                    std::string_view current_subject);

}  // namespace quillpost_core::ai_runtime
