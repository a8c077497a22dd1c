#pragma once
// A one-time change of the form in which an account's server ids are stored.

#include <string>
#include <type_traits>

#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::support {

/// Asked for by a provider whose server ids took a new form (JMAP, for one, qualifies each id with its
/// server account): every stored folder and message id of the account that does not begin with
/// `current_form` takes `prefix` in front, and the folders lose their sync tokens so each synchronises
/// afresh. It applies only while a stored folder id still has the old form, and waits for the
/// account's pending mail work. `prefix` begins with `current_form`, so an upgraded id is never
/// upgraded again.
struct ServerIdUpgrade {
  /// How every id of the current form begins (JMAP: "j1:").
  std::string current_form;
  /// What an id of the old form gets in front.
  std::string prefix;

  friend bool operator==(const ServerIdUpgrade&, const ServerIdUpgrade&) = default;
  friend constexpr auto describe(std::type_identity<ServerIdUpgrade>) {
    using R = ServerIdUpgrade;
    return reflect::record<R>({"ServerIdUpgrade", reflect::kSupportModule},
                              reflect::field("current_form", &R::current_form),
                              reflect::field("prefix", &R::prefix));
  }
};

}  // namespace quillpost_contracts::support
