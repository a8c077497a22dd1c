/*
 * Turns an error record into a JSON tree, falling back to the exception's text, and then to null,
 * if building it throws.
 */
#include "quillpost_contracts/json/error_record.hpp"

#include <exception>

#include "quillpost_contracts/json/tree.hpp"

namespace quillpost_contracts::json {

nlohmann::json error_record_to_tree(ErrorRecord error) noexcept {
  try {
    return to_tree(error);
  } catch (const std::exception& e) {
    try {
      return std::string(e.what());
    } catch (...) {
      return nullptr;
    }
  }
}

}  // namespace quillpost_contracts::json
