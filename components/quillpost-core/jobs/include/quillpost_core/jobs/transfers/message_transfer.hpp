#pragma once
// Mail transfer jobs: copies and moves of messages that cannot be made in the store at once (within one
// server account, between accounts, between Local Folders and a server account). A transfer is recorded
// as a job with one item per message (the messages are held by the job until their item is finished),
// then run in the background: the job record changes as it works, and each change is broadcast by the
// store so that the interface follows its progress.

#include <cstdint>
#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_core/object/job_recovery.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_core::transfers {

/// Checks and records a transfer in one blocking step: 1 to 256 ids; the destination folder exists, is
/// not virtual and accepts items; the first message exists; for a move, every message's folder allows
/// removing; both accounts are listed in `accounts` and take part in mail transfer (not CalDAV or POP3,
/// `mail` set; a copy's or a cross-account move's destination needs `mail_import`; a move within one
/// account needs `mail_import`, or `move_within_account` on Microsoft Graph; the Local Folders account
/// always takes part); then the store records the job and holds the messages.
/// Errors: "Protocol" "Select between 1 and 256 messages"; "NotFound" "Item not found"; "Auth" "Permission
/// denied"; "Unsupported" "Not supported: This account does not support mail transfer"; the store's
/// refusals ("Choose an ordinary destination folder", "Finish or discard the active draft before
/// transferring it", "Message is being transferred; cancel its job or wait for completion", "Message is
/// already in the destination folder", "Transfer messages from one source account at a time"), "Busy".
std::expected<quillpost_contracts::model::Job, CoreError> record_message_transfer(
    const quillpost_store::Store& store, const std::vector<quillpost_contracts::identity::LocalId>& ids,
    const std::vector<quillpost_contracts::model::Account>& accounts,
    quillpost_contracts::identity::LocalId target, bool move);

/// Lists the accounts, records the transfer (`record_message_transfer`, on the blocking pool), asks for a
/// sync of both accounts (ignoring the answer) and starts the job's run: through the Core's job starter
/// when it has one, else as a task on the calling executor. Answers the job as recorded (queued).
/// Errors: those of the listing and of `record_message_transfer`; "Storage worker stopped".
boost::asio::awaitable<std::expected<quillpost_contracts::model::Job, CoreError>> start_message_transfer(
    Core core, std::vector<quillpost_contracts::identity::LocalId> ids,
    quillpost_contracts::identity::LocalId target, bool move);

/// The run of one transfer job. While either account has no live session (Local Folders needs none) it
/// checks again every second, and stops when the Core stops running. A job that the run itself paused
/// (an account that needed signing in again or stayed unreachable) is queued again once both sessions
/// are there. With both sessions and the Core's transfer lock held, the transfer engine
/// (`quillpost_transfer::run_message_transfer`) carries the unfinished items from their recorded
/// checkpoints: within one server account the provider's move or copy, otherwise staging, import,
/// read-back and, for a move, the source's deletion; with its start checks, size limit, outbound locks,
/// retry waits and failure texts. Asks for a sync of the accounts afterwards (of the destination when a
/// server copy was made there) and runs again while the job is found queued. Answers success once it
/// stops working on the job. Errors: the engine's (`transfer_error_to_core`), the store's (converted),
/// "Storage worker stopped", the scheduler's session look-up.
boost::asio::awaitable<std::expected<void, CoreError>> run_message_transfer(
    Core core, quillpost_contracts::identity::LocalId job);

/// The program's job starter (`jobs::make_job_runner`), which runs copies and moves of messages with
/// `run_message_transfer` and every other kind by its own run. `runtime` must outlive the tasks.
jobs::JobSpawner make_job_spawner(quillpost_platform::Runtime& runtime);

}  // namespace quillpost_core::transfers
