#pragma once
// The behaviour records of the account kinds this program serves, looked up by kind.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/provider/account_kind_behaviour.hpp"

namespace quillpost_contracts::provider {

/// A set of behaviour records, at most one per kind. The program's set (`program()`) is fixed at build
/// time: each kind's record is compiled in from the `kinds/` directory of the component that serves it.
class AccountKindRegistry {
 public:
  /// A registry of `records`. Errors: "Account kind {name} has two behaviour records" when two records
  /// name the same kind.
  static std::expected<AccountKindRegistry, std::string> create(std::vector<AccountKindBehaviour> records);

  /// The records compiled into this program. Read-only and safe to use from any thread.
  static const AccountKindRegistry& program();

  /// The record of `kind`, none when no record names it.
  const AccountKindBehaviour* find(model::AccountKind kind) const;
  /// The record of `kind`; a kind without a record behaves as the default record (no particular rules).
  const AccountKindBehaviour& of(model::AccountKind kind) const;
  /// The kinds whose record has `flag` set, in code order.
  std::vector<model::AccountKind> kinds_where(bool AccountKindBehaviour::*flag) const;
  /// Those kinds' store texts as a JSON array, bound to `kind IN (SELECT value FROM json_each(?))`.
  std::string store_texts_where(bool AccountKindBehaviour::*flag) const;

 private:
  AccountKindRegistry();
  std::array<std::optional<AccountKindBehaviour>, 8> records_;
  std::array<AccountKindBehaviour, 8> defaults_;
};

/// `AccountKindRegistry::program().of(kind)`.
const AccountKindBehaviour& behaviour_of(model::AccountKind kind);
/// The program's record of the kind the store keeps as `text`; a text that names no kind answers a record
/// with none of the particular rules (every flag off).
const AccountKindBehaviour& behaviour_of_store_text(std::string_view text);
/// `AccountKindRegistry::program().store_texts_where(flag)`.
std::string store_texts_where(bool AccountKindBehaviour::*flag);

/// The records of every kind whose component is part of this build (generated at configure time from the
/// components' `kinds/` registrations).
std::vector<AccountKindBehaviour> compiled_account_kinds();

}  // namespace quillpost_contracts::provider
