/*
 * Turns a CoreError into a JSON tree; if that throws a standard exception, the result is its text,
 * or null when even that fails.
 */
#include "quillpost_core/object/core_error_json.hpp"

#include <exception>
#include <string>

#include "quillpost_contracts/json/tree.hpp"

namespace quillpost_core {

nlohmann::json core_error_to_json_value(CoreError error) noexcept {
  try {
    return quillpost_contracts::json::to_tree(error);
  } catch (const std::exception& e) {
    try {
      return std::string(e.what());
    } catch (...) {
      return nullptr;
    }
  }
}

}  // namespace quillpost_core
