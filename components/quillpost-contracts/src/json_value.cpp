#include "quillpost_contracts/model/json_value.hpp"

namespace quillpost_contracts::model {

const JsonValue* JsonValue::find(std::string_view key) const {
  const auto* object = if_object();
  if (object == nullptr) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

}  // namespace quillpost_contracts::model
