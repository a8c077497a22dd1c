#pragma once
// The builders of this component's providers, in the shape the program's provider registry takes.

#include <memory>
#include <optional>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/support/account_settings.hpp"

namespace quillpost_imap {

/// A new `ImapProvider` trusting the system certificate store: of `account` when given (it refuses message
/// references of any other account), otherwise one whose references carry no account. The settings are not
/// kept: the provider takes them with each connect.
std::shared_ptr<quillpost_contracts::provider::AccountProvider> make_imap_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
    std::optional<quillpost_contracts::identity::LocalId> account);

}  // namespace quillpost_imap
