#pragma once
// Server features that act on an account's server directly, on its live session: the automatic replies
// (out of office) of an account and the search of its server directory.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/support/scheduling.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::exchange_services {

/// The account's automatic replies as its server holds them (the text and HTML untouched: whoever shows
/// them treats them as untrusted). Errors: the live session's ("Network" "Connect this account before
/// using this server feature."); "Unsupported" "Not supported: Automatic replies" for an account whose
/// server has none; the provider's.
boost::asio::awaitable<std::expected<quillpost_contracts::support::OofSettings, CoreError>>
get_automatic_replies(Core core, quillpost_contracts::identity::LocalId account);

/// Writes the account's automatic replies to its server under the account's outbound lock. The reply
/// text is checked first, before any account work: at most 65,536 bytes, no NUL, not blank while
/// enabled ("Protocol" "Enter an automatic reply of up to 64 KB."). Other errors: as reading, and the
/// outbound lock's ("Busy" after 30 seconds of waiting).
boost::asio::awaitable<std::expected<void, CoreError>> set_automatic_replies(
    Core core, quillpost_contracts::identity::LocalId account,
    quillpost_contracts::support::OofSettings settings);

/// The most people one directory search asks the server for.
inline constexpr std::uint32_t kDirectorySearchLimit = 50;
inline constexpr std::string_view kDirectoryQueryRefused =
    "Enter between 2 and 256 characters to search the directory.";

/// Searches the account's server directory: at most 50 people, in the server's order. The query is
/// checked before any account work: at least 2 bytes once white space is trimmed from both ends, at most
/// 256 bytes as given, no control character ("Protocol" with kDirectoryQueryRefused); the trimmed text
/// is what the server is asked. Other errors: the live session's; "Unsupported" "Not supported: This
/// account has no server directory." or "Not supported: Directory search"; the provider's.
boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::support::DirectoryEntry>, CoreError>>
search_directory(Core core, quillpost_contracts::identity::LocalId account, std::string query);

}  // namespace quillpost_core::exchange_services
