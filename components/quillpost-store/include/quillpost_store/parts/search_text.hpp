#pragma once
// Text rewrites used when SQL text is assembled: a text placed inside a quoted full-text phrase, and a
// fragment written for the table `messages` used under the alias `m`.

#include <string>
#include <string_view>

namespace quillpost_store {

/// The text with every double quote doubled and every NUL byte made a space, nothing else
/// changed; the caller adds the phrase's surrounding quotes and binds the whole expression as a
/// parameter of MATCH.
std::string quote_fts_text(std::string_view text);

/// The fragment with every "messages." replaced by "m.", left to right and without overlap; nothing else
/// changed. For a query that names the table `messages m`.
std::string alias_message_columns(std::string_view fragment);

}  // namespace quillpost_store
