// The steps of one item of a mail transfer: staging its bytes, placing them at the destination, reading
// the copy back and checking it, and taking a move's source away.
#include "message_transfer_steps.hpp"
#include "quillpost_platform/result.hpp"

#include <charconv>
#include <span>
#include <utility>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_contracts/support/line_endings.hpp"
#include "quillpost_mime/trace_header.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_transfer::transfer_steps {

namespace {

/// Stores a copy of `raw` in a Local Folders destination folder.
boost::asio::awaitable<Outcome<void>> import_locally(TransferHost host, std::int64_t job,
                                                     qt::TransferItem item, support::MessageMeta meta,
                                                     support::SharedBytes raw) {
  RemoteRef folder{host.local_folders, std::to_string(item.target_folder_id), std::nullopt};
  // Parsed and indexed on the blocking pool, as a store step is.
  auto describe = [&raw, &folder, &meta](const Store&) { return describe_message(*raw, folder, meta); };
  auto prepared = co_await store_step(host, describe);
  if (!prepared) co_return std::unexpected(prepared.error());
  const support::RemoteMessage& envelope = prepared->envelope;
  const quillpost_store::SearchDocument& terms = prepared->terms;
  const std::uint32_t seq = item.seq;
  auto insert = [job, seq, &envelope, &raw, &terms](const Store& store) {
    return qt::insert_local_copy(store, job, seq, envelope, *raw, terms);
  };
  auto inserted = co_await store_step(host, insert);
  if (!inserted) co_return std::unexpected(inserted.error());
  co_return Outcome<void>{};
}

/// A Local Folders copy as its verification reads it: the stored bytes, as the buffer the store handed
/// over, and the metadata its parse is given.
struct LocalCopy {
  support::SharedBytes raw;
  support::MessageMeta meta;
};

/// The Local Folders row named by `remote_id` (its id in decimal), which must still belong to Local
/// Folders and lie in `folder_id`. Errors: `NotFound` for no such row, "Destination ownership or
/// membership mismatch", the store's.
boost::asio::awaitable<Outcome<LocalCopy>> local_destination_copy(TransferHost host, std::string remote_id,
                                                                  std::int64_t folder_id) {
  std::int64_t row = 0;
  const auto* end = remote_id.data() + remote_id.size();
  if (std::from_chars(remote_id.data(), end, row).ptr != end || row <= 0)
    co_return std::unexpected(not_found());
  auto read = [row](const Store& store) { return quillpost_store::load_message_record(store, row); };
  QP_CO_LET(auto record, store_step(host, read));
  if (record.account_id != host.local_folders || record.folder_id.value() != folder_id)
    co_return std::unexpected(protocol_failure("Destination ownership or membership mismatch"));
  const Fingerprint blob = record.blob_ref;
  auto bytes = [blob](const Store& store) { return quillpost_store::blobs::read_blob_shared(store, blob); };
  QP_CO_LET(auto raw, store_step(host, bytes));
  LocalCopy copy;
  copy.raw = std::move(raw);
  copy.meta.received_at = record.received_at;
  copy.meta.flags = record.flags;
  copy.meta.keywords.assign(record.keywords.begin(), record.keywords.end());
  co_return copy;
}

/// One item's way through transfer_item: its recorded state, and what the steps so far learnt.
struct ItemWork {
  qt::TransferItem item;
  ItemContext context;
  const qt::TransferSource* planned = nullptr;
  std::int64_t job = 0;
  bool move = false;
  /// The source account's kind's record (none without a source session), and whether a move is made by
  /// the source's server.
  const quillpost_contracts::provider::AccountKindBehaviour* source_behaviour = nullptr;
  bool moved_by_server = false;
  std::string state;
  std::optional<Fingerprint> staged;
  std::optional<std::string> receipt;
  /// The staged bytes, once read.
  support::SharedBytes raw;
};

/// The staged bytes of the item, read from the store unless a step already has them.
boost::asio::awaitable<Outcome<void>> read_staged_bytes(TransferHost host, ItemWork* work) {
  if (work->raw) co_return Outcome<void>{};
  QP_CO_LET(auto kept, limited_blob(host, *work->staged));
  work->raw = std::make_shared<const std::string>(std::move(kept));
  co_return Outcome<void>{};
}

/// Places a staged item on a destination server: moved by the source's server, or imported. Answers false
/// when the job stopped before the move.
boost::asio::awaitable<Outcome<bool>> place_on_server(RunContext run, ItemWork* work,
                                                      std::optional<support::MessageMeta> meta) {
  const TransferHost& host = *run.host;
  const ItemContext& context = work->context;
  const std::uint32_t seq = work->item.seq;
  const std::int64_t job = work->job;
  if (!context.target_folder) co_return std::unexpected(not_found());
  auto mail = QP_CO_TRY(mail_of(run.destination));
  std::optional<RemoteRef> receipt;
  if (work->moved_by_server) {
    if (work->planned == nullptr && (!context.message || !has_remote_id(context.message->remote)))
      co_return std::unexpected(protocol_failure("Message has not reached the server"));
    const RemoteRef message = work->planned != nullptr ? work->planned->remote : context.message->remote;
    QP_CO_LET(auto moved,
              move_keeping_id(host, mail, run.journal->job.id, message, work->item.source_folder_id,
                              *context.target_folder, *work->staged));
    if (!moved) co_return false;
    receipt = *moved;
  } else {
    support::MessageImport import;
    import.fingerprint = *work->staged;
    // The import takes the staged bytes; a later step that needs them reads them again.
    import.raw = std::move(work->raw);
    work->raw.reset();
    if (meta) import.meta = *meta;
    // The provider looks for a copy with this digest before it adds one, so an import whose answer was
    // lost to an interruption is found instead of made twice.
    auto imported = co_await (mail)->import_message(*context.target_folder, std::move(import));
    if (!imported) co_return std::unexpected(provider_failure(imported.error()));
    receipt = imported->remote();
  }
  auto record = [job, seq, &receipt](const Store& store) {
    return qt::advance_transfer_item(store, job, seq, qt::TransferCheckpoint::Staged,
                                     qt::TransferCheckpoint::Imported, receipt);
  };
  QP_CO_AWAIT_CHECK(store_step(host, record));
  work->receipt = receipt->remote_id;
  co_return true;
}

/// Places a staged item at its destination (a Local Folders copy, or one on the destination server) and
/// records it imported. Answers false when the job stopped before.
boost::asio::awaitable<Outcome<bool>> place_copy(RunContext run, ItemWork* work) {
  const TransferHost& host = *run.host;
  const std::int64_t job = work->job;
  const std::uint32_t seq = work->item.seq;
  QP_CO_LET(auto active, job_still_active(host, run.journal->job.id));
  if (!active) co_return false;
  QP_CO_AWAIT_CHECK(read_staged_bytes(host, work));
  const auto meta = import_meta(work->planned, work->context);
  if (run.journal->job.target.account_id == host.local_folders) {
    if (!meta) co_return std::unexpected(not_found());
    support::SharedBytes raw = std::move(work->raw);
    work->raw.reset();
    QP_CO_AWAIT_CHECK(import_locally(host, job, work->item, *meta, std::move(raw)));
    auto reread = [job](const Store& store) { return qt::load_transfer_journal(store, job); };
    QP_CO_LET(auto journal_now, store_step(host, reread));
    for (const auto& stored : journal_now.items) {
      if (stored.seq == seq) work->receipt = stored.target_remote_id;
    }
  } else {
    QP_CO_LET(auto placed, place_on_server(run, work, meta));
    if (!placed) co_return false;
  }
  work->state = "imported";
  co_return true;
}

/// Reads the destination's copy back and compares it with the staged bytes (a Local Folders copy here, a
/// server's by check_server_copy); an imported item is then recorded verified.
boost::asio::awaitable<Outcome<void>> verify_copy(RunContext run, ItemWork* work) {
  const TransferHost& host = *run.host;
  const LocalId to = run.journal->job.target.account_id;
  const std::int64_t job = work->job;
  const std::uint32_t seq = work->item.seq;
  if (!work->receipt || work->receipt->empty())
    co_return std::unexpected(protocol_failure("Missing destination receipt"));
  if (!work->staged) co_return std::unexpected(protocol_failure("Missing staged MIME"));
  if (to == host.local_folders) {
    QP_CO_LET(auto stored, local_destination_copy(host, *work->receipt, work->item.target_folder_id));
    const std::string& copy = *stored.raw;
    if (copy.size() > kContentCeiling)
      co_return std::unexpected(protocol_failure("Destination size mismatch"));
    const RemoteRef folder{to, std::to_string(work->item.target_folder_id), std::nullopt};
    auto parse = [&copy, &folder, &meta = stored.meta](const Store&) {
      return parse_message_content(copy, folder, meta);
    };
    // Only whether the copy parses matters here: the row the import wrote is the copy's record already.
    QP_CO_AWAIT_CHECK(store_step(host, parse));
    if (quillpost_contracts::identity::fingerprint_of(copy) != *work->staged) {
      QP_CO_AWAIT_CHECK(read_staged_bytes(host, work));
      if (support::with_crlf_line_endings(copy) != support::with_crlf_line_endings(*work->raw))
        co_return std::unexpected(protocol_failure("Destination fingerprint mismatch"));
    }
  } else {
    if (!work->context.target_folder) co_return std::unexpected(not_found());
    auto mail = QP_CO_TRY(mail_of(run.destination));
    CopyCheck check;
    check.behaviour = &quillpost_contracts::provider::behaviour_of(run.destination->kind());
    check.moved_by_server = work->moved_by_server;
    check.folder = *work->context.target_folder;
    check.receipt = RemoteRef{to, *work->receipt, std::nullopt};
    check.staged = *work->staged;
    check.job = job;
    check.seq = seq;
    QP_CO_AWAIT_CHECK(check_server_copy(host, mail, check, run.read_backs));
  }
  if (work->state == "imported") {
    auto verified = [job, seq](const Store& store) {
      return qt::advance_transfer_item(store, job, seq, qt::TransferCheckpoint::Imported,
                                       qt::TransferCheckpoint::Verified, std::nullopt);
    };
    QP_CO_AWAIT_CHECK(store_step(host, verified));
    work->state = "verified";
  }
  co_return Outcome<void>{};
}

/// The source check of a move out of Local Folders: the source row's stored bytes, which must still parse
/// and be the staged bytes (`Conflict` otherwise). Answers false when the row is gone.
boost::asio::awaitable<Outcome<bool>> check_local_source(TransferHost host, const ItemWork* work) {
  const std::int64_t message = work->item.message_id;
  auto read = [message](const Store& store) { return quillpost_store::load_message_record(store, message); };
  auto record = co_await store_step(host, read);
  if (!record) {
    const auto* store_error = record.error().store_error();
    if (store_error != nullptr && *store_error == StoreError::not_found()) co_return false;
    co_return std::unexpected(record.error());
  }
  QP_CO_LET(auto bytes, limited_blob(host, record->blob_ref));
  const RemoteRef target = work->context.target_folder.value_or(RemoteRef{});
  const support::MessageMeta meta =
      import_meta(work->planned, work->context).value_or(support::MessageMeta{});
  auto parse = [&bytes, &target, &meta](const Store&) { return parse_message_content(bytes, target, meta); };
  QP_CO_AWAIT_CHECK(store_step(host, parse));
  if (quillpost_contracts::identity::fingerprint_of(bytes) != *work->staged)
    co_return std::unexpected(provider_failure(ProviderError::conflict()));
  co_return true;
}

/// Takes a verified move's source away on its server and records it deleted. A message of Local Folders
/// leaves with its row at completion, a source whose row is gone was settled by an earlier attempt, and
/// one without staged bytes was moved by its server: none of them is deleted on a server, and each is
/// recorded deleted at once. Answers false when the item stops here: the batch takes its source away
/// together with the others, or the job stopped.
boost::asio::awaitable<Outcome<bool>> take_source_away(RunContext run, ItemWork* work) {
  const TransferHost& host = *run.host;
  const qt::TransferJournal& journal = *run.journal;
  const LocalId to = journal.job.target.account_id;
  const std::int64_t job = work->job;
  const std::uint32_t seq = work->item.seq;
  const ItemContext& context = work->context;
  if (!work->move || work->state != "verified") co_return true;
  auto record = [job, seq](const Store& store) {
    return qt::advance_transfer_item(store, job, seq, qt::TransferCheckpoint::Verified,
                                     qt::TransferCheckpoint::SourceDeleted, std::nullopt);
  };
  if (journal.job.source.account_id == host.local_folders) {
    // Local Folders mail lives only in the store: the source is checked there as a server's is (gone
    // needs nothing; one that no longer holds the staged bytes stays), the job is looked at, and the
    // source row goes while the copy is verified.
    QP_CO_LET(auto present, check_local_source(host, work));
    QP_CO_LET(auto active, job_still_active(host, journal.job.id));
    if (!active) co_return false;
    if (!present) {
      QP_CO_AWAIT_CHECK(store_step(host, record));
      co_return true;
    }
    const std::int64_t message = work->item.message_id;
    // The full-text entry is taken out with the terms it was made from, which the row keeps: terms of
    // a fresh parse that differ from them (a row indexed from another description of the same bytes)
    // would leave the contentless index corrupt.
    auto remove = [job, seq, message](const Store& store) -> std::expected<void, StoreError> {
      auto terms = quillpost_store::load_search_terms_for_deletion(store, message);
      if (!terms) {
        // A source removed before an interruption is gone already.
        auto row = quillpost_store::get_message(store, message);
        if (!row && row.error() == StoreError::not_found()) return {};
        return std::unexpected(terms.error());
      }
      return quillpost_store::remove_moved_source_message(store, job, seq, *terms);
    };
    QP_CO_AWAIT_CHECK(store_step(host, remove));
    QP_CO_AWAIT_CHECK(store_step(host, record));
    co_return true;
  }
  if (!context.message || !has_remote_id(context.message->remote) || !work->staged || !work->receipt) {
    QP_CO_AWAIT_CHECK(store_step(host, record));
    co_return true;
  }
  // The batch takes its verified sources away together; one it leaves is taken away here after.
  if (run.removed_together != nullptr && run.removed_together->contains(seq)) co_return false;
  auto mail = QP_CO_TRY(mail_of(run.source));
  const RemoteRef message = work->planned != nullptr ? work->planned->remote : context.message->remote;
  // Named here: g++ 12 mishandles temporaries made inside a co_await's arguments.
  const RemoteRef target_folder = context.target_folder.value_or(RemoteRef{});
  const RemoteRef copy{to, *work->receipt, std::nullopt};
  QP_CO_LET(auto removed,
            remove_server_source(host, mail, journal.job.id, message, work->item.source_folder_id,
                                 target_folder, copy, *work->staged,
                                 import_meta(work->planned, context).value_or(support::MessageMeta{})));
  if (!removed) co_return false;
  QP_CO_AWAIT_CHECK(store_step(host, record));
  co_return true;
}

}  // namespace

