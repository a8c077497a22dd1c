#pragma once
// The run of one mail transfer job, item by item from the journal, and the steps it shares with the
// removal of an account: settling a job and checking that it is still active.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/provider/account_provider.hpp"
#include "quillpost_contracts/support/message_meta.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_platform/blocking_pool.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_transfer/runner_rules.hpp"
#include "quillpost_transfer/transfer_error.hpp"

namespace quillpost_transfer {

/// What a run works with besides its providers: the store, the pool its store steps run on and the
/// Local Folders account, whose messages the store keeps itself (that side has no provider).
struct TransferHost {
  quillpost_platform::BlockingPool* pool = nullptr;
  const quillpost_store::Store* store = nullptr;
  quillpost_contracts::identity::LocalId local_folders;
  /// Most items placed into a server destination by one import call (1: one at a time).
  std::size_t import_batch = kImportBatchItems;
};

/// How a run ended.
struct RunReport {
  /// The job's state afterwards.
  quillpost_contracts::model::JobState state = quillpost_contracts::model::JobState::Queued;
  /// A server made a copy itself, without its row (the destination's next sync brings it).
  bool server_copies = false;
};

/// Runs the job's unfinished items in seq order (into a server destination, runs of up to
/// `host.import_batch` items are staged and imported together, then each is verified and finished alone);
/// `source` and `target` are the accounts' providers (none for Local Folders). First the start checks (a move
/// out of a POP3 account; the source's `mail` and, between accounts, the destination's `mail_import`; both
/// mail interfaces), then the job is set running. Per item: an item at pending or staged larger than the
/// destination takes (its `max_message_size`, at most 100 MiB) is skipped; the outbound locks of both
/// accounts are taken (ascending id; held elsewhere: wait 250 ms and look again) and, while either account
/// has outbound changes waiting, the run waits 250 ms and looks again, for as long as they last; the attempt
/// is counted and the item taken as far as it goes. A failed attempt is retried after a wait (network: 5, 15,
/// 60, 300 s; throttling: the server's delay, however long) until the attempt count reaches 5, then the job
/// is paused; a sign-in or permission failure pauses
/// it at once; any other failure fails the item with its user text. The job state is read before every item
/// and attempt and every second of a wait, so a pause or cancel ends the run (the message in hand is finished
/// first). At the end the job is settled. Errors: "Not a message transfer", "Invalid transfer plan", the
/// start checks' `Unsupported`, the store steps' failures, a stopped store task.
boost::asio::awaitable<std::expected<RunReport, TransferError>> run_message_transfer(
    TransferHost host, quillpost_contracts::identity::LocalId job,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> source,
    std::shared_ptr<quillpost_contracts::provider::AccountProvider> target);

/// Completes, through the store alone, every item whose source its server already deleted, then closes
/// the job as far as its journal allows (a cancelled job is settled, a queued or running one with
/// nothing left is finished). Answers whether the job needs no run now.
boost::asio::awaitable<std::expected<bool, TransferError>> settle_message_transfer(
    TransferHost host, quillpost_contracts::identity::LocalId job);

/// Whether the job is queued or running; a cancelled job is settled first (`settle_message_transfer`).
boost::asio::awaitable<std::expected<bool, TransferError>> job_still_active(
    TransferHost host, quillpost_contracts::identity::LocalId job);

/// A message's row and search terms, made from its raw content.
struct ParsedContent {
  quillpost_contracts::support::RemoteMessage envelope;
  quillpost_store::SearchDocument terms;
};

/// Parses `raw` as a message of `folder` with the received time, flags and keywords of `meta`, and builds
/// its search terms. Errors: the parser's, as provider failures.
std::expected<ParsedContent, TransferError> describe_message(
    std::string_view raw, const quillpost_contracts::identity::RemoteRef& folder,
    const quillpost_contracts::support::MessageMeta& meta);

/// `describe_message` for content the engine moves: longer than 100 MiB is `TooLarge` (carrying the
/// limit) before any parsing.
std::expected<ParsedContent, TransferError> parse_message_content(
    std::string_view raw, const quillpost_contracts::identity::RemoteRef& folder,
    const quillpost_contracts::support::MessageMeta& meta);

}  // namespace quillpost_transfer
