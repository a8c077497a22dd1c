#pragma once
// Character classes and cutting of instruction text, shared by the instruction readings.

#include <string>
#include <string_view>
#include <vector>

namespace quillpost_core::ai_runtime::assistant::detail {

/// The characters of UTF-8 text; a byte that starts no valid sequence counts as U+FFFD.
std::u32string characters(std::string_view text);
std::string utf8(std::u32string_view text);

bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
bool is_white(char32_t c);

/// Every character through its full Unicode lower-case mapping, one character at a time.
std::string lower(std::string_view text);

/// Pieces of `text` between characters for which `separates` holds; empty pieces dropped.
template <class Separates>
std::vector<std::string> cut(std::string_view text, Separates separates) {
  std::vector<std::string> out;
  std::u32string piece;
  for (char32_t c : characters(text)) {
    if (separates(c)) {
      if (!piece.empty()) out.push_back(utf8(piece));
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) out.push_back(utf8(piece));
  return out;
}

/// `text` without its leading white space.
std::string_view trim_start(std::string_view text);
/// `text` without white space at either end.
std::string_view trim(std::string_view text);

bool contains(std::string_view text, std::string_view phrase);
bool all_ascii_digits(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace quillpost_core::ai_runtime::assistant::detail