/// Stages a pending item whose source row is `row`: its bytes (`prefetched` from the source server, else
/// the cached body the plan recorded, else the source server's copy; one from the server is then kept as
/// the message's cached body) are kept with their digest and the item becomes staged. Answers the digest
/// and the bytes.
boost::asio::awaitable<Outcome<std::pair<Fingerprint, support::SharedBytes>>> stage_item(
    RunContext run, qt::TransferItem item, quillpost_store::message_rows::MessageRow row,
    support::SharedBytes prefetched) {
  const TransferHost& host = *run.host;
  const std::int64_t job = run.journal->job.id.value();
  const std::uint32_t seq = item.seq;
  const qt::TransferSource* planned =
      run.plan != nullptr && seq < run.plan->sources.size() ? &run.plan->sources[seq] : nullptr;
  SourceBytes fetched;
  if (prefetched) {
    fetched = SourceBytes{std::move(prefetched), true};
  } else {
    QP_CO_LET(auto read, source_bytes(host, planned, row, run.source));
    fetched = std::move(read);
  }
  if (fetched.raw->size() > kContentCeiling)
    co_return std::unexpected(provider_failure(ProviderError::too_large(kContentCeiling)));
  auto stage = [job, seq, &fetched](const Store& store) {
    return qt::stage_transfer_item(store, job, seq, *fetched.raw);
  };
  QP_CO_LET(auto fingerprint, store_step(host, stage));
  if (fetched.fetched && run.journal->job.source.account_id != host.local_folders) {
    const support::MessageMeta meta = planned != nullptr ? planned->meta : meta_of(row);
    QP_CO_AWAIT_CHECK(keep_fetched_body(host, row, meta, fetched.raw.get()));
  }
  co_return std::pair(fingerprint, std::move(fetched.raw));
}

