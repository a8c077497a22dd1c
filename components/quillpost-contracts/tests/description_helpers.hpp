// Lookups into a type registry that the description tests share.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/describe_type.hpp"

namespace quillpost_contracts::model::test_helpers {

// The registration of a model type by its name without the namespace; throws when it is missing.
inline const types::Registration& registered(const types::TypeRegistry& registry, std::string_view name) {
  const auto* entry = registry.find(std::string("quillpost_contracts::model::") + std::string(name));
  if (entry == nullptr) throw std::runtime_error("not registered: " + std::string(name));
  return *entry;
}

inline std::vector<std::string> field_names(const types::RecordDesc& record) {
  std::vector<std::string> names;
  for (const auto& f : record.fields.fields) names.push_back(f.name);
  return names;
}

inline std::vector<std::string> variant_names(const types::EnumDesc& e) {
  std::vector<std::string> names;
  for (const auto& v : e.variants) names.push_back(v.name);
  return names;
}

}  // namespace quillpost_contracts::model::test_helpers
