#pragma once
// The background erasure of removed accounts. Removing an account only marks it (see
// `remove_account`); one task, started when the Core opens and running for the life of the
// process, erases every marked account step by step and retries what failed. The marks live in
// the store, so an erasure that a previous run left unfinished is picked up at the next opening.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_core/object/core_services.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_platform/watch.hpp"

namespace quillpost_core::account_removal {

/// Period between two clean-up cycles after one that went well.
inline constexpr std::chrono::seconds kIdlePeriod{30};
/// Period after a cycle in which anything failed.
inline constexpr std::chrono::seconds kRetryPeriod{5};
/// Pause between two purge steps of one account, so that other writers get their turn.
inline constexpr std::chrono::milliseconds kStepPause{5};

/// What the clean-up has done so far: the number of finished cycles and whether the last one
/// went well (the pending list was read and every account on it was erased).
struct CleanupProgress {
  std::uint64_t cycles = 0;
  bool clean = false;
  friend bool operator==(const CleanupProgress&, const CleanupProgress&) = default;
};

/// The Core's `account_removals` member: the wake-up signal shared by the marking and the
/// clean-up task (a wake-up given while the task is busy is kept, one at most, and ends its
/// next wait at once), and the progress the task reports after each cycle.
class AccountRemovals {
 public:
  AccountRemovals();
  AccountRemovals(const AccountRemovals&) = delete;
  AccountRemovals& operator=(const AccountRemovals&) = delete;

  /// Starts the next cycle now instead of after its period. Any thread.
  void wake() { signal_.notify_one(); }
  quillpost_platform::Notify& signal() { return signal_; }

  CleanupProgress progress() const { return progress_.borrow(); }
  /// A receiver of the progress, for waiting on a later cycle.
  quillpost_platform::WatchReceiver<CleanupProgress> watch() const { return progress_.subscribe(); }
  /// Called by the task at the end of a cycle.
  void finish_cycle(bool clean);

 private:
  quillpost_platform::Notify signal_;
  quillpost_platform::WatchSender<CleanupProgress> progress_;
};

/// Deletes the previewed attachment files of the account's messages; blocks on the store. The mail
/// library's preview cache gives it at the opening.
using PreviewPurge = std::function<std::expected<void, CoreError>(const quillpost_store::Store&,
                                                                  quillpost_contracts::identity::LocalId)>;

/// The handles the clean-up keeps, copied from the Core when it starts: the credential and
/// account services, the sync scheduler, the three work locks (each held by its worker while
/// it works on attachments, files or transfers) and the clock of its periods.
struct CleanupContext {
  CoreServices services;
  std::shared_ptr<scheduler::SyncScheduler> scheduler;
  std::shared_ptr<quillpost_platform::AsyncMutex> attachment_work_lock;
  std::shared_ptr<quillpost_platform::AsyncMutex> file_work_lock;
  std::shared_ptr<quillpost_platform::AsyncMutex> transfer_work_lock;
  std::shared_ptr<quillpost_platform::Clock> clock;
  /// Deletes the previewed attachment files; a removed account's are deleted with its work stopped.
  PreviewPurge purge_previews;
};

/// Starts `account_cleanup_task` on `executor` (the runtime's) with the Core's clean-up context
/// and its `account_removals`, without waiting for it. The opening calls it once; its first
/// cycle resumes every removal that a previous run left unfinished.
void recover_account_removals(const Core& core, boost::asio::any_io_executor executor);

/// The clean-up task; never ends by itself. Each cycle reads the pending list (the marked
/// accounts) and erases its accounts one after another; a failed account costs one line on the
/// standard error stream, "Background account cleanup will retry (" + its code + ")", and never
/// stops the others. Then it waits for a wake-up or for `kIdlePeriod` (`kRetryPeriod` after a
/// cycle with any failure, a failed listing included).
boost::asio::awaitable<void> account_cleanup_task(std::shared_ptr<AccountRemovals> removals,
                                                  CleanupContext context);

/// Erases one marked account, in this order: waits for one permit of the attachment, file and
/// transfer work locks (held until its sync has stopped), refuses the Local Folders account,
/// stops its synchronisation, deletes its messages 128 per write transaction with a pause
/// between, removes its Drive sign-in from the keychain and its Drive address setting, and ends
/// with `accounts::purge_removed_account`. A failure leaves the mark, and the next attempt
/// repeats every step (those already done find nothing to do). Errors: "Protocol" "Local Folders
/// cannot be removed"; "Protocol" "Attachment worker stopped", "File worker stopped" or
/// "Transfer worker stopped" (its wait for a work lock was cancelled); "Protocol" "Account worker
/// stopped", "Attachment cleanup worker stopped", "Account cleanup worker stopped", "Drive keychain cleanup
/// stopped"; the scheduler's;
/// the converted store errors ("Busy" while a send or transfer holds the account's outbound
/// lock, "Conflict" for unfinished transfers ...); the keychain's; those of
/// `purge_removed_account`.
boost::asio::awaitable<std::expected<void, CoreError>> cleanup_removed_account(
    CleanupContext context, quillpost_contracts::identity::LocalId account);

/// "quillpost/profile-{profile key}/drive-{account}/oauth-v1": the account's sign-in to the file
/// drive in the keychain.
std::string drive_credential_key(const quillpost_store::Store& store,
                                 quillpost_contracts::identity::LocalId account);

/// Removes an account whose jobs would keep the ordinary removal from marking it. Refuses Local Folders;
/// then takes the file and transfer work locks (so no such job runs meanwhile; at most 30 seconds of
/// waiting for both) and handles the account's jobs that are not done or still hold staged source bytes,
/// in ascending id order: a mail transfer is cancelled (unless it already is) and settled from its journal
/// (items whose source deletion the server confirmed end done, the others are skipped); a calendar transfer
/// is cancelled (unless it already is) and settled by its runner without any provider; an import, export
/// or Drive save is stored as cancelled with its progress kept; any other kind refuses the removal. Then
/// `remove_account`. The first failure ends the operation, leaving the later jobs and the account as they
/// are. Errors: "Protocol" "Local Folders cannot be removed"; "Busy" "A transfer is still finishing. Wait a
/// moment, then try removing the account again." (retryable); "Protocol" "File worker stopped" or "Transfer
/// worker stopped"; "Unsupported" "Not supported: This account has an unsupported unfinished job. Cancel it
/// before removing the account."; the converted store errors; those of `remove_account`.
boost::asio::awaitable<std::expected<void, CoreError>> cancel_transfers_and_remove_account(
    Core core, quillpost_contracts::identity::LocalId account);

}  // namespace quillpost_core::account_removal
