#pragma once
// The page's calls as they arrive through the script message handler, and the replies to them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillpost_desktop {

/// One call: {"cmd": <name>, "args": <object>} (absent args mean {}).
struct PageCall {
  std::string command;
  /// Compact JSON of the arguments object.
  std::string args_json;
  /// The label of the window whose page sent the call; the shell sets it, the message never does.
  std::string window;
};

/// The frame a call was sent from, as the relay in the shell's own script world stamps it on every call
/// ("from": {"top": <the frame is its window's top frame>, "url": <the frame's address>}). Page and mail
/// content cannot run in that world, so the stamp is the relay's own.
struct PageCallSender {
  bool top = false;
  std::string url;
};

/// Reads the stamp of a call; a call without one, or with one of another shape, has no sender.
std::optional<PageCallSender> page_call_sender(std::string_view message_json);

/// Whether a call may reach the commands: stamped by the relay as sent from the top frame of one of the
/// program's own pages.
bool from_app_top_frame(std::string_view message_json);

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
