/*
 * Carries out message copy and move jobs between folders and accounts, resuming from a journal in
 * the store. spawn_transfer_run starts at most one detached run per store and job;
 * run_message_transfer waits for the accounts, takes the transfer lock and passes unfinished items
 * one by one to transfer_item. An item moves through the states pending, staged, imported,
 * verified, source_deleted and done, though some routes skip a few. A retryable failure pauses the
 * whole job, while a lasting one fails its item and the run goes on. Settling the job and asking
 * the accounts for a sync end each round.
 */
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include "quillpost_platform/result.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../jobs/local_message_internal.hpp"
#include "../views/core_task_internal.hpp"
#include "../views/view_store_steps.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_core/sync_requests.hpp"
#include "quillpost_core/transfers/message_transfer.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_store/blobs.hpp"
#include "quillpost_store/draft_records.hpp"
#include "quillpost_store/folder_rows.hpp"
#include "quillpost_store/mail_delta.hpp"
#include "quillpost_store/message_rows.hpp"
#include "quillpost_store/transfer_journal.hpp"
#include "transfer_runs_internal.hpp"

namespace quillpost_core::transfers {

namespace model = quillpost_contracts::model;
namespace support = quillpost_contracts::support;
namespace qt = quillpost_store::transfers;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::AccountProvider;
using quillpost_contracts::provider::MailProvider;
using quillpost_contracts::provider::ProviderError;
using quillpost_store::Store;

namespace {

using Session = std::shared_ptr<AccountProvider>;

/// Why an item stopped: for good (the item fails) or for now (the job pauses).
struct ItemFailure {
  CoreError error;
  bool retry = false;
};

ItemFailure for_good(CoreError error) { return ItemFailure{std::move(error), false}; }
// The provider's own error decides: a retryable one pauses the job, any other fails this item.
ItemFailure from_provider(const ProviderError& error) {
  return ItemFailure{provider_error_to_core(error), error.retryable()};
}
// A store failure (busy database, full disk) is worth another run; the journal keeps the item's place.
ItemFailure from_store(CoreError error) { return ItemFailure{std::move(error), true}; }

// A null session is what session_of gives for Local Folders, so it gets the same lasting error as
// a provider without mail.
std::expected<MailProvider*, ItemFailure> mail_of(const Session& session) {
  MailProvider* mail = session ? session->mail() : nullptr;
  if (mail == nullptr)
    return std::unexpected(for_good(core_error("Unsupported", "Not supported: Mail folders", false)));
  return mail;
}

/// What an item's work needs to know about its message and destination, read in one step.
struct ItemContext {
  std::optional<quillpost_store::message_rows::MessageRow> message;  // none: the row is gone
  // None while the folder row has an empty remote id; the steps that need a server folder then
  // fail the item with NotFound.
  std::optional<RemoteRef> target_folder;
};

boost::asio::awaitable<std::expected<ItemContext, ItemFailure>> read_context(const Core& core,
                                                                             const qt::TransferItem& item) {
  const std::int64_t message_id = item.message_id;
  const std::int64_t folder_id = item.target_folder_id;
  auto read = [message_id, folder_id](const Store& store) -> std::expected<ItemContext, CoreError> {
    ItemContext context;
    auto message = quillpost_store::get_message(store, message_id);
    if (message) {
      context.message = std::move(*message);
    } else if (message.error() != quillpost_store::StoreError::not_found()) {
      return std::unexpected(storage_error_to_core(message.error()));
    }
    auto folder = quillpost_store::get_folder(store, folder_id);
    if (!folder) return std::unexpected(storage_error_to_core(folder.error()));
    if (!folder->remote.remote_id.empty()) context.target_folder = folder->remote;
    return context;
  };
  auto context = co_await quillpost_core::detail::run_core_task(core, read);
  if (!context) co_return std::unexpected(from_store(context.error()));
  co_return std::move(*context);
}

// Runs a store step and makes its failure retryable. The step is taken by reference, so callers
// keep it in a named local that lives until the await returns.
template <class F>
boost::asio::awaitable<std::expected<void, ItemFailure>> store_step(const Core& core, F& step) {
  auto done = co_await run_storage_task(core, step);
  if (!done) co_return std::unexpected(from_store(done.error()));
  co_return std::expected<void, ItemFailure>{};
}

support::MessageMeta meta_of(const quillpost_store::message_rows::MessageRow& row) {
  support::MessageMeta meta;
  meta.received_at = row.received_at;
  meta.flags = row.flags;
  meta.keywords.assign(row.keywords.begin(), row.keywords.end());
  return meta;
}

/// The message's raw bytes: the stored body when it is cached, else the source server's copy.
boost::asio::awaitable<std::expected<std::string, ItemFailure>> raw_message(
    const Core& core, const quillpost_store::message_rows::MessageRow& row, const Session& source) {
  // The cached body is tried first, which saves a download and also serves messages that have no
  // server copy.
  if (row.body_cached) {
    const std::int64_t id = row.id.value();
    auto read = [id](const Store& store) -> std::expected<std::string, quillpost_store::StoreError> {
      auto record = QP_TRY(view_steps::load_message_record(store, id));
      auto bytes = QP_TRY(quillpost_store::blobs::read_blob(store, record.blob_ref));
      return std::string(bytes.begin(), bytes.end());
    };
    auto raw = co_await run_storage_task(core, read);
    if (raw) co_return std::move(*raw);
    // A body that no longer reads is fetched again from the server when there is one.
    if (!row.remote) co_return std::unexpected(for_good(raw.error()));
  }
  // With neither a readable body nor a remote reference there is nowhere to get the bytes from, so
  // the item fails for good.
  if (!row.remote) co_return std::unexpected(for_good(protocol_error("Message has not reached the server")));
  auto mail = QP_CO_TRY(mail_of(source));
  auto fetched = co_await (mail)->fetch_raw_message(*row.remote);
  if (!fetched) co_return std::unexpected(from_provider(fetched.error()));
  co_return std::move(*fetched);
}

/// Stores a copy of `raw` in a Local Folders destination folder.
boost::asio::awaitable<std::expected<void, ItemFailure>> import_locally(
    const Core& core, std::int64_t job, const qt::TransferItem& item,
    const quillpost_store::message_rows::MessageRow& row, std::string raw) {
  // A Local Folders folder is named by its row id in decimal: folder 12 gets the remote id "12".
  RemoteRef folder{core.local_folders(), std::to_string(item.target_folder_id), std::nullopt};
  auto prepared = jobs::detail::prepare_local_message(raw, folder, meta_of(row));
  if (!prepared) co_return std::unexpected(for_good(prepared.error()));
  const support::RemoteMessage& envelope = prepared->envelope;
  const quillpost_store::SearchDocument& terms = prepared->terms;
  const std::uint32_t seq = item.seq;
  // Holds references to the prepared message and the raw bytes; both stay in this coroutine's
  // frame until the store step is done.
  auto insert = [job, seq, &envelope, &raw, &terms](const Store& store) {
    return qt::insert_local_copy(store, job, seq, envelope, raw, terms);
  };
  co_return co_await store_step(core, insert);
}

/// The message's search terms, when it was indexed with some.
std::optional<quillpost_store::SearchDocument> indexed_terms(const Store& store, std::int64_t message) {
  // A failed load counts as having no terms, so it does not keep the item from being completed.
  auto terms = quillpost_store::load_search_terms_for_deletion(store, message);
  if (!terms) return std::nullopt;
  return std::move(*terms);
}

/// The staged source bytes of an item.
boost::asio::awaitable<std::expected<std::string, ItemFailure>> staged_bytes(
    const Core& core, const quillpost_contracts::identity::Fingerprint& fingerprint) {
  auto read = [fingerprint](const Store& store) -> std::expected<std::string, quillpost_store::StoreError> {
    auto bytes = QP_TRY(quillpost_store::blobs::read_blob(store, fingerprint));
    return std::string(bytes.begin(), bytes.end());
  };
  auto raw = co_await run_storage_task(core, read);
  // The item stays at its checkpoint and the job pauses, so a later run can read the staged bytes
  // again.
  if (!raw) co_return std::unexpected(from_store(raw.error()));
  co_return std::move(*raw);
}

/// The copy the destination holds under `remote_id`, as its bytes: a Local Folders row's stored body, or
/// the destination server's message.
boost::asio::awaitable<std::expected<std::string, ItemFailure>> destination_bytes(
    const Core& core, LocalId destination, const Session& session, const std::string& remote_id) {
  if (destination == core.local_folders()) {
    std::int64_t row = 0;
    const auto* end = remote_id.data() + remote_id.size();
    // The whole text must be a positive row id. "42" gives 42, while "42x" stops before the end
    // and "-5" is not positive. Empty or overflowing text leaves row at 0, which is refused too.
    if (std::from_chars(remote_id.data(), end, row).ptr != end || row <= 0)
      co_return std::unexpected(for_good(core_error("NotFound", "Item not found", false)));
    auto read = [row](const Store& store) -> std::expected<std::string, quillpost_store::StoreError> {
      auto record = QP_TRY(view_steps::load_message_record(store, row));
      auto bytes = QP_TRY(quillpost_store::blobs::read_blob(store, record.blob_ref));
      return std::string(bytes.begin(), bytes.end());
    };
    auto raw = co_await run_storage_task(core, read);
    if (!raw) co_return std::unexpected(for_good(raw.error()));
    co_return std::move(*raw);
  }
  auto mail = QP_CO_TRY(mail_of(session));
  RemoteRef copy{destination, remote_id, std::nullopt};
  auto fetched = co_await (mail)->fetch_raw_message(copy);
  if (!fetched) co_return std::unexpected(from_provider(fetched.error()));
  co_return std::move(*fetched);
}

/// The bytes with every line ending made CRLF.
std::string with_crlf(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 32);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Adds a CR just where an LF has none before it: "a\nb\r\n" becomes "a\r\nb\r\n". A CR without
    // an LF stays as it is, and text already in CRLF form comes out unchanged.
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) out.push_back('\r');
    out.push_back(bytes[i]);
  }
  return out;
}

