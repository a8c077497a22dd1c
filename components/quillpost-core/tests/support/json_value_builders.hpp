#pragma once
// Short builders of JSON values, for tests that hand the core account patches and settings.

#include <cstdint>
#include <string>
#include <utility>

#include "quillpost_contracts/model/json_value.hpp"

namespace quillpost_core::testing {

inline quillpost_contracts::model::JsonValue object(quillpost_contracts::model::JsonValue::Object members) {
  return quillpost_contracts::model::JsonValue{std::move(members)};
}
inline quillpost_contracts::model::JsonValue text(std::string t) {
  return quillpost_contracts::model::JsonValue{std::move(t)};
}
inline quillpost_contracts::model::JsonValue number(std::uint64_t n) {
  return quillpost_contracts::model::JsonValue{quillpost_contracts::model::JsonNumber(n)};
}

}  // namespace quillpost_core::testing
