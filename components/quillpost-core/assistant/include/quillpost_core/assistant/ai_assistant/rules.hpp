#pragma once
// The user's standing permissions for the assistant: what may happen without approval, from which
// accounts and to whom mail may go automatically, and how many automatic sends a day allows.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/ai/ai_assistant/records.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::ai_assistant {

/// The address test of the assistant: printable ASCII without blank, ',', ';', '<' or '>', one local
/// part of 1 to 64 bytes before the first at sign, and a domain of at most 253 bytes with at least one
/// dot whose labels (1 to 63 bytes) are letters, digits and inner hyphens.
bool is_email_address(std::string_view text);

/// Whether a message of `account` to `recipients` may be sent without the user confirming the send:
/// automatic sending on with a non-zero daily limit, the account listed, at least one recipient, and
/// every recipient an allowlisted address or in an allowlisted "@domain" (not its subdomains), ASCII
/// letter case ignored. The daily count itself is kept by the receipt claim.
bool rules_allow_automatic_send(const AssistantRules& rules, quillpost_contracts::identity::LocalId account,
                                const std::vector<std::string>& recipients);

/// Checks a set of rules before a save. Error: "Check the assistant automation rules".
std::expected<void, CoreError> check_rules(const AssistantRules& rules);

/// The compact stored form: the eight members in ascending byte order of their names.
std::string stored_rules_json(const AssistantRules& rules);

/// The stored rules, the defaults (generation 0, everything off) without a row. A stored value that
/// cannot be read as rules fails ("Local storage operation failed"); takes no lock.
boost::asio::awaitable<std::expected<AssistantRules, CoreError>> load_rules(Core core);

/// Checks and saves `rules`, whose generation must be the stored one, under the assistant lock; answers
/// them with the new generation (the stored one plus one). A stored value that cannot be read as rules is
/// never replaced: every save fails until it is. Errors: "Check the assistant automation rules", "Assistant
/// rules changed on this computer. Reload them first", "Choose available sending accounts in the assistant
/// rules", "Assistant rule generation exhausted", "Local storage operation failed", the store's conflict
/// "Assistant rules changed. Reload them first", "Storage worker stopped".
boost::asio::awaitable<std::expected<AssistantRules, CoreError>> update_rules(Core core,
                                                                              AssistantRules rules);

}  // namespace quillpost_core::ai_assistant