CoreError copy_differs() {
  return core_error("Conflict",
                    "The destination copy differs from the original message. The original was retained.",
                    false);
}

/// One item of a transfer, from its recorded checkpoint to done. Between accounts each step is recorded
/// before the next begins: the source bytes are staged (kept with their digest), imported at the
/// destination, read back there and compared with the staged bytes, and only a verified copy lets a move
/// delete its source. A step repeated after an interruption finds its work done: the import looks for a
/// copy with the staged digest first, and a source already gone needs no deleting.
boost::asio::awaitable<std::expected<bool, ItemFailure>> transfer_item(const Core& core,
                                                                       const qt::TransferJournal& journal,
                                                                       const qt::TransferItem& item,
                                                                       const Session& source,
                                                                       const Session& destination) {
  const std::int64_t job = journal.job.id.value();
  const std::uint32_t seq = item.seq;
  const bool move = journal.job.kind == model::JobKind::MoveMessages;
  const LocalId local = core.local_folders();
  const LocalId from = journal.job.source.account_id;
  const LocalId to = journal.job.target.account_id;
  // The return value: true tells run_message_transfer that a copy was made on a server and that
  // the target account needs a sync.
  bool server_copy = false;

  // Counted before any other work, so an attempt that is interrupted later has still been
  // recorded.
  auto attempt = [job, seq](const Store& store) { return qt::count_item_attempt(store, job, seq); };
  if (auto counted = co_await store_step(core, attempt); !counted) co_return std::unexpected(counted.error());
  QP_CO_LET(auto context, read_context(core, item));
  // Follows the journal's state as the item advances. Each block below handles one state and sets
  // the next, so a resumed item enters at its checkpoint: one stored as "imported" skips staging
  // and import and starts with reading the copy back.
  std::string state = item.state;
  std::optional<quillpost_contracts::identity::Fingerprint> staged = item.fingerprint;
  std::optional<std::string> receipt = item.target_remote_id;
  // A pending item needs its message row to find the source. Later states rely on the staged bytes
  // and the receipt instead, and check for the row where they still use it.
  if (state == "pending" && !context.message)
    co_return std::unexpected(for_good(core_error("NotFound", "Item not found", false)));

  // A transfer inside Local Folders also has equal accounts, but there is no server to do the
  // work, so it takes the staging branch.
  if (from == to && from != local) {
    // Within one server account the server moves or copies the message itself.
    if (state == "pending") {
      if (!context.message->remote)
        co_return std::unexpected(for_good(protocol_error("Message has not reached the server")));
      if (!context.target_folder)
        co_return std::unexpected(for_good(core_error("NotFound", "Item not found", false)));
      auto mail = QP_CO_TRY(mail_of(source));
      std::vector<RemoteRef> messages{*context.message->remote};
      if (move) {
        auto moved = co_await (mail)->move_messages(std::move(messages), *context.target_folder);
        // NotFound counts as a completed move because repeating a move that already happened gives
        // this answer.
        if (!moved && moved.error().is(quillpost_contracts::provider::ProviderErrorKind::NotFound)) {
          // The source is no longer on the server: a move sent before an interruption took it (its
          // answer was lost), or another program moved it. Its row goes, and the destination's next
          // pass brings the moved message.
          auto gone = [job, seq](const Store& store) { return qt::record_source_deleted(store, job, seq); };
          if (auto done = co_await store_step(core, gone); !done) co_return std::unexpected(done.error());
          // Completed as a move, with the search terms read in the same store step before
          // complete_item runs.
          auto finish = [job, seq, message = item.message_id](const Store& store) {
            return qt::complete_item(store, job, seq, true, indexed_terms(store, message));
          };
          if (auto done = co_await store_step(core, finish); !done) co_return std::unexpected(done.error());
          co_return true;
        }
        if (!moved) co_return std::unexpected(from_provider(moved.error()));
        // Exactly one reference, of this account, naming a message: anything else is not the move asked for.
        if (moved->size() != 1 || moved->front().account_id != from || moved->front().remote_id.empty())
          co_return std::unexpected(for_good(protocol_error("Move returned an unexpected identity")));
        const std::string remote_id = moved->front().remote_id;
        // Finishes the item in one step with its new remote id; the verify and delete steps do not
        // apply, because the server moved the message itself.
        auto record = [job, seq, &remote_id](const Store& store) {
          return qt::complete_moved_item(store, job, seq, remote_id);
        };
        if (auto done = co_await store_step(core, record); !done) co_return std::unexpected(done.error());
        // False is enough here: source and target are the same account, and the caller requests a
        // sync for a source account on a server anyway.
        co_return false;
      }
      auto copied = co_await (mail)->copy_messages(std::move(messages), *context.target_folder);
      if (!copied) co_return std::unexpected(from_provider(copied.error()));
      std::optional<std::string> remote_id;
      // The new id is kept when exactly one reference comes back. Otherwise the copy is recorded
      // without an id, which this branch allows because it does not read the copy back.
      if (copied->size() == 1) remote_id = copied->front().remote_id;
      auto record = [job, seq, &remote_id](const Store& store) {
        return qt::record_item_imported(store, job, seq, remote_id);
      };
      if (auto done = co_await store_step(core, record); !done) co_return std::unexpected(done.error());
      state = "imported";
    }
    // Also entered on resume, when the copy was recorded but the verification step was not.
    if (state == "imported") {
      // The server copied the message itself: no bytes passed through the program to compare with.
      auto verified = [job, seq](const Store& store) { return qt::record_item_verified(store, job, seq); };
      if (auto done = co_await store_step(core, verified); !done) co_return std::unexpected(done.error());
      state = "verified";
    }
    // Set outside the state checks, so an item resumed after its copy still leads to a sync of the
    // target.
    server_copy = true;
  } else {
    // Holds the source bytes if this attempt fetched or loaded them. On a resumed item it starts
    // empty and is filled from the staged bytes when they are needed.
    std::optional<std::string> raw;
    if (state == "pending") {
      QP_CO_LET(auto fetched, raw_message(core, *context.message, source));
      auto stage = [job, seq, &fetched](const Store& store) {
        return qt::stage_transfer_item(store, job, seq, fetched);
      };
      auto fingerprint = co_await run_storage_task(core, stage);
      if (!fingerprint) {
        // A source whose content changed cannot match on another try, so the item fails; other
        // staging errors pause the job. The text must equal the store's message exactly, or this
        // case would count as retryable.
        const bool changed = fingerprint.error().message == "Source MIME changed before transfer staging";
        co_return std::unexpected(changed ? for_good(fingerprint.error()) : from_store(fingerprint.error()));
      }
      staged = *fingerprint;
      // Moved after the stage step has finished, because that step reads fetched by reference.
      raw = std::move(fetched);
      state = "staged";
    }
    // Both the import and the comparison need the staged digest, so an item recorded at either
    // state without one cannot go on.
    if ((state == "staged" || state == "imported") && !staged)
      co_return std::unexpected(for_good(core_error("Conflict", "Missing staged MIME", false)));
    if (state == "staged") {
      if (!raw) {
        QP_CO_LET(auto kept, staged_bytes(core, *staged));
        raw = std::move(kept);
      }
      if (to == local) {
        // A local copy takes its date, flags and keywords from the source row, so the row is still
        // required at this point.
        if (!context.message)
          co_return std::unexpected(for_good(core_error("NotFound", "Item not found", false)));
        QP_CO_AWAIT_CHECK(import_locally(core, job, item, *context.message, *raw));
        // import_locally returns no id, and the journal passed in was loaded before the import.
        // The receipt is therefore read from a fresh journal, matched by seq.
        auto reread = [job](const Store& store) { return qt::load_transfer_journal(store, job); };
        auto journal_now = co_await run_storage_task(core, reread);
        if (!journal_now) co_return std::unexpected(from_store(journal_now.error()));
        for (const auto& stored : journal_now->items) {
          if (stored.seq == seq) receipt = stored.target_remote_id;
        }
      } else {
        if (!context.target_folder)
          co_return std::unexpected(for_good(core_error("NotFound", "Item not found", false)));
        auto mail = QP_CO_TRY(mail_of(destination));
        support::MessageImport import;
        import.fingerprint = *staged;
        import.raw = *raw;
        // The source row may have gone since staging; the import then carries the bytes and digest
        // without flags, keywords or date.
        if (context.message) import.meta = meta_of(*context.message);
        // The provider looks for a copy with this digest before it adds one, so an import whose answer was
        // lost to an interruption is found instead of made twice.
        auto imported = co_await (mail)->import_message(*context.target_folder, std::move(import));
        if (!imported) co_return std::unexpected(from_provider(imported.error()));
        const std::optional<std::string> remote_id = imported->remote().remote_id;
        // The receipt is stored before the copy is read back, so a run interrupted during
        // verification resumes with that copy and does not import again.
        auto record = [job, seq, &remote_id](const Store& store) {
          return qt::record_item_imported(store, job, seq, remote_id);
        };
        if (auto done = co_await store_step(core, record); !done) co_return std::unexpected(done.error());
        receipt = remote_id;
        server_copy = true;
      }
      state = "imported";
    }
    if (state == "imported") {
      // Without a receipt the copy cannot be found and compared, so the item fails before the step
      // that deletes a source.
      if (!receipt || receipt->empty())
        co_return std::unexpected(for_good(core_error("Conflict", "Missing destination receipt", false)));
      QP_CO_LET(auto copy, destination_bytes(core, to, destination, *receipt));
      // Equal digests settle the matter without loading the staged bytes; those are needed just
      // for the line-ending comparison.
      if (quillpost_contracts::identity::fingerprint_of(copy) != *staged) {
        // A server that stores lines ending in a bare LF hands them back with CRLF (IMAP does); any other
        // difference is another message.
        if (!raw) {
          QP_CO_LET(auto kept, staged_bytes(core, *staged));
          raw = std::move(kept);
        }
        // Both sides are converted, so it does not matter which of them has bare LFs: "a\n" and
        // "a\r\n" compare equal, "a\n" and "b\n" do not.
        if (with_crlf(copy) != with_crlf(*raw)) co_return std::unexpected(for_good(copy_differs()));
      }
      auto verified = [job, seq](const Store& store) { return qt::record_item_verified(store, job, seq); };
      if (auto done = co_await store_step(core, verified); !done) co_return std::unexpected(done.error());
      state = "verified";
    }
  }

  // Deletes the source on its server after a verified move between two accounts. Local sources
  // have no server copy, and an item resumed at "source_deleted" skips this block and goes
  // straight to completion.
  if (move && state == "verified" && from != local && (from != to) && context.message &&
      context.message->remote) {
    auto mail = QP_CO_TRY(mail_of(source));
    auto deleted = co_await (mail)->delete_transferred_source(*context.message->remote);
    // A source that is already gone needs no deleting.
    if (!deleted && !deleted.error().is(quillpost_contracts::provider::ProviderErrorKind::NotFound)) {
      co_return std::unexpected(from_provider(deleted.error()));
    }
    // Recorded apart from the completion below, so after an interruption or a cancel the journal
    // shows that the source is gone and the item can still be completed.
    auto record = [job, seq](const Store& store) { return qt::record_source_deleted(store, job, seq); };
    if (auto done = co_await store_step(core, record); !done) co_return std::unexpected(done.error());
  }

  const std::int64_t message = item.message_id;
  auto finish = [job, seq, move, message](const Store& store) {
    std::optional<quillpost_store::SearchDocument> terms;
    // Read before complete_item in the same store step, because a move gives up the source row. A
    // copy keeps its row and passes no terms.
    if (move) terms = indexed_terms(store, message);
    return qt::complete_item(store, job, seq, move, terms);
  };
  if (auto done = co_await store_step(core, finish); !done) co_return std::unexpected(done.error());
  co_return server_copy;
}

