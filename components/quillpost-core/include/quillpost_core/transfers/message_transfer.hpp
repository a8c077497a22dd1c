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
#include "quillpost_core/core.hpp"
#include "quillpost_core/core_error.hpp"
#include "quillpost_core/job_recovery.hpp"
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
    const Core& core, std::vector<quillpost_contracts::identity::LocalId> ids,
    quillpost_contracts::identity::LocalId target, bool move);

/// The run of one transfer job. While either account has no live session (Local Folders needs none) it
/// checks again every second, and stops when the Core stops running. With both sessions and the Core's
/// transfer lock held, it sets the job running and works through the unfinished items in order:
/// - within one server account, the provider's move (or copy) on the server; a move updates the
///   message's folder and server id in the store at once, a copy comes with the account's next sync;
/// - otherwise the raw message (the stored body, else the source server's copy) is imported into the
///   destination (the provider's import, or a new Local Folders row), and for a move the source is
///   deleted (the provider's clean-up of a transferred source, or nothing for Local Folders) and its row
///   removed from the store.
/// Each step is recorded on the item before the next starts, so a run resumed after a restart continues
/// from the last recorded step. An item that fails for good is marked failed with the error's message and
/// its message released; a failure worth retrying (network, busy, sign-in) pauses the job with its
/// message and ends the run (the next opening resumes it). At the end the job is settled: done, or failed
/// with the last item error; a cancelled job releases its unfinished messages. Asks for a sync of the
/// destination account when a server copy was made there. Answers success once it stops working on the
/// job. Errors: the store's (converted), "Storage worker stopped", the scheduler's session look-up.
boost::asio::awaitable<std::expected<void, CoreError>> run_message_transfer(
    const Core& core, quillpost_contracts::identity::LocalId job);

/// The program's job starter (`jobs::make_job_runner`), which runs copies and moves of messages with
/// `run_message_transfer` and every other kind by its own run. `runtime` must outlive the tasks.
jobs::JobSpawner make_job_spawner(quillpost_platform::Runtime& runtime);

}  // namespace quillpost_core::transfers
