#pragma once
// The agent journal: agent-access.sqlite in the agent directory, holding the grants with their token
// digests, the receipts of agents' mutating requests, send approvals and submissions, and the audit trail.
//
// One connection, used by one task at a time: callers hold the agent access lock around every operation
// (and around sequences of them, such as a receipt lookup and its insertion). Every failure of the file or
// of SQLite becomes the one journal-unavailable error; its cause is dropped, and the next operation tries
// the file again.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillpost_agents/grant.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_agents {

struct JournalConnection;

inline constexpr std::string_view kJournalFileName = "agent-access.sqlite";
inline constexpr std::size_t kAuditRowsKept = 1000;
inline constexpr std::size_t kAuditRowsRead = 200;
inline constexpr std::int64_t kReceiptsPerGrant = 10'000;
inline constexpr std::int64_t kJournalByteLimit = 201'326'591;

/// The open journal. Move-only; closing is destruction.
class AgentJournal {
 public:
  AgentJournal(AgentJournal&&) noexcept = default;
  AgentJournal& operator=(AgentJournal&&) noexcept = default;
  AgentJournal(const AgentJournal&) = delete;
  AgentJournal& operator=(const AgentJournal&) = delete;
  ~AgentJournal() = default;

  /// The connection, for the operations of this component.
  JournalConnection* connection() const { return connection_.get(); }

  struct Closer {
    void operator()(JournalConnection* connection) const;
  };

 private:
  friend std::expected<AgentJournal, quillpost_core::CoreError> open_journal(std::filesystem::path directory);
  explicit AgentJournal(std::unique_ptr<JournalConnection, Closer> connection)
      : connection_(std::move(connection)) {}
  std::unique_ptr<JournalConnection, Closer> connection_;
};

/// Makes sure of the agent directory (created with mode 0700; a link or a non-directory is refused), then
/// opens or creates the journal: the file must be a regular file, never a link, and gets mode 0600 (so do
/// its -wal and -shm files where they exist); schema version 0 or 1 only. Errors: journal unavailable.
std::expected<AgentJournal, quillpost_core::CoreError> open_journal(std::filesystem::path directory);

/// Moves a damaged journal (and its -wal and -shm files) aside under the name
/// "agent-access.sqlite.damaged-<suffix>" and creates an empty one. Every grant must be created again
/// afterwards; the old file stays for inspection. The caller has closed its connection first. Errors:
/// journal unavailable (also when the move fails).
std::expected<AgentJournal, quillpost_core::CoreError> recreate_journal(std::filesystem::path directory,
                                                                        std::string suffix);

/// Inserts a new grant with its token hash, or (no hash) replaces the body of the stored grant of that id;
/// an update of an id that is not stored writes nothing. Errors: journal unavailable (also for a new grant
/// whose id is stored already).
std::expected<void, quillpost_core::CoreError> save_grant(AgentJournal& journal, const Grant& grant,
                                                          std::optional<std::string> token_hash);

/// The stored token hash of a grant. Errors: journal unavailable (also for an id without a stored grant).
std::expected<std::string, quillpost_core::CoreError> grant_token_hash(AgentJournal& journal,
                                                                       std::string_view grant_id);

/// The grant whose token this is. Every stored hash is compared in constant time, and the scan never stops
/// early. Errors: forbidden (a token of the wrong form, checked before any read; no match; a revoked
/// grant), journal unavailable.
std::expected<Grant, quillpost_core::CoreError> find_grant_by_token(AgentJournal& journal,
                                                                    std::string_view token);

/// Stores the new hash and the changed grant and invalidates the grant's pending approvals, in one
/// transaction. Errors: journal unavailable (nothing changed).
std::expected<void, quillpost_core::CoreError> rotate_grant_token(AgentJournal& journal, const Grant& grant,
                                                                  std::string_view new_token_hash);

/// Marks every pending send approval of the grant invalidated and drops its content (text, html, to, cc, bcc,
/// attachments). Errors: journal unavailable.
std::expected<void, quillpost_core::CoreError> invalidate_pending_approvals(AgentJournal& journal,
                                                                            std::string_view grant_id);

/// At most this many approvals wait for the user at once, over every grant.
inline constexpr std::int64_t kMaxPendingApprovals = 100;

/// Stores an approval body under its id (a new row, or a new body for the stored one). A body whose
/// "status" is not "pending" loses its content (text, html, to, cc, bcc, attachments) first. Errors:
/// "Review pending approvals before requesting more" (a pending body while 100 wait), "Invalid approval"
/// (no string "grant_id"), journal unavailable.
std::expected<void, quillpost_core::CoreError> save_approval(AgentJournal& journal, std::string_view id,
                                                             nlohmann::json body);