std::expected<Session, CoreError> session_of(const Core& core, LocalId account) {
  // An empty session is the normal answer for Local Folders. For other accounts it means not
  // connected, so callers must look at the account id before testing the pointer.
  if (account == core.local_folders()) return Session{};
  return core.scheduler().account_session(account);
}

boost::asio::awaitable<void> wait_a_second() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
  boost::system::error_code ignored;
  // The error is redirected and ignored, so a cancelled timer ends the wait early without
  // throwing.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

// The runs that are active, by store and job, so that a job never has two.
struct ActiveRuns {
  std::mutex mutex;
  // The address of the store's state tells stores apart: job 7 in two open stores gives two
  // different keys.
  std::set<std::pair<const void*, std::int64_t>> runs;
};

ActiveRuns& active_runs() {
  // A function-local static is created once, even when several threads make the first call
  // together.
  static ActiveRuns runs;
  return runs;
}

class ActiveRun {
 public:
  // Does not add the key itself: spawn_transfer_run has already done so, and this object takes
  // over its removal. Copying is disabled because the first copy destroyed would free the key
  // while the run was still active.
  ActiveRun(const void* store, std::int64_t job) : key_(store, job) {}
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;
  ~ActiveRun() {
    auto& active = active_runs();
    std::lock_guard lock(active.mutex);
    active.runs.erase(key_);
  }

