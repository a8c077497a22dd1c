#pragma once
// Text placed inside a quoted full-text phrase.

#include <string>
#include <string_view>

namespace quillpost_store {

/// The text with every double quote doubled and every NUL byte made a space, nothing else
/// changed; the caller adds the phrase's surrounding quotes and binds the whole expression as a
/// parameter of MATCH.
std::string quote_fts_text(std::string_view text);

}  // namespace quillpost_store
