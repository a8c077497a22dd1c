#pragma once
// The behaviour records of the account kinds this program serves, looked up by kind.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/provider/account_kind_behaviour.hpp"

namespace quillpost_contracts::provider {

/// A set of behaviour records, at most one per kind; the records define which kinds exist. The program's
/// set (`program()`) is the records compiled in from the `kinds/` directories of the components that
/// serve them, and any a binary adds through `AccountKindRegistration`.
class AccountKindRegistry {
 public:
  /// A registry of `records`. Errors: "Account kind {text} has two behaviour records" when two records
  /// name the same code or store text, "Account kind {name} has two behaviour records" when they share a
  /// name, and "Account kind {code} has no valid store text" / "… no valid name" for a record whose
  /// identity breaks the rules of `AccountKindBehaviour::store_text` and `name`.
  static std::expected<AccountKindRegistry, std::string> create(std::vector<AccountKindBehaviour> records);

  /// The records of this program. Built on first use (after which no registration may be added);
  /// read-only and safe to use from any thread.
  static const AccountKindRegistry& program();

  /// The record of `kind`, none when no record names it.
  const AccountKindBehaviour* find(model::AccountKind kind) const;
  /// The record whose store text is `text`, none when no record has it.
  const AccountKindBehaviour* find_store_text(std::string_view text) const;
  /// The record whose name is `name`, none when no record has it.
  const AccountKindBehaviour* find_name(std::string_view name) const;
  /// The record of `kind`; a kind without a record behaves as the default record (no particular rules).
  const AccountKindBehaviour& of(model::AccountKind kind) const;
  /// Every record, in code order.
  std::vector<const AccountKindBehaviour*> records() const;
  /// The kinds whose record has `flag` set, in code order.
  std::vector<model::AccountKind> kinds_where(bool AccountKindBehaviour::*flag) const;
  /// Those kinds' store texts as a JSON array, bound to `kind IN (SELECT value FROM json_each(?))`.
  std::string store_texts_where(bool AccountKindBehaviour::*flag) const;
  /// Every record's store text as a JSON array, in code order.
  std::string store_texts() const;

 private:
  AccountKindRegistry();
  std::map<std::uint8_t, AccountKindBehaviour> records_;
  // The answers for codes without a record, each naming its code.
  std::array<AccountKindBehaviour, 256> defaults_;
};

/// Adds one record to the program's registry from outside the compiled set, e.g. a kind that only a test
/// binary knows:
///
///     const quillpost_contracts::provider::AccountKindRegistration kTestKind{&test_account_kind};
///
/// at namespace scope of one of the binary's sources, where `test_account_kind` returns the record (code,
/// store text, name and rules). The registration must run before `AccountKindRegistry::program()` is first
/// used: the static initialisation of the binary does that, as long as no other static initialiser asks
/// about a kind. A registration made after that first use stops the program, as does a record that clashes
/// with another when the registry is built.
class AccountKindRegistration {
 public:
  explicit AccountKindRegistration(AccountKindBehaviour (*record)());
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
/// The records added through `AccountKindRegistration`, in the order they were added.
std::vector<AccountKindBehaviour> added_account_kinds();

}  // namespace quillpost_contracts::provider