/// One item of a transfer, from its recorded checkpoint to done. Each step is recorded before the next
/// begins: the source bytes are staged (kept with their digest), placed at the destination (imported, or
/// moved on the server within an account whose messages keep their id when they move), read back there
/// and compared with the staged bytes, and only a verified copy lets a move take its source away, after
/// the source was checked once more. A step repeated after an interruption finds its work done: the
/// import looks for a copy with the staged digest first, and a source already gone needs no deleting.
/// The job's state is looked at before placing, before verifying, after verifying and after the source
/// check: a job paused or cancelled meanwhile leaves the item at its last checkpoint. Answers false: every
/// copy passes through the program and is recorded by its verification.
boost::asio::awaitable<Outcome<bool>> transfer_item(RunContext run, qt::TransferItem item) {
  const TransferHost& host = *run.host;
  const qt::TransferJournal& journal = *run.journal;
  const LocalId local = host.local_folders;
  const LocalId from = journal.job.source.account_id;
  const LocalId to = journal.job.target.account_id;
  ItemWork work;
  work.job = journal.job.id.value();
  work.move = journal.job.kind == model::JobKind::MoveMessages;
  const std::uint32_t seq = item.seq;
  work.planned = run.plan != nullptr && seq < run.plan->sources.size() ? &run.plan->sources[seq] : nullptr;
  QP_CO_LET(auto context, read_context(host, item));
  work.context = std::move(context);
  work.state = item.state;
  work.staged = item.fingerprint;
  work.receipt = item.target_remote_id;
  work.item = std::move(item);
  if (work.state == "pending" && !work.context.message) co_return std::unexpected(not_found());
  // Within an account whose messages keep their id when they move, a move is made by its server; the
  // copy it leaves is verified as an import's is.
  work.source_behaviour =
      run.source ? &quillpost_contracts::provider::behaviour_of(run.source->kind()) : nullptr;
  work.moved_by_server = work.move && from == to && from != local && work.source_behaviour != nullptr &&
                         work.source_behaviour->moves_keep_message_id;

  const std::int64_t job = work.job;
  // An item taken up past placing looks at its job twice before it is verified or completed; one staged
  // here looks once, before it is placed.
  if (work.state != "pending" && work.state != "staged") {
    for (int look = 0; look < 2; ++look) {
      QP_CO_LET(auto active, job_still_active(host, journal.job.id));
      if (!active) co_return false;
    }
  }
  if (work.state == "pending") {
    QP_CO_LET(auto kept, stage_item(run, work.item, *work.context.message));
    work.staged = kept.first;
    work.raw = std::move(kept.second);
    work.state = "staged";
  }
  if (work.state == "staged" && !work.staged)
    co_return std::unexpected(protocol_failure("Missing staged MIME"));
  if (work.state == "staged") {
    QP_CO_LET(auto placed, place_copy(run, &work));
    if (!placed) co_return false;
    // A job paused or cancelled while its copy was placed stops before the copy is read back.
    QP_CO_LET(auto active, job_still_active(host, journal.job.id));
    if (!active) co_return false;
  }
  // A verified copy is read back again before its source is touched or the copy is finished; an item
  // without staged bytes has nothing to compare it with and fails there.
  if (work.state == "imported" || work.state == "verified") {
    QP_CO_AWAIT_CHECK(verify_copy(run, &work));
  }

  if (work.state == "verified") {
    QP_CO_LET(auto active, job_still_active(host, journal.job.id));
    if (!active) co_return false;
  }
  QP_CO_LET(auto went_on, take_source_away(run, &work));
  if (!went_on) co_return false;

  const bool move = work.move;
  auto finish = [job, seq, move](const Store& store) -> std::expected<void, StoreError> {
    if (!move) {
      return qt::advance_transfer_item(store, job, seq, qt::TransferCheckpoint::Verified,
                                       qt::TransferCheckpoint::Done, std::nullopt);
    }
    return finish_moved_item(store, job, seq);
  };
  QP_CO_AWAIT_CHECK(store_step(host, finish));
  co_return false;
}

}  // namespace quillpost_transfer::transfer_steps
