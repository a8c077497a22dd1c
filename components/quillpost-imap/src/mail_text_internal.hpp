#pragma once
// Readers of IMAP answers and small text rules of the mail operations, free of sessions and sockets.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/time.hpp"
#include "quillpost_imap/wire/response.hpp"

namespace quillpost_imap::mail {

/// The attribute list of one FETCH answer (empty when the answer has none).
const std::vector<wire::Value>& fetch_items(const wire::Response& fetch);
/// The value after the attribute named `name` (ASCII case ignored), or null.
const wire::Value* fetch_item(const wire::Response& fetch, std::string_view name);
std::optional<std::uint32_t> fetch_uid(const wire::Response& fetch);
std::optional<std::uint64_t> fetch_size(const wire::Response& fetch);
/// The whole-message content: BODY[] or RFC822.
const wire::Value* fetch_body(const wire::Response& fetch);
/// The header section: BODY[HEADER] or RFC822.HEADER.
const wire::Value* fetch_header(const wire::Response& fetch);

/// "%d-%b-%Y %H:%M:%S %z" (day may have a leading space or one digit), converted to UTC.
std::optional<quillpost_contracts::DateTime> parse_internal_date(std::string_view text);
/// The INTERNALDATE of a FETCH answer, when present and valid.
std::optional<quillpost_contracts::DateTime> fetch_internal_date(const wire::Response& fetch);
/// "dd-Mon-yyyy HH:MM:SS +0000" in UTC.
std::string format_internal_date(quillpost_contracts::DateTime t);

/// The UIDs of every untagged SEARCH answer, ascending, each once.
std::set<std::uint32_t> search_uids(const std::vector<wire::Response>& untagged);

/// The tag and the UIDs (ascending) of an untagged "ESEARCH (TAG "A0003") UID ALL 4,7:9" answer (no ALL:
/// none matched); nothing for any other response.
std::optional<std::pair<std::string, std::vector<std::uint32_t>>> esearch_uids(
    const wire::Response& response);

/// A UID set of a response code ("304,319:320"), expanded in order; none when it does not read or holds
/// more than `max` UIDs.
std::optional<std::vector<std::uint32_t>> parse_uid_sequence(std::string_view text,
                                                             std::size_t max = 1'000'000);

/// "1,2,5" for the UIDs.
std::string join_uids(const std::vector<std::uint32_t>& uids);

/// 1 to 64 bytes of ASCII letters, digits, "$", "_" and "-".
bool valid_keyword(std::string_view keyword);

/// One line of a LIST answer.
struct ListEntry {
  std::vector<std::string> attributes;  // as sent ("\\Noselect", "\\Sent")
  std::optional<char> delimiter;        // none for NIL
  std::string name;                     // raw (modified UTF-7)
  friend bool operator==(const ListEntry&, const ListEntry&) = default;
};

/// The LIST lines of untagged answers, in order (other answers are passed over).
std::vector<ListEntry> list_entries(const std::vector<wire::Response>& untagged);

/// The owner of the shared mailbox that holds `folder` ("Shared Folders/<owner>/..."), none for the
/// account's own mailbox.
std::optional<std::string> shared_mailbox_owner(std::string_view folder);

}  // namespace quillpost_imap::mail
