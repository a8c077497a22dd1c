#include "quillpost_contracts/provider/account_kind_registry.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace quillpost_contracts::provider {

using model::AccountKind;

AccountKindRegistry::AccountKindRegistry() {
  for (std::uint8_t code = 0; code < defaults_.size(); ++code) {
    defaults_[code].kind = static_cast<AccountKind>(code);
  }
}

std::expected<AccountKindRegistry, std::string> AccountKindRegistry::create(
    std::vector<AccountKindBehaviour> records) {
  AccountKindRegistry registry;
  for (auto& record : records) {
    const auto code = model::account_kind_code(record.kind);
    if (code >= registry.records_.size())
      return std::unexpected(fmt::format("Account kind {} is unknown", code));
    if (registry.records_[code]) {
      return std::unexpected(
          fmt::format("Account kind {} has two behaviour records", model::to_store_text(record.kind)));
    }
    registry.records_[code] = std::move(record);
  }
  return registry;
}

const AccountKindRegistry& AccountKindRegistry::program() {
  static const AccountKindRegistry registry = [] {
    auto made = create(compiled_account_kinds());
    if (!made) {
      // Two components claiming one kind is a build mistake; no answer would be right, so stop at once.
      std::fprintf(stderr, "%s\n", made.error().c_str());
      std::abort();
    }
    return std::move(*made);
  }();
  return registry;
}

const AccountKindBehaviour* AccountKindRegistry::find(AccountKind kind) const {
  const auto code = model::account_kind_code(kind);
  if (code >= records_.size() || !records_[code]) return nullptr;
  return &*records_[code];
}

const AccountKindBehaviour& AccountKindRegistry::of(AccountKind kind) const {
  if (const auto* found = find(kind)) return *found;
  const auto code = model::account_kind_code(kind);
  return defaults_[code < defaults_.size() ? code : 0];
}

std::vector<AccountKind> AccountKindRegistry::kinds_where(bool AccountKindBehaviour::*flag) const {
  std::vector<AccountKind> kinds;
  for (std::uint8_t code = 0; code < records_.size(); ++code) {
    const auto kind = static_cast<AccountKind>(code);
    if (of(kind).*flag) kinds.push_back(kind);
  }
  return kinds;
}

std::string AccountKindRegistry::store_texts_where(bool AccountKindBehaviour::*flag) const {
  std::string json = "[";
  for (const auto kind : kinds_where(flag)) {
    if (json.size() > 1) json += ',';
    // Store texts are plain lower-case words: quoting them needs no escaping.
    json += '"';
    json += model::to_store_text(kind);
    json += '"';
  }
  json += ']';
  return json;
}

const AccountKindBehaviour& behaviour_of(AccountKind kind) { return AccountKindRegistry::program().of(kind); }

const AccountKindBehaviour& behaviour_of_store_text(std::string_view text) {
  static const AccountKindBehaviour no_rules;
  const auto kind = model::account_kind_from_store_text(text);
  return kind ? behaviour_of(*kind) : no_rules;
}

std::string store_texts_where(bool AccountKindBehaviour::*flag) {
  return AccountKindRegistry::program().store_texts_where(flag);
}

}  // namespace quillpost_contracts::provider
