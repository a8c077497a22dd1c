#pragma once
// Turning the recipient a plan names (an address, a name, a company) into ranked candidates from the
// user's contacts and the senders of recent mail and, when they know nobody, the account's server
// directory.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/ai/ai_assistant/records.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_platform/clock.hpp"

namespace quillpost_core::ai_assistant {

/// 100 when the term equals the name, second name, address or the address's first domain label; 75 when
/// a name starts with it; 55 when a name or the address contains it; else 0 (Unicode lower case).
std::uint8_t score_recipient_match(std::string_view term, std::string_view name, std::string_view second_name,
                                   std::string_view address);

/// Candidates by lower-cased address; a later candidate replaces one only with a strictly higher score.
void merge_recipient_candidate(std::map<std::string, AssistantRecipientCandidate>& candidates,
                               AssistantRecipientCandidate candidate);

/// Resolves `term` for `account`: an address as written is taken at once (score 120, chosen); otherwise
/// the contacts and the senders of the 50 newest messages naming it are searched (a contact keeps its place
/// against the same address from mail unless mail scores higher), then the directory of `account` when
/// they found nobody. At most 20
/// candidates, best first; one is chosen only when it is the single candidate and matches exactly.
/// Errors: "Enter a recipient name or email address", "Storage worker stopped", the store's.
boost::asio::awaitable<std::expected<AssistantRecipientResolution, CoreError>> resolve_recipient(
    Core core, std::optional<quillpost_contracts::identity::LocalId> account, std::string term);

/// `resolve_recipient` within `limit` of the core's clock; nothing when the limit passed first. A look-up
/// cut short at the limit may still end with an answer (a directory search that fails once it is cancelled
/// leaves no candidates rather than an error): an answer that comes only at or after the limit is not
/// taken.
boost::asio::awaitable<std::optional<std::expected<AssistantRecipientResolution, CoreError>>>
resolve_recipient_within(Core core, std::optional<quillpost_contracts::identity::LocalId> account,
                         std::string term, quillpost_platform::Clock::Duration limit);

}  // namespace quillpost_core::ai_assistant
