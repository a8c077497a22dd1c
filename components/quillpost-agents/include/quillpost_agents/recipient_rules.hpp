#pragma once
// The rules for the exact recipient addresses that an agent grant may send to.

#include <string_view>

namespace quillpost_agents {

/// Whether an address text holds a character no exact recipient address may hold: a control character
/// (U+0000-U+001F, U+007F-U+009F), a white-space character (U+0020, U+00A0, U+1680, U+2000-U+200A, U+2028,
/// U+2029, U+202F, U+205F, U+3000) or one of "*", ",", ";", "<", ">". The empty text holds none. A text that
/// is not UTF-8 counts as holding one: its characters cannot be checked.
bool address_has_forbidden_character(std::string_view address);

}  // namespace quillpost_agents
