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

}  // namespace quillpost_store