/// The stored body of an approval. Errors: journal unavailable (also for an id without a stored approval).
std::expected<nlohmann::json, quillpost_core::CoreError> load_approval(AgentJournal& journal,
                                                                       std::string_view id);

/// The approvals with the status `status` ("pending", "submitting"), oldest first, at most 100. Errors:
/// journal unavailable.
std::expected<std::vector<nlohmann::json>, quillpost_core::CoreError> approvals_with_status(
    AgentJournal& journal, std::string_view status);
/// The approvals waiting for the person's review, newest first, at most 100. Errors: journal unavailable.
std::expected<std::vector<nlohmann::json>, quillpost_core::CoreError> pending_approvals(
    AgentJournal& journal);

/// SHA-256 of the grant's journal text: any change of the grant (name, scope, policy, token, revocation)
/// changes it.
std::string grant_policy_hash(const Grant& grant);

/// Counts one send of the grant for the UTC day of `now` and records it under the request id before the
/// send is handed on. A request id recorded already is neither counted nor recorded again. Errors: "This
/// agent has reached its daily send limit" (nothing written), journal unavailable.
std::expected<void, quillpost_core::CoreError> record_submission(AgentJournal& journal, const Grant& grant,
                                                                 std::string_view request_id,
                                                                 LocalId draft_id,
                                                                 std::chrono::system_clock::time_point now);

/// `record_submission` of a send that is not a draft (an appointment's scheduling messages): `target` is
/// what the record names instead of a draft's id, a text no draft id takes (it holds a colon).
std::expected<void, quillpost_core::CoreError> record_submission(AgentJournal& journal, const Grant& grant,
                                                                 std::string_view request_id,
                                                                 std::string_view target,
                                                                 std::chrono::system_clock::time_point now);

/// Whether the grant, as it is now, recorded a send of the draft. Errors: journal unavailable.
std::expected<bool, quillpost_core::CoreError> submission_exists(AgentJournal& journal, const Grant& grant,
                                                                 LocalId draft_id);

/// Every grant in the order of insertion. Errors: journal unavailable (also for one unreadable body).
std::expected<std::vector<Grant>, quillpost_core::CoreError> list_grants(AgentJournal& journal);

/// The grant of that id, revoked or not. Errors: forbidden (no such grant), journal unavailable.
std::expected<Grant, quillpost_core::CoreError> load_grant(AgentJournal& journal, std::string_view grant_id);

/// Appends an audit entry {agent_name, grant_id, request_id, status, target_ids, time, tool} and keeps the
/// newest 1000. Errors: journal unavailable (nothing stored).
std::expected<void, quillpost_core::CoreError> append_audit(AgentJournal& journal, const Grant& grant,
                                                            std::string_view tool, std::string_view status,
                                                            std::optional<std::string> request_id,
                                                            std::vector<std::string> target_ids);

/// The newest 200 audit entries, newest first, each with its row number as the string member "id".
/// Errors: journal unavailable.
std::expected<std::vector<nlohmann::json>, quillpost_core::CoreError> recent_audit_entries(
    AgentJournal& journal);

/// What a receipted request ended with.
using ReceiptOutcome = std::variant<nlohmann::json, quillpost_core::CoreError>;

/// The stored outcome of a request, none when there is no receipt. Errors: argument conflict (another
/// digest), interrupted (a receipt without an outcome), journal unavailable.
std::expected<std::optional<ReceiptOutcome>, quillpost_core::CoreError> lookup_receipt(
    AgentJournal& journal, std::string_view grant_id, std::string_view request_id, std::string_view digest);

/// Reserves a receipt before the request runs. Errors: storage limit (journal 192 MiB or more), history
/// limit (10,000 receipts for this grant), journal unavailable.
std::expected<void, quillpost_core::CoreError> insert_receipt(AgentJournal& journal,
                                                              std::string_view grant_id,
                                                              std::string_view request_id,
                                                              std::string_view digest);

/// Stores the outcome of a reserved receipt. Errors: journal unavailable.
std::expected<void, quillpost_core::CoreError> store_receipt_outcome(AgentJournal& journal,
                                                                     std::string_view grant_id,
                                                                     std::string_view request_id,
                                                                     const ReceiptOutcome& outcome);

/// Takes a receipt's outcome away again; a later lookup answers interrupted. Errors: journal unavailable.
std::expected<void, quillpost_core::CoreError> reset_receipt(AgentJournal& journal, std::string_view grant_id,
                                                             std::string_view request_id);

/// The storage limit and history limit errors of receipts.
quillpost_core::CoreError storage_limit_error();
quillpost_core::CoreError history_limit_error();

}  // namespace quillpost_agents
