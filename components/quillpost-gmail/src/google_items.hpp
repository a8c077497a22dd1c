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

// --- creation markers
//
// A creation of an item by its UID leaves a marker in the state rows from just before its request until a
// listing shows the item or the retry window (`GmailOptions::creation_grace`) has passed: Google's listings
// may show a new item only some time after it was made, and a retry in that time must not make it twice.
// The marker is {"pending": true, "since": seconds} while the request's outcome is unknown and
// {"created": id, "since": seconds} once Google answered with the item.

// A marker still inside its window.
struct CreationMarker {
  // The id Google gave the item, when its answer arrived.
  std::optional<std::string> created;
  // Seconds left of the window (at least 1).
  std::uint64_t wait = 1;
};

// The marker of the stored value, none when there is no value, the window has passed or the value is not a
// marker (an earlier form without a time counts as outside the window).
std::optional<CreationMarker> live_creation_marker(const std::optional<Json>& stored,
                                                   const quillpost_platform::Clock& clock,
                                                   std::chrono::seconds window);
// The marker written before a create request.
Json pending_creation(const quillpost_platform::Clock& clock);
// The marker written once Google answered the create request with the item's id.
Json finished_creation(const quillpost_platform::Clock& clock, std::string created);

// A failure that shows a create request was refused before Google acted on it: nothing was made, so its
// marker goes. Every other failure (no answer, a cut answer, a server error) may hide a made item.
bool refused_before_delivery(const ProviderError& error);

}  // namespace quillpost_gmail::detail
