#include "quillpost_contracts/type_registry.hpp"

namespace quillpost_contracts::types {

DescBox::DescBox() : ptr_(std::make_unique<TypeDesc>()) {}
DescBox::DescBox(TypeDesc desc) : ptr_(std::make_unique<TypeDesc>(std::move(desc))) {}
DescBox::DescBox(const DescBox& other) : ptr_(std::make_unique<TypeDesc>(*other.ptr_)) {}
DescBox& DescBox::operator=(const DescBox& other) {
  if (this != &other) ptr_ = std::make_unique<TypeDesc>(*other.ptr_);
  return *this;
}
DescBox::~DescBox() = default;
bool operator==(const DescBox& a, const DescBox& b) { return *a.ptr_ == *b.ptr_; }

TypeDesc TypeRegistry::reference(std::string_view path, std::vector<GenericArg> generics, bool is_inline,
                                 RegisterFn register_fn) {
  if (entries_.find(path) == entries_.end()) {
    // Insert first, so a type that refers to itself finds its registration under way.
    auto [it, inserted] = entries_.emplace(std::string(path), Registration{});
    order_.emplace_back(it->first);
    Registration filled;
    register_fn(*this, filled);
    // `register_fn` may have added entries; the map's nodes stay put, so `it` is still valid.
    it->second = std::move(filled);
  }
  return TypeDesc{ReferenceDesc{std::string(path), std::move(generics), is_inline}};
}

std::vector<const Registration*> TypeRegistry::in_reference_order() const {
  std::vector<const Registration*> out;
  out.reserve(order_.size());
  for (std::string_view path : order_) out.push_back(&entries_.find(path)->second);
  return out;
}

const Registration* TypeRegistry::find(std::string_view path) const {
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace quillpost_contracts::types
