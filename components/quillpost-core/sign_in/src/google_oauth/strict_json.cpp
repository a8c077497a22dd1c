/*
 * Parses JSON with the shared limited parser while a callback records the member names of each
 * open object, and reads optional string members from the result.
 */
#include "google_oauth/strict_json.hpp"

#include <set>
#include <string>
#include <vector>

#include "quillpost_contracts/json/limited_parse.hpp"

namespace quillpost_core::sign_in_json {

std::optional<nlohmann::json> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  bool refused = false;
  auto check = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
        keys.emplace_back();
        break;
      case Event::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Event::key:
        // Each open object has its own set: {"a":{"a":1}} passes, {"a":1,"a":2} is refused.
        if (keys.empty() || !keys.back().insert(parsed.get<std::string>()).second) refused = true;
        break;
      default:
        break;
    }
    // Returning false would make the parser drop just this element, so refusal goes through the
    // flag.
    return true;
  };
  nlohmann::json value = quillpost_contracts::json::parse_limited_or_discarded(text, check);
  if (refused || value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::string> optional_text(const nlohmann::json& object, const char* name, bool& wrong_type) {
  auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  if (!found->is_string()) {
    // Set but never cleared, so one flag can cover several reads.
    wrong_type = true;
    return std::nullopt;
  }
  return found->get<std::string>();
}

}  // namespace quillpost_core::sign_in_json
