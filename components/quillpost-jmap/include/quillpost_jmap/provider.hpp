#pragma once
// The provider of JMAP (Corvane) accounts: mail folders, messages, synchronisation, drafts, submission and
// push over one account's JMAP session.

#include <memory>
#include <optional>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/support/account_settings.hpp"

namespace quillpost_jmap {

/// A new JMAP provider of `account` (references of other accounts are refused), or one whose references carry
/// no account. The settings are not kept: `connect` takes them.
std::shared_ptr<quillpost_contracts::provider::AccountProvider> make_jmap_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> settings,
    std::optional<quillpost_contracts::identity::LocalId> account);

}  // namespace quillpost_jmap
