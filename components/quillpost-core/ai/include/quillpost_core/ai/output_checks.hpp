#pragma once
// The checks every answer of the local model passes before the user sees it: facts (numbers, dates,
// addresses, links, placeholders) and names that the source does not hold are refused, and facts the
// source holds must not be lost. A refusal names the word or fact it refused. Text rules (white space, lower
// case, character counts) are Unicode's, through ICU.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::ai_runtime {

/// Lower-cases by Unicode's full rules.
std::string unicode_lower(std::string_view text);
/// Removes Unicode white space at both ends.
std::string_view unicode_trim(std::string_view text);
/// Characters (code points) of a UTF-8 text.
std::size_t unicode_length(std::string_view text);

std::vector<std::string> fact_tokens(std::string_view text);
std::vector<std::string> number_runs(std::string_view text);
std::vector<std::string> link_tokens(std::string_view text);
/// The names the model may have invented: capitalised words that the source lacks in any letter case,
/// where a capital marks a name. That is after a greeting ("Dear", "Hallo", "Bonjour", ...) or a form of
/// address ("Mr", "Frau", "Sr.", ...) in every language, and in mid-sentence unless the text capitalises
/// its nouns (German). Polite pronouns, "I" and its contractions, abbreviations in capitals, closing
/// phrases and the English names of days, months and languages are ordinary words, never names.
/// Known names are the words of the source, the words of `people` (display names: the recipients', the
/// user's own, those of the conversation) and the parts of every e-mail address among them ("bob" and
/// "smith" of "bob.smith@example.test").
std::vector<std::string> unsupported_names(std::string_view source, std::string_view answer,
                                           const std::vector<std::string>& people = {});

std::expected<void, CoreError> check_rewrite_output(std::string_view source, std::string_view answer);
/// `people`: names and addresses the answer may name besides those of the grounding (see
/// `unsupported_names`).
std::expected<void, CoreError> check_draft_output(std::string_view grounding, std::string_view answer,
                                                  const std::vector<std::string>& people = {});
std::expected<void, CoreError> check_expanded_notes(const std::vector<std::string>& points,
                                                    std::string_view answer);
std::expected<void, CoreError> check_subject_output(std::string_view subject,
                                                    std::string_view current_subject);

}  // namespace quillpost_core::ai_runtime
