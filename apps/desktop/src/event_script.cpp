#include "quillpost_desktop/event_script.hpp"

#include <nlohmann/json.hpp>

namespace quillpost_desktop {

std::expected<std::string, std::string> dispatch_script(std::string_view event,
                                                        std::string_view payload_json) {
  nlohmann::json payload;
  try {
    payload = nlohmann::json::parse(payload_json.begin(), payload_json.end());
  } catch (const nlohmann::json::exception&) {
    return std::unexpected("Event payload is not JSON");
  }
  // Written again as ASCII: escapes every control character, U+2028/U+2029 and every non-ASCII
  // character, and replaces invalid UTF-8, so the script holds exactly one JSON value.
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  const std::string name = nlohmann::json(std::string(event)).dump(-1, ' ', true, kReplace);
  const std::string value = payload.dump(-1, ' ', true, kReplace);
  std::string script = "window.__quillpostDispatch&&window.__quillpostDispatch(";
  script += name;
  script += ',';
  script += value;
  script += ");";
  return script;
}

}  // namespace quillpost_desktop
