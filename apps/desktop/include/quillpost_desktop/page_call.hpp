#pragma once
// The page's calls as they arrive through the script message handler, and the replies to them.

#include <expected>
#include <string>
#include <string_view>

namespace quillpost_desktop {

/// One call: {"cmd": <name>, "args": <object>} (absent args mean {}).
struct PageCall {
  std::string command;
  /// Compact JSON of the arguments object.
  std::string args_json;
};

/// Reads a call. Errors (texts the page receives as the failure): "Malformed command call".
std::expected<PageCall, std::string> parse_page_call(std::string_view message_json);

/// {"ok":true,"result":<result>}; a result that is not one JSON value answers a failure instead.
std::string ok_reply(std::string_view result_json);
/// {"ok":false,"error":<error>} where `error_json` is the error record or a JSON string; anything that
/// is not JSON is sent as a JSON string of its text.
std::string error_reply(std::string_view error_json);
/// {"ok":false,"error":"<text>"}.
std::string error_text_reply(std::string_view text);

}  // namespace quillpost_desktop
