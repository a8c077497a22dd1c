#pragma once
// Mail helpers of the JMAP provider: Email records, keywords, folder lookups and confirmed changes.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "jmap_wire.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/support/flags_patch.hpp"
#include "quillpost_contracts/support/import_outcome.hpp"
#include "quillpost_contracts/support/mail_changes.hpp"
#include "quillpost_contracts/support/message_import.hpp"
#include "quillpost_contracts/support/remote_folder.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_contracts/support/search_query.hpp"

namespace quillpost_jmap::mail {

using transport::JmapSession;
using SessionPtr = std::shared_ptr<const JmapSession>;

// The Email properties every record fetch asks for.
Json email_properties();

// One element of an Email's "attachments".
struct WirePart {
  std::optional<std::string> part_id;
  std::optional<std::string> blob_id;
  std::uint64_t size = 0;
  std::optional<std::string> name;
  std::string type;
  std::optional<std::string> cid;
};

// One Email as the server lists it (the properties of email_properties()).
struct WireEmail {
  std::string id;
  std::string blob_id;
  std::optional<std::string> thread_id;
  std::map<std::string, bool> mailbox_ids;
  std::map<std::string, bool> keywords;
  std::uint64_t size = 0;
  quillpost_contracts::DateTime received_at;
  std::optional<std::string> message_id;
  std::optional<quillpost_contracts::DateTime> sent_at;
  std::vector<quillpost_contracts::model::Address> from, to, cc, bcc, reply_to;
  std::string subject;
  std::string preview;
  bool has_attachment = false;
  std::vector<WirePart> attachments;
};

// The "list" of an Email/get result. Errors: Protocol "JMAP result list is missing", "JMAP returned malformed
// records at <location>", the location being the path down to the fault ("[3].receivedAt",
// "[0].from[1].email",
// "[2].mailboxIds.m7") with the name of a missing required property after it ("[0].blobId").
std::expected<std::vector<WireEmail>, ProviderError> read_email_list(const Json& result);

// One sender identity as the server lists it.
struct WireIdentity {
  std::string id;
  std::string name;
  std::string email;
  std::optional<std::string> text_signature;
  std::optional<std::string> html_signature;
  std::vector<quillpost_contracts::model::Address> reply_to;
};

// The "list" of an Identity/get result. Errors: as read_email_list.
std::expected<std::vector<WireIdentity>, ProviderError> read_identity_list(const Json& result);

// Keyword table between JMAP and the seven flags.
quillpost_contracts::model::Flags flags_from_keywords(const std::map<std::string, bool>& keywords);
std::vector<std::string> other_keywords(const std::map<std::string, bool>& keywords);
// 1 to 255 printable ASCII bytes without ( ) { ] % * " \ ; answered in lower case. Error: Protocol "Invalid
// mail keyword".
std::expected<std::string, ProviderError> validate_keyword(std::string_view keyword);
// A JSON Pointer segment ("~" -> "~0", "/" -> "~1").
std::string escape_pointer(std::string_view segment);
Json flags_patch(const quillpost_contracts::support::FlagsPatch& patch);

// Records of `ids` of `account`, in batches of the session's get limit; ids the server does not find are left
// out. Before a batch is asked for, the remote id of each of its ids must pass check_remote_id.
boost::asio::awaitable<std::expected<std::vector<WireEmail>, ProviderError>> get_email_records(
    SessionPtr session, std::string account, std::vector<std::string> ids);

// Whether the record's mailboxIds hold `mailbox` with true.
bool in_mailbox(const WireEmail& email, const std::string& mailbox);

// The record of one Email. Error: NotFound when the server does not list it.
boost::asio::awaitable<std::expected<WireEmail, ProviderError>> get_email_record(SessionPtr session,
                                                                                 std::string account,
                                                                                 std::string id);

// One Email read with the state it was read in: the version a saved draft replaces, just before it is
// retired. No record when the server no longer has it. Errors: Protocol "Email/get returned an unexpected
// replacement record" (more than one record, or another one), "JMAP result field is missing" (no state).
struct ReplacementRecord {
  std::string state;
  std::optional<WireEmail> record;
};
boost::asio::awaitable<std::expected<ReplacementRecord, ProviderError>> get_replacement_record(
    SessionPtr session, std::string account, std::string id);

quillpost_contracts::support::RemoteMessage message_from_email(
    const WireEmail& email, quillpost_contracts::identity::LocalId local_account, std::string_view account,
    const quillpost_contracts::identity::RemoteRef& folder);

// A folder name the server is sent: at most 255 bytes of UTF-8, not blank, no control characters ("/"
// and every other character allowed); the name is never trimmed. Errors: Protocol "Enter a valid folder
// name of at most 255 bytes".
std::expected<void, ProviderError> validate_folder_name(std::string_view name);

// Checks a /set or /import answer for one id: confirmed, refused (a SetError mapped like a method error, or
// counted as done when `excuse_not_found` and the type is "notFound"), or "Server did not confirm all
// requested changes".
std::expected<void, ProviderError> confirm_set_result(const Json& result, std::string_view confirmed,
                                                      std::string_view refused, std::string_view id,
                                                      bool excuse_not_found);

// Applies one patch per id with Email/set in batches of the session's set limit, each confirmed id by id.
// Each batch is sent under the account's Email state read just before it ("ifInState"): a change another
// client makes in between refuses the batch (Conflict) instead of being overwritten.
boost::asio::awaitable<std::expected<void, ProviderError>> update_emails(
    SessionPtr session, std::string account, std::vector<std::string> ids,
    std::function<Json(const std::string&)> patch);
// Destroys the ids in batches of the session's set limit, without a state condition. An id the server no
// longer has ("notFound") counts as destroyed, so a repeated deletion succeeds and the later batches and
// accounts are still sent.
boost::asio::awaitable<std::expected<void, ProviderError>> destroy_emails(SessionPtr session,
                                                                          std::string account,
                                                                          std::vector<std::string> ids);

struct WireMailbox {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> role;
  bool subscribed = true;
  std::map<std::string, bool> rights;
  std::uint64_t total = 0;
  std::uint64_t unread = 0;
};
// The "list" of a Mailbox/get result. Errors: as read_email_list.
std::expected<std::vector<WireMailbox>, ProviderError> read_mailbox_list(const Json& result);
boost::asio::awaitable<std::expected<std::vector<WireMailbox>, ProviderError>> get_mailboxes(
    SessionPtr session, std::string account);

// Uploads bytes as a blob of `account`; answers its blob id.
boost::asio::awaitable<std::expected<std::string, ProviderError>> upload_blob(SessionPtr session,
                                                                              std::string account,
                                                                              std::string bytes,
                                                                              std::string type);
// Downloads a blob of at most 100 MiB; with an expected size (the one the server's record states), exactly
// that many bytes. Errors: TooLarge(100 MiB) for an expected size above it, before any request; TooLarge with
// the expected size (else 100 MiB) for a longer body; Protocol "Downloaded message size does not match server
// metadata" for a shorter one; those of the status check and the transport.
boost::asio::awaitable<std::expected<std::string, ProviderError>> download_blob(
    SessionPtr session, std::string account, std::string blob_id, std::optional<std::uint64_t> expected_size);

// The SHA-256 fingerprint of message bytes, computed on the component's digest threads. Errors: Protocol
// "Fingerprint worker stopped" when the job ends without a result.
boost::asio::awaitable<std::expected<quillpost_contracts::identity::Fingerprint, ProviderError>>
fingerprint_blocking(std::shared_ptr<const std::string> bytes);

// The keywords object of an import: the other keywords (each checked, stored in lower case), then the seven
// system keywords as the flags say. Error: Protocol "Invalid mail keyword".
std::expected<Json, ProviderError> import_keywords(const quillpost_contracts::support::MessageMeta& meta);

// The Email of `mailbox` whose bytes are `raw` (same size, then same fingerprint), or nothing. The folder
// changing during the search is Conflict.
boost::asio::awaitable<std::expected<std::optional<std::string>, ProviderError>> find_fingerprint_candidate(
    SessionPtr session, std::string account, std::string mailbox, std::shared_ptr<const std::string> raw,
    quillpost_contracts::identity::Fingerprint fingerprint);

// Stores message bytes in a folder, never twice: the bytes are proved to be a message with the given
// fingerprint, the folder is searched for an earlier copy, the import is conditional on the account's state
// (`state`, or the state read first), and the stored copy is downloaded again and compared. With
// `require_draft`, a copy found must be a draft.
boost::asio::awaitable<std::expected<quillpost_contracts::support::ImportOutcome, ProviderError>>
import_email(SessionPtr session, quillpost_contracts::identity::RemoteRef folder, ResolvedId target,
             quillpost_contracts::support::MessageImport item, std::optional<std::string> state,
             bool require_draft);

// Server search: one Email/query per JMAP account (the accounts of `query.folders`, in ascending order of
// their ids, or every account of the session), newest first; at most 500 references in all.
boost::asio::awaitable<std::expected<std::vector<quillpost_contracts::identity::RemoteRef>, ProviderError>>
search_emails(SessionPtr session, quillpost_contracts::identity::LocalId local_account,
              quillpost_contracts::support::SearchQuery query);

}  // namespace quillpost_jmap::mail

namespace quillpost_jmap::sync {

inline constexpr std::size_t kCheckpointLimit = 16384;

// One folder synchronisation: a first pass without a checkpoint, a delta pass with one. Every unusable
// checkpoint and every server refusal to compute changes is Conflict without text (start afresh).
boost::asio::awaitable<std::expected<quillpost_contracts::support::MailChanges, ProviderError>> sync_mailbox(
    mail::SessionPtr session, quillpost_contracts::identity::LocalId local_account,
    quillpost_contracts::identity::RemoteRef folder, std::optional<std::string> checkpoint,
    quillpost_contracts::model::SyncWindow window, std::optional<quillpost_contracts::DateTime> cutoff);

}  // namespace quillpost_jmap::sync