 private:
  std::pair<const void*, std::int64_t> key_;
};

boost::asio::awaitable<void> run_detached(Core core, LocalId job) {
  // Declared first so that every way out of the coroutine, exceptions included, removes the key
  // and lets the job be started again.
  ActiveRun registered(&core.store().state(), job.value());
  const std::int64_t id = job.value();
  auto kind = [id](const Store& store) { return qt::get_job(store, id); };
  auto stored = co_await run_storage_task(core, kind);
  // A job that cannot be read or is of another kind ends quietly, without a failure being
  // recorded.
  if (!stored ||
      (stored->kind != model::JobKind::CopyMessages && stored->kind != model::JobKind::MoveMessages))
    co_return;
  auto ran = co_await run_message_transfer(core, job);
  if (ran) co_return;
  // Nobody awaits a detached run, so its error is written to the job, where it can be read later.
  const std::string text = ran.error().message;
  auto record = [id, &text](const Store& store) { return qt::fail_transfer(store, id, text); };
  (void)co_await run_storage_task(core, record);
}

}  // namespace

boost::asio::awaitable<std::expected<void, CoreError>> run_message_transfer(const Core& core,
                                                                            LocalId job_id) {
  const std::int64_t id = job_id.value();
  // One round loads the job, waits until it can work, handles its items and settles it. The loop
  // starts over when an account is not connected, the run could not begin, or the settled job is
  // still queued or running.
  for (;;) {
    auto load = [id](const Store& store) { return qt::load_transfer_journal(store, id); };
    QP_CO_LET(auto journal, run_storage_task(core, load));
    const model::JobState state = journal.job.state;
    // A pause that carries an error, such as the one recorded after a retryable failure below, is
    // taken up again here. A pause without one makes this function return.
    const bool paused_with_reason = state == model::JobState::Paused && journal.job.error.has_value();
    if (state != model::JobState::Queued && state != model::JobState::Running && !paused_with_reason) {
      if (state == model::JobState::Cancelled) {
        // A cancel can arrive after a source was deleted but before its item was completed;
        // settling finishes such items.
        QP_CO_AWAIT_CHECK(detail::settle_message_transfer(core, job_id));
      }
      co_return std::expected<void, CoreError>{};
    }
    auto source = QP_CO_TRY(session_of(core, journal.job.source.account_id));
    auto destination = QP_CO_TRY(session_of(core, journal.job.target.account_id));
    // Local Folders counts as ready by its id, since its session is empty by design.
    const bool ready = (journal.job.source.account_id == core.local_folders() || source) &&
                       (journal.job.target.account_id == core.local_folders() || destination);
    if (!ready) {
      // An account that is not connected is no error: the job waits for it.
      if (!core.lifecycle_running()) co_return std::expected<void, CoreError>{};
      co_await wait_a_second();
      continue;
    }

    if (paused_with_reason) {
      // Both accounts are reachable again: the paused work goes on from its checkpoints.
      auto resume = [id](const Store& store) { return qt::resume_transfer(store, id); };
      QP_CO_AWAIT_CHECK(run_storage_task(core, resume));
    }
    // The job's state can change while this waits for another transfer to finish, which is why
    // begin_transfer_run decides afterwards whether the run may start.
    auto guard = co_await core.transfer_work_lock().lock();
    if (!guard) co_return std::unexpected(protocol_error("Transfer queue stopped"));
    auto begin = [id](const Store& store) { return qt::begin_transfer_run(store, id); };
    QP_CO_LET(auto running, run_storage_task(core, begin));
    if (!running) continue;  // paused or cancelled while waiting: the next round settles it
    // The first journal was loaded before the wait, so the items are read again under the lock and
    // work starts from their current checkpoints.
    QP_CO_LET(auto fresh, run_storage_task(core, load));

    bool server_copies = false;
    for (const auto& item : fresh.items) {
      if (item.finished()) continue;
      auto current = [id](const Store& store) { return qt::get_job(store, id); };
      // Read before each item, so a pause or cancel takes effect between items and not in the
      // middle of one.
      QP_CO_LET(auto now, run_storage_task(core, current));
      if (now.state != model::JobState::Running) break;
      auto outcome = co_await transfer_item(core, fresh, item, source, destination);
      if (outcome) {
        server_copies = server_copies || *outcome;
        continue;
      }
      const std::string text = outcome.error().error.message;
      if (outcome.error().retry) {
        auto pause = [id, &text](const Store& store) { return qt::pause_transfer(store, id, text); };
        // Pauses the whole job and returns, leaving the remaining items untouched; leaving the
        // scope releases the transfer lock.
        QP_CO_AWAIT_CHECK(run_storage_task(core, pause));
        co_return std::expected<void, CoreError>{};
      }
      // The checkpoint may have moved while the item worked; fail it where it stands.
      QP_CO_LET(auto reload, run_storage_task(core, load));
      // For example, an item loaded as "pending" whose copy turns out to differ is "imported" in
      // the journal by now, and that is the state passed to fail_transfer_item.
      std::string at = item.state;
      for (const auto& stored : reload.items) {
        if (stored.seq == item.seq) at = stored.state;
      }
      // An item the journal already holds as done keeps that result, whatever this attempt
      // reported.
      if (at == "done") continue;
      const std::uint32_t seq = item.seq;
      auto fail = [id, seq, &at, &text](const Store& store) {
        return qt::fail_transfer_item(store, id, seq, at, text, false);
      };
      QP_CO_AWAIT_CHECK(run_storage_task(core, fail));
    }
    auto settle = [id](const Store& store) { return qt::settle_transfer(store, id); };
    QP_CO_LET(auto settled, run_storage_task(core, settle));
    // Released before the sync requests, so another transfer can start while they are awaited.
    guard->unlock();
    // Copies made on a server reach the store with that account's next pass; and a pass that read a
    // folder before the move may have put the moved message back, which the next pass settles.
    if (fresh.job.source.account_id != core.local_folders()) {
      (void)co_await request_sync(core, fresh.job.source.account_id);
    }
    // From account 3 to account 5 both are asked to sync; from Local Folders to account 5 just the
    // target is. The results are dropped, so a failed request does not fail the transfer.
    if ((server_copies || fresh.job.target.account_id != fresh.job.source.account_id) &&
        fresh.job.target.account_id != core.local_folders()) {
      (void)co_await request_sync(core, fresh.job.target.account_id);
    }
    // Work is left in these two states, so another round loads the journal afresh; any other state
    // ends the run.
    if (settled.state == model::JobState::Queued || settled.state == model::JobState::Running) continue;
    co_return std::expected<void, CoreError>{};
  }
}

