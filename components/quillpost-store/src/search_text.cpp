#include "quillpost_store/parts/search_text.hpp"

namespace quillpost_store {

std::string quote_fts_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '"') out.push_back('"');
    // The full-text query parser ends its input at a NUL byte, which would leave the phrase
    // open; a space separates the words on either side just as the indexer does.
    out.push_back(c == '\0' ? ' ' : c);
  }
  return out;
}

std::string alias_message_columns(std::string_view fragment) {
  constexpr std::string_view table = "messages.";
  std::string out;
  out.reserve(fragment.size());
  for (std::size_t at = 0;;) {
    const std::size_t found = fragment.find(table, at);
    if (found == std::string_view::npos) {
      out.append(fragment.substr(at));
      return out;
    }
    out.append(fragment.substr(at, found - at));
    out.append("m.");
    at = found + table.size();
  }
}

}  // namespace quillpost_store
