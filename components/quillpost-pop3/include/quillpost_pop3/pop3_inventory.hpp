#pragma once
// The POP3 maildrop's inventory (UIDL and LIST, checked against each other), its signature, and the header
// summary of one message fetched with TOP. A message's only lasting identity is its unique id; message
// numbers are valid only inside the session that took the inventory.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_pop3/pop3_session.hpp"

namespace quillpost_pop3 {

class Pop3Provider;

struct Pop3InventoryEntry {
  std::uint32_t number = 0;  // greater than 0, only valid in the session that listed it
  std::uint64_t size = 0;    // the octet count LIST reported
  friend bool operator==(const Pop3InventoryEntry&, const Pop3InventoryEntry&) = default;
};

/// Unique id (1 to 70 bytes, each 0x21 to 0x7E) to entry, ordered by the ids' bytes.
using Pop3Inventory = std::map<std::string, Pop3InventoryEntry, std::less<>>;

inline constexpr std::size_t kInventoryBudget = 16'777'216;  // each of the UIDL and LIST answers
inline constexpr std::size_t kMaxInventoryEntries = 100'000;
inline constexpr std::size_t kMaxUniqueIdLength = 70;
inline constexpr std::size_t kHeaderBudget = 262'144;  // one TOP answer
inline constexpr std::string_view kInboxRemoteId = "INBOX";

/// Reads the UIDL and LIST answers (their data lines, as fetch_multiline returns them) into the inventory.
/// Errors (`Protocol`): "Invalid POP3 inventory", "Invalid POP3 message index", "Invalid POP3 message size",
/// "Duplicate POP3 inventory entry", "Invalid POP3 UIDL inventory", "Invalid POP3 UIDL", "Duplicate POP3
/// UIDL", "POP3 inventory changed during retrieval", "POP3 inventory exceeds its bounded source limit".
Pop3Result<Pop3Inventory> parse_inventory(std::string_view uidl, std::string_view list);

/// UIDL then LIST on `session`, each within its budget, read by parse_inventory. Errors: those of
/// fetch_multiline and parse_inventory.
boost::asio::awaitable<Pop3Result<Pop3Inventory>> fetch_inventory(Pop3Session* session);

/// 64 lowercase hexadecimal characters: the SHA-256 of the compact JSON array of the unique ids in map
/// order. Sizes and message numbers do not count.
std::string inventory_signature(const Pop3Inventory& inventory);

/// The instant of the first Received: field (in header order, folded lines joined) whose text after its
/// last ";" reads as an RFC 2822 date-time; none when no field gives one.
std::optional<quillpost_contracts::DateTime> received_time_from_headers(std::string_view headers);

/// The message's record built from its header block (TOP n 0): its remote id is `unique_id`, its folder the
/// Inbox, its size `size` (the inventory's), its arrival the Received: time or else the time of the fetch.
/// Errors: those of fetch_multiline and of the message parser.
boost::asio::awaitable<Pop3Result<quillpost_contracts::support::RemoteMessage>> fetch_header_summary(
    const Pop3Provider* provider, Pop3Session* session, std::string unique_id, std::uint32_t number,
    std::uint64_t size);

}  // namespace quillpost_pop3
