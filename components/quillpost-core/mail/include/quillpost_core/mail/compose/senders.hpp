#pragma once
// Which accounts and identities may send, how addresses are compared in compose, and sending for the
// owner of a shared mailbox.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/support/address_equality.hpp"
#include "quillpost_contracts/support/compose_options.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_core::compose {

/// The shared address-equality rule (local part exact, domain ASCII-folded).
using quillpost_contracts::support::addresses_equal;

/// The first identity, in stored order, whose address equals the account's own address.
std::optional<quillpost_contracts::model::Identity> primary_identity(
    const quillpost_contracts::model::Account& account);

/// Whether the account may send for the shared mailbox of `owner`: only IMAP and JMAP accounts, never
/// for one of the account's own identities, and only with a shared, non-virtual Inbox of that owner
/// that allows submitting. One store read; a failure counts as no.
bool may_send_for_owner(const quillpost_store::Store& store,
                        const quillpost_contracts::model::Account& account, std::string_view owner);

/// The accounts the composer offers, in account-list order: not Local Folders, with mail and server
/// drafts, with a primary identity; a JMAP account keeps all its identities, others only the primary
/// one. Errors: those of the account listing.
boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::model::Account>, CoreError>>
compose_accounts(Core core);

/// The sender rules of a draft against its account: the identity must be one of the account's, and the
/// delegated fields must match the sender mode. Answers the matched identity.
/// Errors ("Protocol"): "Choose an identity belonging to this account", "Choose a delegated mailbox",
/// "Delegated sending permission is no longer available", "Clear the delegated sender before using your
/// own identity".
std::expected<quillpost_contracts::model::Identity, CoreError> check_draft_sender(
    const quillpost_store::Store& store, const quillpost_contracts::model::Account& account,
    std::string_view identity_email, const quillpost_contracts::support::ComposeOptions& options);

}  // namespace quillpost_core::compose
