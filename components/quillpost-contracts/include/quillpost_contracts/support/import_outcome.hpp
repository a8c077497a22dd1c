#pragma once
// The receipt of a message import.

#include <type_traits>
#include <utility>
#include <variant>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// The answer of `import_message`: the copy the call stored, or the copy that was already there
/// (nothing stored). The transfer engine records it before it verifies the destination copy.
struct ImportOutcome {
  struct Imported {
    identity::RemoteRef remote;
    friend bool operator==(const Imported&, const Imported&) = default;
    friend constexpr auto describe(std::type_identity<Imported>) {
      return reflect::newtype_alternative(&Imported::remote);
    }
  };
  struct AlreadyPresent {
    identity::RemoteRef remote;
    friend bool operator==(const AlreadyPresent&, const AlreadyPresent&) = default;
    friend constexpr auto describe(std::type_identity<AlreadyPresent>) {
      return reflect::newtype_alternative(&AlreadyPresent::remote);
    }
  };

  std::variant<Imported, AlreadyPresent> value;

  static ImportOutcome imported(identity::RemoteRef remote) { return {Imported{std::move(remote)}}; }
  static ImportOutcome already_present(identity::RemoteRef remote) {
    return {AlreadyPresent{std::move(remote)}};
  }
  bool is_imported() const { return std::holds_alternative<Imported>(value); }
  /// The destination copy, whichever way it came to be there.
  const identity::RemoteRef& remote() const {
    return is_imported() ? std::get<Imported>(value).remote : std::get<AlreadyPresent>(value).remote;
  }

  friend bool operator==(const ImportOutcome&, const ImportOutcome&) = default;
  friend constexpr auto describe(std::type_identity<ImportOutcome>) {
    return reflect::tagged({"ImportOutcome", reflect::kSupportModule}, &ImportOutcome::value,
                           {"Imported", "AlreadyPresent"});
  }
};

}  // namespace quillpost_contracts::support