namespace detail {

boost::asio::awaitable<std::expected<void, CoreError>> settle_message_transfer(const Core& core,
                                                                               LocalId job) {
  const std::int64_t id = job.value();
  auto load = [id](const Store& store) { return qt::load_transfer_journal(store, id); };
  QP_CO_LET(auto journal, run_storage_task(core, load));
  for (const auto& item : journal.items) {
    // The source of such an item is already gone, so the item is completed as a move even in a
    // cancelled job. Items in other states are left to settle_transfer.
    if (item.state != "source_deleted") continue;
    const std::uint32_t seq = item.seq;
    const std::int64_t message = item.message_id;
    auto finish = [id, seq, message](const Store& store) {
      return qt::complete_item(store, id, seq, true, indexed_terms(store, message));
    };
    QP_CO_AWAIT_CHECK(run_storage_task(core, finish));
  }
  auto settle = [id](const Store& store) { return qt::settle_transfer(store, id); };
  QP_CO_AWAIT_CHECK(run_storage_task(core, settle));
  co_return std::expected<void, CoreError>{};
}

// Returns at once; the outcome shows in the stored job.
void spawn_transfer_run(const boost::asio::any_io_executor& executor, const Core& core, LocalId job) {
  {
    auto& active = active_runs();
    std::lock_guard lock(active.mutex);
    // emplace tests and registers in one step under the mutex, so of two simultaneous calls for a
    // job one starts the run and the other returns. The key must equal the one run_detached builds
    // from its clone, or it would stay behind and block later runs of the job.
    if (!active.runs.emplace(&core.store().state(), job.value()).second) return;
  }
  // The run gets its own clone because it can outlive the caller's core. The lock is released
  // before this point, so the run's own clean-up can take it.
  boost::asio::co_spawn(executor, run_detached(core.clone(), job), boost::asio::detached);
}

}  // namespace detail

}  // namespace quillpost_core::transfers
