#pragma once
// The suggested configuration that account discovery answers for an address.

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_core/object/views/views_module.hpp"

namespace quillpost_core::views {

struct ProbeResult {
  quillpost_contracts::model::AccountKind kind = quillpost_contracts::model::AccountKind::Imap;
  quillpost_contracts::support::AccountSettings settings;
  /// The user name to pre-fill for sign-in.
  std::optional<std::string> suggested_username;
  /// What the user must still supply, for example "oauth".
  std::vector<std::string> needs;

  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
  friend constexpr auto describe(std::type_identity<ProbeResult>) {
    namespace r = quillpost_contracts::reflect;
    using P = ProbeResult;
    return r::record<P>({"ProbeResult", kViewsModule}, r::field("kind", &P::kind),
                        r::field("settings", &P::settings),
                        r::field("suggested_username", &P::suggested_username), r::field("needs", &P::needs));
  }
};

}  // namespace quillpost_core::views
