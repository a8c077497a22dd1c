#pragma once
// The bearer-token source of an account that was added by a browser sign-in: what the program hands the
// account's provider instead of a password. Both answer through the services registered for the kind.

#include <expected>
#include <memory>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/provider/access_token_source.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_core/object/provider_factory.hpp"

namespace quillpost_core::accounts {

/// The token source of `account` of `kind`, built from its stored sign-in identity. Blocks on the store:
/// run it on the blocking pool. Errors: "AuthRequired" (no sign-in identity, or one made through a client
/// registration this build does not carry), "Unsupported" for a kind that has no sign-in (no services
/// registered for it), the converted store errors.
std::expected<std::shared_ptr<quillpost_contracts::provider::AccessTokenSource>, CoreError>
account_token_source(const CoreServices& services, quillpost_contracts::identity::LocalId account,
                     quillpost_contracts::model::AccountKind kind);

/// What the provider of `account` is built with: its token source, the service's user id where it has one
/// and its provider-state records. Blocks on the store: run it on the blocking pool. Errors: as
/// `account_token_source`.
std::expected<TokenProviderContext, CoreError> account_token_context(
    const CoreServices& services, quillpost_contracts::identity::LocalId account,
    quillpost_contracts::model::AccountKind kind);

}  // namespace quillpost_core::accounts
