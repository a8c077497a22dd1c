#pragma once
// The script that hands an event to a page.

#include <expected>
#include <string>
#include <string_view>

namespace quillpost_desktop {

/// Builds `window.__quillpostDispatch(<name>, <payload>)` for evaluation in a web view. The name
/// becomes a JSON string; the payload must be one complete JSON value and is written again by the
/// JSON writer (ASCII only, so no line separator or stray byte can reach the script), never spliced
/// as it came. Errors: "Event payload is not JSON" for anything that is not exactly one JSON value.
std::expected<std::string, std::string> dispatch_script(std::string_view event,
                                                        std::string_view payload_json);

}  // namespace quillpost_desktop
