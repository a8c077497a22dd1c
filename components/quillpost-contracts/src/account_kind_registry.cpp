#include "quillpost_contracts/provider/account_kind_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quillpost_contracts::provider {

using model::AccountKind;

namespace {

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Store texts go into SQL and JSON texts unquoted by anything but a plain pair of quotes, names into the
// interface's type names: both stay within plain letters.
bool valid_store_text(std::string_view text) {
  return !text.empty() && text.size() <= 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_lower_or_digit(c) || c == '_'; });
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && is_letter(name.front()) &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_letter(c) || (c >= '0' && c <= '9'); });
}

struct AddedKinds {
  std::vector<AccountKindBehaviour (*)()> functions;
  std::atomic<bool> registry_built{false};
};

AddedKinds& added_kinds() {
  static AddedKinds added;
  return added;
}

}  // namespace

AccountKindRegistry::AccountKindRegistry() {
  for (std::size_t code = 0; code < defaults_.size(); ++code) {
    defaults_[code].kind = static_cast<AccountKind>(code);
  }
}

std::expected<AccountKindRegistry, std::string> AccountKindRegistry::create(
    std::vector<AccountKindBehaviour> records) {
  AccountKindRegistry registry;
  for (auto& record : records) {
    const auto code = model::account_kind_code(record.kind);
    if (!valid_store_text(record.store_text))
      return std::unexpected(fmt::format("Account kind {} has no valid store text", code));
    if (!valid_name(record.name))
      return std::unexpected(fmt::format("Account kind {} has no valid name", code));
    if (registry.records_.contains(code) || registry.find_store_text(record.store_text)) {
      return std::unexpected(fmt::format("Account kind {} has two behaviour records", record.store_text));
    }
    if (registry.find_name(record.name)) {
      return std::unexpected(fmt::format("Account kind {} has two behaviour records", record.name));
    }
    registry.records_.emplace(code, std::move(record));
  }
  return registry;
}

const AccountKindRegistry& AccountKindRegistry::program() {
  static const AccountKindRegistry registry = [] {
    auto records = compiled_account_kinds();
    for (auto& added : added_account_kinds()) records.push_back(std::move(added));
    added_kinds().registry_built.store(true);
    auto made = create(std::move(records));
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
  auto found = records_.find(model::account_kind_code(kind));
  return found == records_.end() ? nullptr : &found->second;
}

const AccountKindBehaviour* AccountKindRegistry::find_store_text(std::string_view text) const {
  for (const auto& [code, record] : records_) {
    if (record.store_text == text) return &record;
  }
  return nullptr;
}

const AccountKindBehaviour* AccountKindRegistry::find_name(std::string_view name) const {
  for (const auto& [code, record] : records_) {
    if (record.name == name) return &record;
  }
  return nullptr;
}

const AccountKindBehaviour& AccountKindRegistry::of(AccountKind kind) const {
  if (const auto* found = find(kind)) return *found;
  return defaults_[model::account_kind_code(kind)];
}

std::vector<const AccountKindBehaviour*> AccountKindRegistry::records() const {
  std::vector<const AccountKindBehaviour*> all;
  all.reserve(records_.size());
  for (const auto& [code, record] : records_) all.push_back(&record);
  return all;
}

std::vector<AccountKind> AccountKindRegistry::kinds_where(bool AccountKindBehaviour::*flag) const {
  std::vector<AccountKind> kinds;
  for (const auto& [code, record] : records_) {
    if (record.*flag) kinds.push_back(record.kind);
  }
  return kinds;
}

namespace {

// Store texts are plain lower-case words (checked when the registry is made): quoting needs no escaping.
std::string json_texts(const std::vector<const AccountKindBehaviour*>& records) {
  std::string json = "[";
  for (const auto* record : records) {
    if (json.size() > 1) json += ',';
    json += '"';
    json += record->store_text;
    json += '"';
  }
  json += ']';
  return json;
}

}  // namespace

std::string AccountKindRegistry::store_texts_where(bool AccountKindBehaviour::*flag) const {
  std::vector<const AccountKindBehaviour*> with;
  for (const auto& [code, record] : records_) {
    if (record.*flag) with.push_back(&record);
  }
  return json_texts(with);
}

std::string AccountKindRegistry::store_texts() const { return json_texts(records()); }

AccountKindRegistration::AccountKindRegistration(AccountKindBehaviour (*record)()) {
  auto& added = added_kinds();
  if (added.registry_built.load()) {
    // The program has already answered about its kinds without this one; adding it now would change
    // answers already given.
    std::fprintf(stderr, "An account kind was registered after the registry of kinds was first used\n");
    std::abort();
  }
  added.functions.push_back(record);
}

std::vector<AccountKindBehaviour> added_account_kinds() {
  std::vector<AccountKindBehaviour> records;
  for (auto* function : added_kinds().functions) records.push_back(function());
  return records;
}

const AccountKindBehaviour& behaviour_of(AccountKind kind) { return AccountKindRegistry::program().of(kind); }

const AccountKindBehaviour& behaviour_of_store_text(std::string_view text) {
  static const AccountKindBehaviour no_rules;
  const auto* found = AccountKindRegistry::program().find_store_text(text);
  return found ? *found : no_rules;
}

std::string store_texts_where(bool AccountKindBehaviour::*flag) {
  return AccountKindRegistry::program().store_texts_where(flag);
}

}  // namespace quillpost_contracts::provider
