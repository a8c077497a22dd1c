/*
 * Maps a message's importance to two header values, one a word and the other a number in which 1
 * is the most urgent.
 */
#include "quillpost_contracts/support/compose_options.hpp"

namespace quillpost_contracts::support {

std::string_view importance_header_value(model::Importance priority) {
  switch (priority) {
    case model::Importance::Low:
      return "low";
    case model::Importance::High:
      return "high";
    // Normal leaves the switch, so a value outside the enumerators also yields "normal".
    case model::Importance::Normal:
      break;
  }
  return "normal";
}

std::string_view x_priority_value(model::Importance priority) {
  switch (priority) {
    case model::Importance::Low:
      return "5";
    case model::Importance::High:
      return "1";
    case model::Importance::Normal:
      break;
  }
  return "3";
}

}  // namespace quillpost_contracts::support
