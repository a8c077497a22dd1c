#pragma once
// Server features that act on an account's server directly, on its live session: the automatic replies
// (out of office) of an account.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/support/scheduling.hpp"
#include "quillpost_core/core.hpp"
#include "quillpost_core/core_error.hpp"

namespace quillpost_core::exchange_services {

/// The account's automatic replies as its server holds them (the text and HTML untouched: whoever shows
/// them treats them as untrusted). Errors: the live session's ("Network" "Connect this account before
/// using this server feature."); "Unsupported" "Not supported: Automatic replies" for an account whose
/// server has none; the provider's.
boost::asio::awaitable<std::expected<quillpost_contracts::support::OofSettings, CoreError>>
get_automatic_replies(const Core& core, quillpost_contracts::identity::LocalId account);

/// Writes the account's automatic replies to its server under the account's outbound lock. The reply
/// text is checked first, before any account work: at most 65,536 bytes, no NUL, not blank while
/// enabled ("Protocol" "Enter an automatic reply of up to 64 KB."). Other errors: as reading, and the
/// outbound lock's ("Busy" after 30 seconds of waiting).
boost::asio::awaitable<std::expected<void, CoreError>> set_automatic_replies(
    const Core& core, quillpost_contracts::identity::LocalId account,
    quillpost_contracts::support::OofSettings settings);

}  // namespace quillpost_core::exchange_services
