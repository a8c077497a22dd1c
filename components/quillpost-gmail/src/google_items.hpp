#pragma once
// What the calendar, task and contact code of the provider share: reading members of Google items,
// conditional requests, unfolded iCalendar lines, and the id sets behind the checkpoints of collections
// that are listed whole on every pass.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_gmail/transport.hpp"

namespace quillpost_gmail {
class GmailProvider;
}

namespace quillpost_gmail::detail {

// The member's text, empty when it is absent or not a text.
std::string text_or_empty(const Json& value, std::string_view key);

// An item's revision for If-Match: an empty revision is none (an empty header would never match).
std::optional<std::string> if_match_of(const quillpost_contracts::identity::RemoteRef& ref);

// The (collection id, item id) of an item reference of the provider's account.
// Errors: Protocol "Invalid Google resource reference".
Result<std::pair<std::string, std::string>> checked_pair(const GmailProvider& provider,
                                                         const quillpost_contracts::identity::RemoteRef& ref);

// The lines of an iCalendar text with folds removed (CRLF or LF followed by a space) and CR line ends cut.
std::vector<std::string> unfolded_lines(std::string_view text);

// The id set of the previous pass of a collection (empty without a token). Errors: Protocol "Invalid Google
// checkpoint", "Google checkpoint is missing; resynchronize this account" (a token the state rows no longer
// hold), the state store's.
Future<std::set<std::string>> load_id_set(GmailProvider* provider, std::string context,
                                          std::optional<std::string> token);

struct IdSetUpdate {
  std::string token;
  // Ids of the previous pass missing now, ascending.
  std::vector<std::string> removed;
};
// Stores the ids of this pass as the collection's new checkpoint.
Future<IdSetUpdate> store_id_set(GmailProvider* provider, std::string context,
                                 std::optional<std::string> token, std::set<std::string> before,
                                 std::set<std::string> now);

}  // namespace quillpost_gmail::detail
