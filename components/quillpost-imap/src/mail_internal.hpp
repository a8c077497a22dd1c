#pragma once
// What the mail operations of the IMAP provider share: reference checks, command runs with error
// mapping, folder selection and the readers of FETCH, SEARCH and LIST answers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail_text_internal.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/support/mail_changes.hpp"
#include "quillpost_contracts/support/remote_folder.hpp"
#include "quillpost_contracts/support/smtp_envelope.hpp"
#include "quillpost_contracts/support/sync_bound.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_imap/fetched_flags.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_imap/imap_session.hpp"
#include "quillpost_imap/mail/message_ref.hpp"
#include "quillpost_imap/wire/command.hpp"
#include "quillpost_imap/wire/response.hpp"

namespace quillpost_imap::mail {

using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderError;
template <class T>
using Result = std::expected<T, ProviderError>;

/// Largest message that an import (APPEND) accepts.
inline constexpr std::uint64_t kImportLimit = 52'428'800;
/// UIDs per FETCH command.
inline constexpr std::size_t kFetchBatch = 100;

/// The account must be the provider's (else `Auth` permission denied); the remote id must be non-empty
/// UTF-8 without U+0000..U+001F and U+007F..U+009F (else `Protocol` "Invalid IMAP reference").
Result<void> check_message_ref(const ImapProvider& provider, const RemoteRef& ref);

/// A reference of the provider's account without revision.
RemoteRef make_ref(const ImapProvider& provider, std::string remote_id);

/// Runs `command`; a missing answer or a tagged NO/BAD goes through map_imap_error. `take` as for
/// ImapSession::run.
boost::asio::awaitable<Result<CommandResult>> run_ok(ImapSession* session, wire::Command command,
                                                     std::chrono::milliseconds limit,
                                                     UntaggedTaker take = nullptr);

/// Runs `command` and answers the raw outcome (for callers that classify NO themselves).
boost::asio::awaitable<std::expected<CommandResult, ImapFailure>> run_raw(ImapSession* session,
                                                                          wire::Command command,
                                                                          std::chrono::milliseconds limit,
                                                                          UntaggedTaker take = nullptr);

struct SelectedFolder {
  ImapSession session;
  std::uint32_t uidvalidity = 0;
  /// The folder's HIGHESTMODSEQ when the server keeps mod-sequences for it (CONDSTORE).
  std::optional<std::uint64_t> highest_modseq;
};

/// Which session a folder is selected on: `Kept`, the most recently used idle session of the account (or a
/// new one); `KeepOthers`, an idle one with no folder selected, else a new one while the account keeps
/// fewer idle sessions than it may, else the least recently used idle one, so that the folders the kept
/// sessions have selected stay selected.
enum class FolderSession : std::uint8_t { Kept, KeepOthers };

/// Opens a session and SELECTs `folder` (quoted; a name with CR or LF is never sent); on `on` when given,
/// a session of the pool lent to the caller (one that the server dropped is replaced by a new one, as an
/// idle one is). Errors: those of open_session; `NotFound` for a SELECT refused with [NONEXISTENT] (the
/// folder is gone); map_imap_error; `Protocol` "IMAP server did not provide UIDVALIDITY".
boost::asio::awaitable<Result<SelectedFolder>> select_folder(const ImapProvider* provider, std::string folder,
                                                             FolderSession choice = FolderSession::Kept,
                                                             std::optional<ImapSession> on = std::nullopt);

/// A session with `folder` selected, to read its messages: an idle session of the account that has it
/// selected already serves as it is, with the UIDVALIDITY its SELECT gave (`*kept` set; the highest
/// mod-sequence is then unknown); else select_folder's with `KeepOthers`, so that messages read from
/// several folders in turn each find their folder's session. Errors: those of select_folder.
boost::asio::awaitable<Result<SelectedFolder>> folder_for_reading(const ImapProvider* provider,
                                                                  std::string folder, bool* kept);

/// The current UTC time of the provider's clock.
quillpost_contracts::DateTime now_utc(const ImapProvider& provider);

/// The APPEND flag list: "(\\Seen \\Answered \\Flagged \\Draft $Forwarded $Junk keywords...)" of what is
/// set; \\Deleted is never sent; "()" for nothing.
std::string append_flag_list(const quillpost_contracts::model::Flags& flags,
                             const std::vector<std::string>& keywords);

/// The size and SHA-256 of bytes that a stored copy of a message may have.
struct CopyForm {
  std::uint64_t size = 0;
  quillpost_contracts::identity::Fingerprint fingerprint;
};

/// The forms a stored copy of `raw` may take: the bytes as given and, when they hold a bare LF, the bytes
/// with CRLF line ends (servers that store lines with CRLF, Dovecot among them, hand them back so).
std::vector<CopyForm> copy_forms(std::string_view raw,
                                 const quillpost_contracts::identity::Fingerprint& fingerprint);

/// The UIDs of the selected folder's messages of each size (ascending; sizes without messages are left
/// out), from UID SEARCH LARGER/SMALLER commands sent together. Errors: map_imap_error.
using UidsBySize = std::map<std::uint64_t, std::vector<std::uint32_t>>;
boost::asio::awaitable<Result<UidsBySize>> uids_by_size(const ImapProvider* provider, ImapSession* session,
                                                        std::set<std::uint64_t> sizes);

/// For each wanted message (the forms of its bytes), the UID of the first message of the selected folder,
/// in UID order among those of `by_size` with one of its sizes, whose bytes have one of its forms; none
/// when no candidate matches. At most 1000 candidates count for one message: one not found among them
/// while more exist answers `Protocol` "Too many IMAP fingerprint candidates; import was not attempted".
/// The candidates' bodies are read in FETCH batches. Errors of the whole call: map_imap_error,
/// `Protocol` "IMAP server omitted MIME body".
boost::asio::awaitable<Result<std::vector<Result<std::optional<std::uint32_t>>>>> match_copies(
    const ImapProvider* provider, ImapSession* session, std::vector<std::vector<CopyForm>> wanted,
    UidsBySize by_size);

/// The UIDVALIDITY and the UIDs of an APPENDUID code of a tagged OK.
std::optional<std::pair<std::uint32_t, std::vector<std::uint32_t>>> appenduid_of(const CommandResult& result);

/// The message of `folder` with this size and SHA-256, looked for among the messages of that exact size
/// (at most 1000 of them). Errors: `Protocol` "Too many IMAP fingerprint candidates; import was not
/// attempted", "IMAP server omitted UID"; those of select_folder and map_imap_error.
boost::asio::awaitable<Result<std::optional<RemoteRef>>> find_by_fingerprint(
    const ImapProvider* provider, std::string folder, quillpost_contracts::identity::Fingerprint fingerprint,
    std::uint64_t size);

/// The inventory run behind sync_folder (without a bound) and sync_folder_bounded.
boost::asio::awaitable<Result<quillpost_contracts::support::MailChanges>> folder_inventory(
    const ImapProvider* provider, RemoteRef folder, std::optional<std::string> checkpoint,
    std::optional<quillpost_contracts::support::SyncBound> bound);

// ---- folder listing ---------------------------------------------------------------------------

/// The folder role of a name (the table of well-known names in several languages), compared after full
/// Unicode lower-casing.
std::optional<quillpost_contracts::model::FolderRole> role_from_name(std::string_view decoded_name);

/// The folder records of a LIST answer. Name-based roles are given only to top-level folders and to
/// direct children of INBOX, and only when no folder carries the special-use attribute of that role.
/// Error: `Protocol` "Invalid IMAP folder encoding".
Result<std::vector<quillpost_contracts::support::RemoteFolder>> build_remote_folders(
    const std::vector<ListEntry>& entries, const ImapProvider& provider,
    const std::set<std::string>& refused);

/// The STATUS items a folder listing asks for (RFC 5819 and RFC 3501 section 6.3.10; HIGHESTMODSEQ is
/// RFC 7162's).
inline constexpr std::string_view kListedStatusItems = "UIDVALIDITY HIGHESTMODSEQ";

/// The folder states of the STATUS responses among `untagged`, keyed by the folders' names as sent and
/// stamped `seen`. A response without a valid UIDVALIDITY or with HIGHESTMODSEQ 0 (no mod-sequences
/// kept) gives no state.
std::map<std::string, ImapProvider::ListedFolderState, std::less<>> listed_states(
    const std::vector<wire::Response>& untagged, std::chrono::steady_clock::time_point seen);

/// One STATUS (of kListedStatusItems) per selectable folder of `entries`.
std::vector<wire::Command> folder_status_commands(const std::vector<ListEntry>& entries);

/// Runs `asks` pipelined on `session`; their untagged answers are appended to `answers`. Refusals and
/// failures are left out (those folders get no state).
boost::asio::awaitable<void> ask_folder_statuses(const ImapProvider* provider, ImapSession* session,
                                                 std::vector<wire::Command> asks,
                                                 std::vector<wire::Response>* answers);

}  // namespace quillpost_imap::mail
