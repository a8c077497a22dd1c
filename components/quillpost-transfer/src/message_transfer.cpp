#include "quillpost_transfer/message_transfer.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_contracts/support/line_endings.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_mime/trace_header.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "quillpost_transfer/run_storage.hpp"
#include "quillpost_transfer/runner_rules.hpp"
#include "quillpost_transfer/transfer_plan.hpp"

namespace quillpost_transfer {

namespace model = quillpost_contracts::model;
namespace support = quillpost_contracts::support;
namespace qt = quillpost_store::transfers;
using quillpost_contracts::identity::Fingerprint;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::AccountProvider;
using quillpost_contracts::provider::MailProvider;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_store::Store;
using quillpost_store::StoreError;

namespace {

using Session = std::shared_ptr<AccountProvider>;
template <class T>
using Outcome = std::expected<T, TransferError>;

TransferError not_found() { return TransferError::provider(ProviderError::not_found()); }
TransferError provider_failure(ProviderError error) { return TransferError::provider(std::move(error)); }

Outcome<MailProvider*> mail_of(const Session& session) {
  MailProvider* mail = session ? session->mail() : nullptr;
  if (mail == nullptr) return std::unexpected(provider_failure(ProviderError::unsupported("Mail transfer")));
  return mail;
}

/// Runs one store step of the run.
template <class F>
auto store_step(const TransferHost& host, F& step) {
  return run_storage(host.pool, *host.store, &step);
}

/// What an item's work needs to know about its message and destination, read in one step.
struct ItemContext {
  std::optional<quillpost_store::message_rows::MessageRow> message;  // none: the row is gone
  std::optional<RemoteRef> target_folder;
  // The server folder the message is in: where the labels of a Gmail message are moved from.
  std::optional<RemoteRef> source_folder;
};

boost::asio::awaitable<Outcome<ItemContext>> read_context(TransferHost host, qt::TransferItem item) {
  const std::int64_t message_id = item.message_id;
  const std::int64_t folder_id = item.target_folder_id;
  auto read = [message_id, folder_id](const Store& store) -> std::expected<ItemContext, StoreError> {
    ItemContext context;
    auto message = quillpost_store::get_message(store, message_id);
    if (message) {
      context.message = std::move(*message);
      if (auto source = quillpost_store::get_folder(store, context.message->folder_id.value());
          source && !source->remote.remote_id.empty())
        context.source_folder = source->remote;
    } else if (message.error() != StoreError::not_found()) {
      return std::unexpected(message.error());
    }
    auto folder = QP_TRY(quillpost_store::get_folder(store, folder_id));
    if (!folder.remote.remote_id.empty()) context.target_folder = folder.remote;
    return context;
  };
  co_return co_await store_step(host, read);
}

support::MessageMeta meta_of(const quillpost_store::message_rows::MessageRow& row) {
  support::MessageMeta meta;
  meta.received_at = row.received_at;
  meta.flags = row.flags;
  meta.keywords.assign(row.keywords.begin(), row.keywords.end());
  return meta;
}

/// The metadata an import carries: the plan's snapshot when the job has one, else the message row's.
std::optional<support::MessageMeta> import_meta(const qt::TransferSource* planned,
                                                const ItemContext& context) {
  if (planned != nullptr) return planned->meta;
  if (context.message) return meta_of(*context.message);
  return std::nullopt;
}

/// A message's source bytes and whether they came from its server (rather than from the store).
struct SourceBytes {
  std::string raw;
  bool fetched = false;
};

/// A blob of at most the content ceiling.
boost::asio::awaitable<Outcome<std::string>> limited_blob(TransferHost host, Fingerprint address) {
  auto read = [address](const Store& store) -> std::expected<std::string, StoreError> {
    auto bytes = QP_TRY(quillpost_store::blobs::read_blob_limited(store, address, kContentCeiling));
    return std::string(bytes.begin(), bytes.end());
  };
  co_return co_await store_step(host, read);
}

/// The message's raw bytes. With a plan: the body it recorded as cached (a body that no longer reads is a
/// failure, not a reason to ask the server), else the source server's copy. A job recorded before plans
/// takes the stored body when it reads, else the server's.
boost::asio::awaitable<Outcome<SourceBytes>> source_bytes(TransferHost host,
                                                          const qt::TransferSource* planned,
                                                          quillpost_store::message_rows::MessageRow row,
                                                          Session source) {
  std::optional<RemoteRef> remote = row.remote;
  if (planned != nullptr) {
    if (planned->cached) {
      QP_CO_LET(auto kept, limited_blob(host, *planned->cached));
      co_return SourceBytes{std::move(kept), false};
    }
    remote = planned->remote;
  } else if (row.body_cached) {
    const std::int64_t id = row.id.value();
    auto read = [id](const Store& store) -> std::expected<std::string, StoreError> {
      auto record = QP_TRY(quillpost_store::load_message_record(store, id));
      auto bytes = QP_TRY(quillpost_store::blobs::read_blob(store, record.blob_ref));
      return std::string(bytes.begin(), bytes.end());
    };
    auto raw = co_await store_step(host, read);
    if (raw) co_return SourceBytes{std::move(*raw), false};
    if (!row.remote) co_return std::unexpected(raw.error());
  }
  if (!remote || remote->remote_id.empty())
    co_return std::unexpected(protocol_failure("Message has not reached the server"));
  auto mail = QP_CO_TRY(mail_of(source));
  auto fetched = co_await (mail)->fetch_raw_message(*remote);
  if (!fetched) co_return std::unexpected(provider_failure(fetched.error()));
  co_return SourceBytes{std::move(*fetched), true};
}

/// Keeps a body fetched from the source server for a transfer as the message's cached body, so that it
/// need not be downloaded again. A cache that is full, or a message that changed meanwhile, only leaves
/// the body uncached: the transfer carries the staged bytes either way.
boost::asio::awaitable<Outcome<void>> keep_fetched_body(TransferHost host,
                                                        quillpost_store::message_rows::MessageRow row,
                                                        support::MessageMeta meta, std::string raw) {
  if (!row.remote) co_return Outcome<void>{};
  const std::int64_t folder_id = row.folder_id.value();
  auto read_folder = [folder_id](const Store& store) {
    return quillpost_store::get_folder(store, folder_id);
  };
  QP_CO_LET(auto folder, store_step(host, read_folder));
  auto parsing = parse_message_content(raw, folder.remote, meta);
  auto parsed = QP_CO_TRY(std::move(parsing));
  const std::int64_t id = row.id.value();
  const RemoteRef expected = *row.remote;
  auto commit = [id, &expected, &raw, &parsed](const Store& store) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    return quillpost_store::content_cache::commit_downloaded_body(store, id, expected, bytes, parsed.terms,
                                                                  parsed.envelope.attachments, std::nullopt,
                                                                  parsed.envelope.snippet);
  };
  auto committed = co_await store_step(host, commit);
  if (!committed) {
    const auto* store_error = committed.error().store_error();
    const bool left_uncached =
        store_error != nullptr && (store_error->kind() == quillpost_store::StoreErrorKind::CacheLimit ||
                                   store_error->kind() == quillpost_store::StoreErrorKind::Conflict);
    if (!left_uncached) co_return std::unexpected(committed.error());
  }
  co_return Outcome<void>{};
}

bool same_message(const RemoteRef& a, const RemoteRef& b) {
  return a.account_id == b.account_id && a.remote_id == b.remote_id;
}

/// Moves a staged message into the destination folder on its own server, for an account whose messages
/// keep their server id when they move: the one reference answered must name the source message in the
/// destination account. A move that names the folder it leaves (a label move) first checks that the
/// server still holds the staged bytes (`Conflict` otherwise: nothing is moved). Answers the destination
/// receipt, or none when the job stopped before the move.
boost::asio::awaitable<Outcome<std::optional<RemoteRef>>> move_keeping_id(
    TransferHost host, MailProvider* mail, bool by_id_alone, LocalId job, RemoteRef message,
    std::int64_t source_folder, RemoteRef target, Fingerprint staged) {
  std::expected<std::vector<RemoteRef>, ProviderError> moved;
  std::string_view changed;
  if (by_id_alone) {
    std::vector<RemoteRef> one{message};
    moved = co_await mail->move_messages(std::move(one), target);
    changed = "Microsoft move changed immutable identity";
  } else {
    auto current = co_await mail->fetch_raw_message(message);
    if (!current) co_return std::unexpected(provider_failure(current.error()));
    if (quillpost_contracts::identity::fingerprint_of(*current) != staged)
      co_return std::unexpected(provider_failure(ProviderError::conflict()));
    QP_CO_LET(auto active, job_still_active(host, job));
    if (!active) co_return std::optional<RemoteRef>{};
    auto read_folder = [source_folder](const Store& store) {
      return quillpost_store::get_folder(store, source_folder);
    };
    QP_CO_LET(auto folder, store_step(host, read_folder));
    std::vector<RemoteRef> one{message};
    moved = co_await mail->move_messages_from(std::move(one), folder.remote, target);
    changed = "Gmail move changed message identity";
  }
  if (!moved) co_return std::unexpected(provider_failure(moved.error()));
  if (moved->size() != 1 || moved->front().account_id != target.account_id ||
      moved->front().remote_id != message.remote_id)
    co_return std::unexpected(protocol_failure(std::string(changed)));
  co_return std::optional<RemoteRef>(moved->front());
}

/// A destination copy read back ahead of its check, together with the others of its batch: the headers
/// the destination folder reported for it (none when it reported none or several) and its bytes.
struct ReadBack {
  std::optional<support::RemoteMessage> header;
  std::expected<std::string, ProviderError> raw;
};
/// Read-backs by the copy's remote id; each is used once, by the next check of that copy.
using ReadBacks = std::map<std::string, ReadBack>;

/// What a server destination's copy is checked against.
struct CopyCheck {
  /// The destination account's kind's record, and whether the copy is the source message moved by its
  /// server.
  const quillpost_contracts::provider::AccountKindBehaviour* behaviour = nullptr;
  bool moved_by_server = false;
  RemoteRef folder;
  RemoteRef receipt;
  Fingerprint staged;
  /// The item whose copy it is.
  std::int64_t job = 0;
  std::uint32_t seq = 0;
};

/// The metadata of a message as a destination reports it, for describing its copy.
support::MessageMeta meta_from_header(const support::RemoteMessage& header) {
  support::MessageMeta meta;
  meta.received_at = header.received_at;
  meta.flags = header.flags;
  meta.keywords = header.keywords;
  return meta;
}

/// Reads a server destination's copy back and checks it: the server must report exactly the receipt's
/// message in the destination folder (`NotFound` for none or several, "Destination ownership or
/// membership mismatch" for another message or folder), the copy's length must be the size it reports
/// (unless the kind reports a figure of its own) and at most the content ceiling ("Destination size
/// mismatch"), and its bytes must be the staged bytes ("Destination fingerprint mismatch"). Allowed
/// differences: line endings a server turned into CRLF, and one trace line that an importing service
/// puts in front of an imported copy (never of a message its server moved). A copy that passes is
/// recorded as the destination's message row (with the source's marks carried over), so that it shows at
/// once and the destination's next sync finds it instead of adding a second row.
boost::asio::awaitable<Outcome<void>> check_server_copy(TransferHost host, MailProvider* mail,
                                                        CopyCheck check, ReadBacks* read_backs) {
  std::optional<ReadBack> ahead;
  if (read_backs != nullptr) {
    if (auto found = read_backs->find(check.receipt.remote_id); found != read_backs->end()) {
      ahead = std::move(found->second);
      read_backs->erase(found);
    }
  }
  support::RemoteMessage header;
  if (ahead) {
    if (!ahead->header) co_return std::unexpected(not_found());
    header = std::move(*ahead->header);
  } else {
    std::vector<RemoteRef> one{check.receipt};
    auto headers = co_await mail->fetch_headers(check.folder, std::move(one));
    if (!headers) co_return std::unexpected(provider_failure(headers.error()));
    if (headers->size() != 1) co_return std::unexpected(not_found());
    header = std::move(headers->front());
  }
  if (!same_message(header.remote, check.receipt) || !same_message(header.folder, check.folder))
    co_return std::unexpected(protocol_failure("Destination ownership or membership mismatch"));
  std::expected<std::string, ProviderError> copy{std::string()};
  if (ahead) {
    copy = std::move(ahead->raw);
  } else {
    auto fetched = co_await mail->fetch_raw_message(check.receipt);
    copy = std::move(fetched);
  }
  if (!copy) co_return std::unexpected(provider_failure(copy.error()));
  const auto& behaviour = *check.behaviour;
  if (copy->size() > kContentCeiling || (!behaviour.reports_own_copy_size && copy->size() != header.size))
    co_return std::unexpected(protocol_failure("Destination size mismatch"));
  const Fingerprint read_back = quillpost_contracts::identity::fingerprint_of(*copy);
  if (read_back != check.staged) {
    QP_CO_LET(auto staged, limited_blob(host, check.staged));
    const bool same = support::with_crlf_line_endings(*copy) == support::with_crlf_line_endings(staged) ||
                      (behaviour.import_adds_trace_line && !check.moved_by_server &&
                       quillpost_mime::mime_matches_with_trace_header(staged, *copy));
    if (!same) co_return std::unexpected(protocol_failure("Destination fingerprint mismatch"));
  }
  auto parsing = parse_message_content(*copy, check.folder, meta_from_header(header));
  auto parsed = QP_CO_TRY(std::move(parsing));
  // The row describes the copy as read back (addresses, subject, dates, snippet, attachments), with the
  // destination's own reference, folder, flags, keywords and receive time.
  qt::DestinationCopy recorded;
  recorded.header = std::move(parsed.envelope);
  recorded.header.remote = header.remote;
  recorded.header.folder = header.folder;
  recorded.header.thread_id = header.thread_id;
  recorded.header.flags = header.flags;
  recorded.header.keywords = header.keywords;
  recorded.header.received_at = header.received_at;
  recorded.header.size = copy->size();
  recorded.terms = std::move(parsed.terms);
  if (behaviour.reports_own_attachment_list) recorded.parsed_attachments = recorded.header.attachments;
  recorded.raw = std::move(*copy);
  recorded.fingerprint = read_back;
  const std::int64_t job = check.job;
  const std::uint32_t seq = check.seq;
  auto verify = [job, seq, &recorded](const Store& store) {
    return qt::verify_destination_message(store, job, seq, recorded);
  };
  QP_CO_AWAIT_CHECK(store_step(host, verify));
  co_return Outcome<void>{};
}

/// Takes a verified move's source out of its folder. The server's copy is checked first: a source that
/// no longer holds the staged bytes is kept (`Conflict`), one already gone needs nothing (unless its
/// server moved it, when the source is the destination copy itself: `NotFound`). A message its server
/// moved is moved out of the source folder once more, which must answer the receipt; any other source is
/// deleted. Answers false when the job stopped after the check.
boost::asio::awaitable<Outcome<bool>> remove_server_source(TransferHost host, MailProvider* mail, LocalId job,
                                                           RemoteRef source, std::int64_t source_folder,
                                                           RemoteRef target, RemoteRef receipt,
                                                           Fingerprint staged) {
  const bool moved_by_server = same_message(receipt, source);
  auto current = co_await mail->fetch_raw_message(source);
  bool gone = false;
  if (current) {
    if (quillpost_contracts::identity::fingerprint_of(*current) != staged) {
      QP_CO_LET(auto kept, limited_blob(host, staged));
      if (support::with_crlf_line_endings(*current) != support::with_crlf_line_endings(kept))
        co_return std::unexpected(provider_failure(ProviderError::conflict()));
    }
  } else if (current.error().is(ProviderErrorKind::NotFound) && !moved_by_server) {
    gone = true;
  } else {
    co_return std::unexpected(provider_failure(current.error()));
  }
  QP_CO_LET(auto active, job_still_active(host, job));
  if (!active) co_return false;
  if (moved_by_server) {
    auto read_folder = [source_folder](const Store& store) {
      return quillpost_store::get_folder(store, source_folder);
    };
    QP_CO_LET(auto folder, store_step(host, read_folder));
    std::vector<RemoteRef> one{source};
    auto moved = co_await mail->move_messages_from(std::move(one), folder.remote, target);
    if (!moved) co_return std::unexpected(provider_failure(moved.error()));
    if (moved->size() != 1 || !same_message(moved->front(), receipt))
      co_return std::unexpected(protocol_failure("Move returned an unexpected identity"));
    co_return true;
  }
  if (gone) co_return true;
  auto deleted = co_await mail->delete_transferred_source(source);
  if (!deleted && !deleted.error().is(ProviderErrorKind::NotFound))
    co_return std::unexpected(provider_failure(deleted.error()));
  co_return true;
}

/// Stores a copy of `raw` in a Local Folders destination folder.
boost::asio::awaitable<Outcome<void>> import_locally(TransferHost host, std::int64_t job,
                                                     qt::TransferItem item, support::MessageMeta meta,
                                                     std::string raw) {
  RemoteRef folder{host.local_folders, std::to_string(item.target_folder_id), std::nullopt};
  auto prepared = describe_message(raw, folder, meta);
  if (!prepared) co_return std::unexpected(prepared.error());
  const support::RemoteMessage& envelope = prepared->envelope;
  const quillpost_store::SearchDocument& terms = prepared->terms;
  const std::uint32_t seq = item.seq;
  auto insert = [job, seq, &envelope, &raw, &terms](const Store& store) {
    return qt::insert_local_copy(store, job, seq, envelope, raw, terms);
  };
  auto inserted = co_await store_step(host, insert);
  if (!inserted) co_return std::unexpected(inserted.error());
  co_return Outcome<void>{};
}

/// The message's search terms, when it was indexed with some.
std::optional<quillpost_store::SearchDocument> indexed_terms(const Store& store, std::int64_t message) {
  auto terms = quillpost_store::load_search_terms_for_deletion(store, message);
  if (!terms) return std::nullopt;
  return std::move(*terms);
}

/// The copy the destination holds under `remote_id`, as its bytes: a Local Folders row's stored body, or
/// the destination server's message.
boost::asio::awaitable<Outcome<std::string>> destination_bytes(TransferHost host, LocalId destination,
                                                               Session session, std::string remote_id) {
  if (destination == host.local_folders) {
    std::int64_t row = 0;
    const auto* end = remote_id.data() + remote_id.size();
    if (std::from_chars(remote_id.data(), end, row).ptr != end || row <= 0)
      co_return std::unexpected(not_found());
    auto read = [row](const Store& store) -> std::expected<std::string, StoreError> {
      auto record = QP_TRY(quillpost_store::load_message_record(store, row));
      auto bytes = QP_TRY(quillpost_store::blobs::read_blob(store, record.blob_ref));
      return std::string(bytes.begin(), bytes.end());
    };
    co_return co_await store_step(host, read);
  }
  auto mail = QP_CO_TRY(mail_of(session));
  RemoteRef copy{destination, remote_id, std::nullopt};
  auto fetched = co_await (mail)->fetch_raw_message(copy);
  if (!fetched) co_return std::unexpected(provider_failure(fetched.error()));
  co_return std::move(*fetched);
}

/// The parts of a run that every item shares.
struct RunContext {
  const TransferHost* host = nullptr;
  const qt::TransferJournal* journal = nullptr;
  /// None for a job recorded before plans existed.
  const qt::TransferPlan* plan = nullptr;
  Session source;
  Session destination;
  /// Copies of the current batch read back together, waiting for their items' checks.
  ReadBacks* read_backs = nullptr;
  /// Items of the current batch whose verified move leaves its source for the batch's removal.
  const std::set<std::uint32_t>* removed_together = nullptr;
};

/// Stages a pending item whose source row is `row`: its bytes (`prefetched` from the source server, else
/// the cached body the plan recorded, else the source server's copy; one from the server is then kept as
/// the message's cached body) are kept with their digest and the item becomes staged. Answers the digest
/// and the bytes.
boost::asio::awaitable<Outcome<std::pair<Fingerprint, std::string>>> stage_item(
    RunContext run, qt::TransferItem item, quillpost_store::message_rows::MessageRow row,
    std::optional<std::string> prefetched = std::nullopt) {
  const TransferHost& host = *run.host;
  const std::int64_t job = run.journal->job.id.value();
  const std::uint32_t seq = item.seq;
  const qt::TransferSource* planned =
      run.plan != nullptr && seq < run.plan->sources.size() ? &run.plan->sources[seq] : nullptr;
  SourceBytes fetched;
  if (prefetched) {
    fetched = SourceBytes{std::move(*prefetched), true};
  } else {
    QP_CO_LET(auto read, source_bytes(host, planned, row, run.source));
    fetched = std::move(read);
  }
  if (fetched.raw.size() > kContentCeiling)
    co_return std::unexpected(provider_failure(ProviderError::too_large(kContentCeiling)));
  auto stage = [job, seq, &fetched](const Store& store) {
    return qt::stage_transfer_item(store, job, seq, fetched.raw);
  };
  QP_CO_LET(auto fingerprint, store_step(host, stage));
  if (fetched.fetched && run.journal->job.source.account_id != host.local_folders) {
    const support::MessageMeta meta = planned != nullptr ? planned->meta : meta_of(row);
    QP_CO_AWAIT_CHECK(keep_fetched_body(host, row, meta, fetched.raw));
  }
  co_return std::pair(fingerprint, std::move(fetched.raw));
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
  std::optional<std::string> raw;
  /// A copy was made on a server.
  bool server_copy = false;
};

/// The staged bytes of the item, read from the store unless a step already has them.
boost::asio::awaitable<Outcome<void>> read_staged_bytes(TransferHost host, ItemWork* work) {
  if (work->raw) co_return Outcome<void>{};
  QP_CO_LET(auto kept, limited_blob(host, *work->staged));
  work->raw = std::move(kept);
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
  std::optional<std::string> remote_id;
  if (work->moved_by_server) {
    if (work->planned == nullptr && (!context.message || !context.message->remote))
      co_return std::unexpected(protocol_failure("Message has not reached the server"));
    const RemoteRef message = work->planned != nullptr ? work->planned->remote : *context.message->remote;
    QP_CO_LET(auto moved,
              move_keeping_id(host, mail, work->source_behaviour->moves_by_id_alone, run.journal->job.id,
                              message, work->item.source_folder_id, *context.target_folder, *work->staged));
    if (!moved) co_return false;
    remote_id = moved->remote_id;
  } else {
    support::MessageImport import;
    import.fingerprint = *work->staged;
    import.raw = *work->raw;
    if (meta) import.meta = *meta;
    // The provider looks for a copy with this digest before it adds one, so an import whose answer was
    // lost to an interruption is found instead of made twice.
    auto imported = co_await (mail)->import_message(*context.target_folder, std::move(import));
    if (!imported) co_return std::unexpected(provider_failure(imported.error()));
    remote_id = imported->remote().remote_id;
  }
  auto record = [job, seq, &remote_id](const Store& store) {
    return qt::record_item_imported(store, job, seq, remote_id);
  };
  QP_CO_AWAIT_CHECK(store_step(host, record));
  work->receipt = remote_id;
  work->server_copy = true;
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
    QP_CO_AWAIT_CHECK(import_locally(host, job, work->item, *meta, *work->raw));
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
  if (to == host.local_folders) {
    QP_CO_LET(auto copy, destination_bytes(host, to, run.destination, *work->receipt));
    if (copy.size() > kContentCeiling)
      co_return std::unexpected(protocol_failure("Destination size mismatch"));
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
    auto verified = [job, seq](const Store& store) { return qt::record_item_verified(store, job, seq); };
    QP_CO_AWAIT_CHECK(store_step(host, verified));
    work->state = "verified";
  }
  co_return Outcome<void>{};
}

/// Takes a verified move's source away on its server and records it deleted. A message of Local Folders
/// leaves with its row at completion, and a source whose row is gone was settled by an earlier attempt:
/// neither needs this. Answers false when the item stops here: the batch takes its source away together
/// with the others, or the job stopped.
boost::asio::awaitable<Outcome<bool>> take_source_away(RunContext run, ItemWork* work) {
  const TransferHost& host = *run.host;
  const qt::TransferJournal& journal = *run.journal;
  const LocalId to = journal.job.target.account_id;
  const std::int64_t job = work->job;
  const std::uint32_t seq = work->item.seq;
  const ItemContext& context = work->context;
  if (!work->move || work->state != "verified" || journal.job.source.account_id == host.local_folders ||
      !context.message || !context.message->remote || !work->staged || !work->receipt)
    co_return true;
  // The batch takes its verified sources away together; one it leaves is taken away here after.
  if (run.removed_together != nullptr && run.removed_together->contains(seq)) co_return false;
  auto mail = QP_CO_TRY(mail_of(run.source));
  const RemoteRef message = work->planned != nullptr ? work->planned->remote : *context.message->remote;
  // Named here: g++ 12 mishandles temporaries made inside a co_await's arguments.
  const RemoteRef target_folder = context.target_folder.value_or(RemoteRef{});
  const RemoteRef copy{to, *work->receipt, std::nullopt};
  QP_CO_LET(auto removed,
            remove_server_source(host, mail, journal.job.id, message, work->item.source_folder_id,
                                 target_folder, copy, *work->staged));
  if (!removed) co_return false;
  auto record = [job, seq](const Store& store) { return qt::record_source_deleted(store, job, seq); };
  QP_CO_AWAIT_CHECK(store_step(host, record));
  co_return true;
}

/// One item of a transfer, from its recorded checkpoint to done. Each step is recorded before the next
/// begins: the source bytes are staged (kept with their digest), placed at the destination (imported, or
/// moved on the server within an account whose messages keep their id when they move), read back there
/// and compared with the staged bytes, and only a verified copy lets a move take its source away, after
/// the source was checked once more. A step repeated after an interruption finds its work done: the
/// import looks for a copy with the staged digest first, and a source already gone needs no deleting.
/// The job's state is looked at before placing, after verifying and after the source check: a job paused
/// or cancelled meanwhile leaves the item at its last checkpoint. Answers whether a copy was made on a
/// server.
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

  // Within one account whose messages change their id when they move, a copy or move is an import like
  // any other, verified before a move deletes its source. Jobs recorded while the server was left to copy
  // or move within the account have items past pending without staged bytes: those end as they began.
  const bool made_by_server =
      from == to && from != local && !work.moved_by_server && work.state != "pending" && !work.staged;
  const std::int64_t job = work.job;
  if (made_by_server) {
    if (work.state == "imported") {
      // The server copied the message itself: no bytes passed through the program to compare with.
      auto verified = [job, seq](const Store& store) { return qt::record_item_verified(store, job, seq); };
      QP_CO_AWAIT_CHECK(store_step(host, verified));
      work.state = "verified";
    }
    work.server_copy = true;
  } else {
    if (work.state == "pending") {
      QP_CO_LET(auto kept, stage_item(run, work.item, *work.context.message));
      work.staged = kept.first;
      work.raw = std::move(kept.second);
      work.state = "staged";
    }
    if ((work.state == "staged" || work.state == "imported") && !work.staged)
      co_return std::unexpected(protocol_failure("Missing staged MIME"));
    if (work.state == "staged") {
      QP_CO_LET(auto placed, place_copy(run, &work));
      if (!placed) co_return work.server_copy;
    }
    if (work.state == "imported" || (work.state == "verified" && to != local && work.staged)) {
      QP_CO_AWAIT_CHECK(verify_copy(run, &work));
    }
  }

  if (work.state == "verified") {
    QP_CO_LET(auto active, job_still_active(host, journal.job.id));
    if (!active) co_return work.server_copy;
  }
  QP_CO_LET(auto went_on, take_source_away(run, &work));
  if (!went_on) co_return work.server_copy;

  const std::int64_t message = work.item.message_id;
  const bool move = work.move;
  auto finish = [job, seq, move, message](const Store& store) {
    std::optional<quillpost_store::SearchDocument> terms;
    if (move) terms = indexed_terms(store, message);
    return qt::complete_item(store, job, seq, move, terms);
  };
  QP_CO_AWAIT_CHECK(store_step(host, finish));
  co_return work.server_copy;
}

boost::asio::awaitable<Outcome<qt::TransferItem>> load_item(TransferHost host, std::int64_t job,
                                                            std::uint32_t seq);

/// Takes the verified sources of a batch's moves away with one removal: each source is read once more (all
/// in one fetch) and must still hold its staged bytes; those that do go in one call, and every item whose
/// source went (or was gone already) is recorded as such. Anything that does not go this way (a source
/// that changed or cannot be read, or all of them when a request fails as a whole) stays verified, and its
/// item takes its source away on its own after; a request failed as a whole is answered. An item whose
/// source went is completed here.
boost::asio::awaitable<Outcome<void>> remove_sources_together(RunContext run, std::set<std::uint32_t> seqs) {
  const TransferHost& host = *run.host;
  const std::int64_t job = run.journal->job.id.value();
  if (run.plan == nullptr || !run.source) co_return Outcome<void>{};
  MailProvider* mail = run.source->mail();
  if (mail == nullptr) co_return Outcome<void>{};
  auto load = [job](const Store& store) { return qt::load_transfer_journal(store, job); };
  QP_CO_LET(auto now, store_step(host, load));
  std::vector<std::uint32_t> candidates;
  std::map<std::uint32_t, std::int64_t> messages;
  std::vector<RemoteRef> sources;
  std::vector<Fingerprint> staged;
  for (const auto& item : now.items) {
    if (!seqs.contains(item.seq) || item.state != "verified" || !item.fingerprint || !item.target_remote_id ||
        item.seq >= run.plan->sources.size())
      continue;
    QP_CO_LET(auto context, read_context(host, item));
    if (!context.message || !context.message->remote) continue;
    candidates.push_back(item.seq);
    messages[item.seq] = item.message_id;
    sources.push_back(run.plan->sources[item.seq].remote);
    staged.push_back(*item.fingerprint);
  }
  if (candidates.size() < 2) co_return Outcome<void>{};
  std::vector<RemoteRef> asked = sources;
  auto current = co_await mail->fetch_raw_messages(std::move(asked));
  if (!current) co_return std::unexpected(provider_failure(current.error()));
  if (current->size() != sources.size()) co_return Outcome<void>{};
  std::vector<std::uint32_t> settled;
  std::vector<RemoteRef> doomed;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto& read = (*current)[i];
    if (!read) {
      if (read.error().is(ProviderErrorKind::NotFound)) settled.push_back(candidates[i]);
      continue;
    }
    if (quillpost_contracts::identity::fingerprint_of(*read) != staged[i]) {
      auto kept = co_await limited_blob(host, staged[i]);
      if (!kept || support::with_crlf_line_endings(*read) != support::with_crlf_line_endings(*kept)) continue;
    }
    settled.push_back(candidates[i]);
    doomed.push_back(sources[i]);
  }
  QP_CO_LET(auto active, job_still_active(host, run.journal->job.id));
  if (!active) co_return Outcome<void>{};
  if (!doomed.empty()) {
    auto removed = co_await mail->delete_transferred_sources(std::move(doomed));
    if (!removed) co_return std::unexpected(provider_failure(removed.error()));
  }
  for (const std::uint32_t seq : settled) {
    auto record = [job, seq](const Store& store) { return qt::record_source_deleted(store, job, seq); };
    QP_CO_AWAIT_CHECK(store_step(host, record));
    const std::int64_t message = messages[seq];
    auto finish = [job, seq, message](const Store& store) {
      return qt::complete_item(store, job, seq, true, indexed_terms(store, message));
    };
    QP_CO_AWAIT_CHECK(store_step(host, finish));
  }
  co_return Outcome<void>{};
}

/// Reads the batch's new copies back from the destination with one headers request and one fetch of
/// their bytes, for their items' checks to use. Nothing is kept when either request fails as a whole or
/// answers for another number of copies: each check then reads its copy alone and meets the failure
/// itself, so every copy is still checked on its own before its item is verified.
boost::asio::awaitable<void> read_back_together(RunContext run, MailProvider* mail, RemoteRef folder,
                                                std::vector<RemoteRef> copies) {
  if (run.read_backs == nullptr || copies.size() < 2) co_return;
  std::vector<RemoteRef> asked = copies;
  auto headers = co_await mail->fetch_headers(folder, std::move(asked));
  if (!headers) co_return;
  std::vector<RemoteRef> wanted = copies;
  auto bodies = co_await mail->fetch_raw_messages(std::move(wanted));
  if (!bodies || bodies->size() != copies.size()) co_return;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    ReadBack entry{std::nullopt, std::move((*bodies)[i])};
    std::size_t reported = 0;
    for (const auto& header : *headers) {
      if (!same_message(header.remote, copies[i])) continue;
      ++reported;
      entry.header = header;
    }
    // None or several reported for one copy: its check finds it missing, as a lone request would.
    if (reported != 1) entry.header.reset();
    run.read_backs->insert_or_assign(copies[i].remote_id, std::move(entry));
  }
}

/// Places a run of items into a server destination with one `import_messages` call: the pending ones are
/// staged first, then every staged item's bytes go to the destination together, and each item the
/// destination answered becomes imported with its receipt. The destination looks for each item's earlier
/// copy by its digest before it adds one, so an item imported before an interruption is found, not made
/// twice. The first of `seqs` is the item the run is at: a failure of its own, or of the whole call, is
/// answered as that item's attempt's failure. Another item that a step refuses stays where it is (its
/// staging also ends the batch's staging) and its own attempt later meets the failure again.
boost::asio::awaitable<Outcome<void>> place_batch(RunContext run, std::vector<std::uint32_t> seqs) {
  const TransferHost& host = *run.host;
  const std::int64_t job = run.journal->job.id.value();
  if (run.read_backs != nullptr) run.read_backs->clear();
  std::vector<std::uint32_t> placed;
  std::vector<support::MessageImport> imports;
  std::optional<RemoteRef> folder;
  // The bodies of the pending items whose plan recorded none cached, asked of the source server at once;
  // one that does not come this way is asked for again alone when its item is staged.
  std::map<std::uint32_t, std::string> prefetched;
  if (run.plan != nullptr && run.source && run.journal->job.source.account_id != host.local_folders) {
    std::vector<std::uint32_t> wanted;
    std::vector<RemoteRef> refs;
    auto load = [job](const Store& store) { return qt::load_transfer_journal(store, job); };
    QP_CO_LET(auto now, store_step(host, load));
    for (const std::uint32_t seq : seqs) {
      const auto item = std::find_if(now.items.begin(), now.items.end(),
                                     [seq](const qt::TransferItem& i) { return i.seq == seq; });
      if (item == now.items.end() || item->state != "pending" || seq >= run.plan->sources.size()) continue;
      const qt::TransferSource& source = run.plan->sources[seq];
      if (source.cached || source.remote.remote_id.empty()) continue;
      wanted.push_back(seq);
      refs.push_back(source.remote);
    }
    MailProvider* mail = run.source->mail();
    if (wanted.size() > 1 && mail != nullptr) {
      auto bodies = co_await mail->fetch_raw_messages(std::move(refs));
      if (bodies && bodies->size() == wanted.size()) {
        for (std::size_t i = 0; i < wanted.size(); ++i) {
          if ((*bodies)[i]) prefetched.emplace(wanted[i], std::move(*(*bodies)[i]));
        }
      }
    }
  }
  for (const std::uint32_t seq : seqs) {
    const bool current = placed.empty() && seq == seqs.front();
    QP_CO_LET(auto item, load_item(host, job, seq));
    if (item.state != "pending" && item.state != "staged") {
      if (current) co_return Outcome<void>{};
      continue;
    }
    QP_CO_LET(auto context, read_context(host, item));
    if (!context.target_folder || (item.state == "pending" && !context.message)) {
      // The item-by-item work reports what is missing.
      if (current) co_return Outcome<void>{};
      continue;
    }
    folder = context.target_folder;
    const qt::TransferSource* planned =
        run.plan != nullptr && seq < run.plan->sources.size() ? &run.plan->sources[seq] : nullptr;
    const auto meta = import_meta(planned, context);
    if (!meta) {
      if (current) co_return Outcome<void>{};
      continue;
    }
    support::MessageImport import;
    import.meta = *meta;
    if (item.state == "pending") {
      std::optional<std::string> body;
      if (auto found = prefetched.find(seq); found != prefetched.end()) body = std::move(found->second);
      auto kept = co_await stage_item(run, item, *context.message, std::move(body));
      if (!kept) {
        if (current) co_return std::unexpected(kept.error());
        break;
      }
      import.fingerprint = kept->first;
      import.raw = std::move(kept->second);
    } else {
      if (!item.fingerprint) {
        if (current) co_return Outcome<void>{};
        continue;
      }
      auto kept = co_await limited_blob(host, *item.fingerprint);
      if (!kept) {
        if (current) co_return std::unexpected(kept.error());
        break;
      }
      import.fingerprint = *item.fingerprint;
      import.raw = std::move(*kept);
    }
    placed.push_back(seq);
    imports.push_back(std::move(import));
  }
  if (imports.empty()) co_return Outcome<void>{};
  QP_CO_LET(auto active, job_still_active(host, run.journal->job.id));
  if (!active) co_return Outcome<void>{};
  auto mail = QP_CO_TRY(mail_of(run.destination));
  auto answers = co_await (mail)->import_messages(*folder, std::move(imports));
  if (!answers) co_return std::unexpected(provider_failure(answers.error()));
  if (answers->size() != placed.size())
    co_return std::unexpected(protocol_failure("Import answered another number of messages"));
  std::vector<RemoteRef> copies;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const std::uint32_t seq = placed[i];
    if (!(*answers)[i]) {
      if (seq == seqs.front()) co_return std::unexpected(provider_failure((*answers)[i].error()));
      continue;
    }
    const std::optional<std::string> remote_id = (*answers)[i]->remote().remote_id;
    auto record = [job, seq, &remote_id](const Store& store) {
      return qt::record_item_imported(store, job, seq, remote_id);
    };
    QP_CO_AWAIT_CHECK(store_step(host, record));
    if (remote_id && !remote_id->empty())
      copies.push_back(RemoteRef{run.journal->job.target.account_id, *remote_id, std::nullopt});
  }
  co_await read_back_together(run, mail, *folder, std::move(copies));
  co_return Outcome<void>{};
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

/// Waits `wait`, looking at the job state at least once a second; false when the job stopped meanwhile.
boost::asio::awaitable<Outcome<bool>> retry_wait(TransferHost host, LocalId job,
                                                 std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    QP_CO_LET(auto active, job_still_active(host, job));
    if (!active) co_return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    co_await sleep_for(std::min(left, kLongestSleep) + std::chrono::milliseconds(1));
  }
}

/// The item's entry as the journal has it now.
boost::asio::awaitable<Outcome<qt::TransferItem>> load_item(TransferHost host, std::int64_t job,
                                                            std::uint32_t seq) {
  auto load = [job](const Store& store) { return qt::load_transfer_journal(store, job); };
  QP_CO_LET(auto journal, store_step(host, load));
  for (auto& item : journal.items) {
    if (item.seq == seq) co_return std::move(item);
  }
  co_return std::unexpected(TransferError::store(StoreError::not_found()));
}

/// The side of a run as the start checks see it; a side without a provider is kept by the store.
boost::asio::awaitable<TransferSide> side_of(Session session, bool kept_locally) {
  TransferSide side;
  if (kept_locally || !session) co_return side;
  side.kind = session->kind();
  side.capabilities = co_await session->capabilities();
  side.has_mail = session->mail() != nullptr;
  co_return side;
}

/// Whether either account still has outbound changes to replay.
boost::asio::awaitable<Outcome<bool>> outbound_pending(TransferHost host,
                                                       std::vector<std::int64_t> accounts) {
  auto check = [&accounts](const Store& store) -> std::expected<bool, StoreError> {
    for (const std::int64_t account : accounts) {
      if (QP_TRY(quillpost_store::send_replay::has_pending_outbound_ops(store, account))) return true;
    }
    return false;
  };
  co_return co_await store_step(host, check);
}

/// The outbound locks of `accounts`, in their order; none when one is held elsewhere.
Outcome<std::optional<std::vector<quillpost_store::LockFile>>> take_locks(
    const TransferHost& host, const std::vector<std::int64_t>& accounts) {
  std::vector<quillpost_store::LockFile> held;
  for (const std::int64_t account : accounts) {
    auto lock = quillpost_store::lock_outbound_file(*host.store, account);
    if (!lock) {
      if (lock.error().kind() == quillpost_store::StoreErrorKind::Busy)
        return std::optional<std::vector<quillpost_store::LockFile>>{};
      return std::unexpected(TransferError::store(lock.error()));
    }
    held.push_back(std::move(*lock));
  }
  return std::optional<std::vector<quillpost_store::LockFile>>(std::move(held));
}

/// The size the item's message had when the job was recorded (or, for an earlier job, has now).
std::optional<std::uint64_t> recorded_size(const qt::TransferPlan* plan, const qt::TransferItem& item,
                                           const std::optional<std::uint64_t>& row_size) {
  if (plan != nullptr && item.seq < plan->sources.size()) return plan->sources[item.seq].size;
  return row_size;
}

// Waits a while for the outbound work of the job's accounts; once the current item has waited longer than
// `kLongestOutboundWait` (since `*waiting_since`, set on the first wait), the job pauses instead and this
// answers false: outbound work that does not drain (an account offline or waiting to be signed in again)
// would hold every other transfer back, and the job is taken up again later.
boost::asio::awaitable<Outcome<bool>> wait_for_outbound(
    TransferHost host, std::int64_t id, std::optional<std::chrono::steady_clock::time_point>* waiting_since) {
  const auto now = std::chrono::steady_clock::now();
  if (!*waiting_since) *waiting_since = now;
  if (now - **waiting_since < kLongestOutboundWait) {
    co_await sleep_for(kOutboundWait);
    co_return true;
  }
  const std::string text(kUnavailableText);
  auto pause = [id, &text](const Store& store) { return qt::pause_transfer(store, id, text); };
  auto paused = co_await store_step(host, pause);
  if (!paused) co_return std::unexpected(paused.error());
  co_return false;
}

/// A run's walk over its items: what holds for the whole run, where the walk is, the batch it is in and
/// what it found so far.
struct Walk {
  LocalId job_id;
  /// The accounts whose outbound work an item waits for.
  std::vector<std::int64_t> accounts;
  /// The largest message the destination takes.
  std::uint64_t limit = 0;
  /// Runs of items are imported into a server destination together.
  bool batches = false;
  /// A batch of moves takes its verified sources away together.
  bool removes_together = false;
  std::size_t index = 0;
  /// The items before this one belong to the current (or an earlier) batch.
  std::size_t batched_until = 0;
  /// The first item of the batch whose sources go together.
  std::size_t window_start = 0;
  std::set<std::uint32_t> removed_together;
  bool stopped = false;
  /// Since when the current item has waited for the outbound work of its accounts.
  std::optional<std::chrono::steady_clock::time_point> waiting_since;
  bool server_copies = false;
};

/// Takes the verified sources of the batch just placed away together (unless outbound work of its
/// accounts is pending), and sends the walk back to the batch's first item that is not finished, if any.
/// A failure that would stop the job (a lost sign-in) pauses it; any other leaves each source to its own
/// item.
boost::asio::awaitable<Outcome<void>> remove_batch_sources(RunContext run, Walk* walk) {
  const TransferHost& host = *run.host;
  const qt::TransferJournal& journal = *run.journal;
  const std::int64_t id = walk->job_id.value();
  auto taken = take_locks(host, walk->accounts);
  auto locks = QP_CO_TRY(std::move(taken));
  Outcome<void> removed{};
  if (locks) {
    QP_CO_LET(auto pending, outbound_pending(host, walk->accounts));
    if (!pending) removed = co_await remove_sources_together(run, walk->removed_together);
  }
  walk->removed_together.clear();
  auto load = [id](const Store& store) { return qt::load_transfer_journal(store, id); };
  QP_CO_LET(auto after_removal, store_step(host, load));
  std::size_t resume = walk->batched_until;
  for (std::size_t k = walk->window_start; k < std::min(walk->batched_until, journal.items.size()); ++k) {
    const std::uint32_t at = journal.items[k].seq;
    const auto found = std::find_if(after_removal.items.begin(), after_removal.items.end(),
                                    [at](const qt::TransferItem& i) { return i.seq == at; });
    if (found != after_removal.items.end() && !found->finished()) {
      resume = k;
      break;
    }
  }
  walk->index = resume;
  if (!removed && classify_failure(removed.error(), 1).action == FailureAction::Pause) {
    const std::string text(classify_failure(removed.error(), 1).text);
    auto pause = [id, &text](const Store& store) { return qt::pause_transfer(store, id, text); };
    QP_CO_AWAIT_CHECK(store_step(host, pause));
    walk->stopped = true;
  }
  co_return Outcome<void>{};
}

/// Fails an item still to be placed whose message is larger than the destination takes (by the plan's
/// record, or for an earlier job by its row now). Answers whether it did.
boost::asio::awaitable<Outcome<bool>> skip_if_too_large(RunContext run, Walk* walk, qt::TransferItem item) {
  const TransferHost& host = *run.host;
  const std::int64_t id = walk->job_id.value();
  const std::uint32_t seq = item.seq;
  std::optional<std::uint64_t> row_size;
  if (run.plan == nullptr) {
    const std::int64_t message = item.message_id;
    auto size = [message](const Store& store) -> std::expected<std::optional<std::uint64_t>, StoreError> {
      auto row = quillpost_store::get_message(store, message);
      if (!row) {
        if (row.error() == StoreError::not_found()) return std::optional<std::uint64_t>{};
        return std::unexpected(row.error());
      }
      return std::optional<std::uint64_t>(row->size);
    };
    QP_CO_LET(auto found, store_step(host, size));
    row_size = found;
  }
  const auto size = recorded_size(run.plan, item, row_size);
  if (!size || *size <= walk->limit) co_return false;
  const std::string at = item.state;
  auto skip = [id, seq, &at](const Store& store) {
    return qt::fail_transfer_item(store, id, seq, at, std::string(kTooLargeText), true);
  };
  QP_CO_AWAIT_CHECK(store_step(host, skip));
  co_return true;
}

/// Places the items from the walk's position on that are still to be placed at the destination together,
/// as many as a batch holds; the sources of a batch of moves are then taken away together. Answers the
/// placing's failure, after which a retry of the item places the run again.
boost::asio::awaitable<Outcome<void>> place_window(RunContext run, Walk* walk) {
  const TransferHost& host = *run.host;
  const qt::TransferJournal& journal = *run.journal;
  const qt::TransferPlan& plan = *run.plan;
  const std::size_t index = walk->index;
  std::vector<std::uint32_t> window;
  std::uint64_t bytes = 0;
  std::size_t next = index;
  for (; next < journal.items.size() && window.size() < std::max<std::size_t>(host.import_batch, 1); ++next) {
    const qt::TransferItem& candidate = journal.items[next];
    if (candidate.finished() || candidate.seq >= plan.sources.size()) continue;
    const std::uint64_t size = plan.sources[candidate.seq].size;
    if (size > walk->limit || (!window.empty() && bytes + size > kImportBatchBytes)) break;
    bytes += size;
    window.push_back(candidate.seq);
  }
  walk->batched_until = std::max(next, index + 1);
  if (walk->removes_together && window.size() > 1) {
    walk->removed_together.insert(window.begin(), window.end());
    walk->window_start = index;
  }
  auto placed = co_await place_batch(run, window);
  if (!placed) walk->batched_until = index;
  co_return placed;
}

/// What a failed item leads to: a retry after its wait, a paused job, or the item failed where it stands
/// (its checkpoint may have moved while it worked) and the walk going on.
boost::asio::awaitable<Outcome<void>> after_item_failure(RunContext run, Walk* walk, TransferError error,
                                                         std::uint32_t attempts, std::uint32_t seq) {
  const TransferHost& host = *run.host;
  const std::int64_t id = walk->job_id.value();
  const FailureClass failure = classify_failure(error, attempts);
  switch (failure.action) {
    case FailureAction::Retry: {
      QP_CO_LET(auto waited, retry_wait(host, walk->job_id, failure.wait));
      if (!waited) walk->stopped = true;
      break;
    }
    case FailureAction::Pause: {
      const std::string text(failure.text);
      auto pause = [id, &text](const Store& store) { return qt::pause_transfer(store, id, text); };
      QP_CO_AWAIT_CHECK(store_step(host, pause));
      walk->stopped = true;
      break;
    }
    case FailureAction::FailItem: {
      QP_CO_LET(auto now, load_item(host, id, seq));
      if (!now.finished()) {
        const std::string at = now.state;
        const std::string text(failure.text);
        auto fail = [id, seq, &at, &text](const Store& store) {
          return qt::fail_transfer_item(store, id, seq, at, text, false);
        };
        QP_CO_AWAIT_CHECK(store_step(host, fail));
      }
      ++walk->index;
      break;
    }
  }
  co_return Outcome<void>{};
}

/// The walk's step at its current item: a finished or too large item is passed over; otherwise, once the
/// outbound work of its accounts is done (and holding their outbound locks), the attempt is counted, the
/// item placed (with its batch when one starts here) and taken through to done, and its failure handled.
/// Answers false when the job stopped.
boost::asio::awaitable<Outcome<bool>> walk_item(RunContext run, Walk* walk) {
  const TransferHost& host = *run.host;
  const std::int64_t id = walk->job_id.value();
  const std::uint32_t seq = run.journal->items[walk->index].seq;
  QP_CO_LET(auto active, job_still_active(host, walk->job_id));
  if (!active) co_return false;
  QP_CO_LET(auto item, load_item(host, id, seq));
  if (item.finished()) {
    ++walk->index;
    co_return true;
  }
  const bool to_place = item.state == "pending" || item.state == "staged";
  if (to_place) {
    QP_CO_LET(auto skipped, skip_if_too_large(run, walk, item));
    if (skipped) {
      ++walk->index;
      co_return true;
    }
  }
  auto taken = take_locks(host, walk->accounts);
  auto locks = QP_CO_TRY(std::move(taken));
  if (!locks) {
    QP_CO_LET(auto go_on, wait_for_outbound(host, id, &walk->waiting_since));
    walk->stopped = !go_on;
    co_return true;
  }
  QP_CO_LET(auto pending, outbound_pending(host, walk->accounts));
  if (pending) {
    locks->clear();
    QP_CO_LET(auto go_on, wait_for_outbound(host, id, &walk->waiting_since));
    walk->stopped = !go_on;
    co_return true;
  }
  walk->waiting_since.reset();
  QP_CO_LET(auto still, job_still_active(host, walk->job_id));
  if (!still) co_return false;
  auto attempt = [id, seq](const Store& store) { return qt::count_item_attempt(store, id, seq); };
  QP_CO_AWAIT_CHECK(store_step(host, attempt));
  const std::uint32_t attempts = item.attempts + 1;
  Outcome<bool> outcome = false;
  if (walk->batches && walk->index >= walk->batched_until && to_place) {
    auto placed = co_await place_window(run, walk);
    if (!placed) outcome = std::unexpected(placed.error());
  }
  if (outcome) {
    QP_CO_LET(auto fresh, load_item(host, id, seq));
    outcome = co_await transfer_item(run, fresh);
  }
  locks->clear();
  QP_CO_LET(auto after, job_still_active(host, walk->job_id));
  if (!after) co_return false;
  if (outcome) {
    walk->server_copies = walk->server_copies || *outcome;
    ++walk->index;
    co_return true;
  }
  QP_CO_AWAIT_CHECK(after_item_failure(run, walk, std::move(outcome.error()), attempts, seq));
  co_return true;
}

}  // namespace

std::expected<ParsedContent, TransferError> describe_message(std::string_view raw, const RemoteRef& folder,
                                                             const support::MessageMeta& meta) {
  auto parsed = quillpost_mime::parse_message(raw, folder, meta);
  if (!parsed) return std::unexpected(provider_failure(parsed.error()));
  ParsedContent out;
  out.envelope = parsed->message;
  out.envelope.flags = meta.flags;
  out.envelope.received_at = meta.received_at;
  model::Message indexed;
  indexed.subject = out.envelope.subject;
  indexed.from = out.envelope.from;
  indexed.to = out.envelope.to;
  indexed.attachments = out.envelope.attachments;
  out.terms = quillpost_store::build_search_document(indexed, parsed->text);
  return out;
}

std::expected<ParsedContent, TransferError> parse_message_content(std::string_view raw,
                                                                  const RemoteRef& folder,
                                                                  const support::MessageMeta& meta) {
  if (raw.size() > kContentCeiling)
    return std::unexpected(provider_failure(ProviderError::too_large(kContentCeiling)));
  return describe_message(raw, folder, meta);
}

boost::asio::awaitable<std::expected<bool, TransferError>> job_still_active(TransferHost host, LocalId job) {
  const std::int64_t id = job.value();
  auto read = [id](const Store& store) { return qt::get_job(store, id); };
  QP_CO_LET(auto stored, store_step(host, read));
  co_return stored.state == model::JobState::Queued || stored.state == model::JobState::Running;
}

boost::asio::awaitable<std::expected<bool, TransferError>> settle_message_transfer(TransferHost host,
                                                                                   LocalId job) {
  const std::int64_t id = job.value();
  auto load = [id](const Store& store) { return qt::load_transfer_journal(store, id); };
  QP_CO_LET(auto journal, store_step(host, load));
  bool unfinished = false;
  for (const auto& item : journal.items) {
    if (item.state != "source_deleted") {
      unfinished = unfinished || !item.finished();
      continue;
    }
    const std::uint32_t seq = item.seq;
    const std::int64_t message = item.message_id;
    auto finish = [id, seq, message](const Store& store) {
      return qt::complete_item(store, id, seq, true, indexed_terms(store, message));
    };
    QP_CO_AWAIT_CHECK(store_step(host, finish));
  }
  auto settle = [id](const Store& store) { return qt::settle_transfer(store, id); };
  QP_CO_LET(auto settled, store_step(host, settle));
  const bool active = settled.state == model::JobState::Queued || settled.state == model::JobState::Running;
  co_return !(active && unfinished);
}

boost::asio::awaitable<std::expected<RunReport, TransferError>> run_message_transfer(TransferHost host,
                                                                                     LocalId job_id,
                                                                                     Session source,
                                                                                     Session target) {
  const std::int64_t id = job_id.value();
  auto load = [id](const Store& store) { return qt::load_transfer_journal(store, id); };
  QP_CO_LET(auto journal, store_step(host, load));
  if (journal.job.kind != model::JobKind::CopyMessages && journal.job.kind != model::JobKind::MoveMessages)
    co_return std::unexpected(protocol_failure("Not a message transfer"));
  std::optional<qt::TransferPlan> plan;
  if (!qt::is_earlier_options_form(journal.job.options)) {
    auto read = read_transfer_plan_value(journal.job.options);
    plan = QP_CO_TRY(std::move(read));
  }
  const bool move = journal.job.kind == model::JobKind::MoveMessages;
  const LocalId from = journal.job.source.account_id;
  const LocalId to = journal.job.target.account_id;
  const TransferSide source_side = co_await side_of(source, from == host.local_folders);
  const TransferSide target_side = co_await side_of(target, to == host.local_folders);
  // Only a move within an account whose messages keep their id when they move is made by the server
  // alone; everything else is imported at the destination.
  const bool imports = !(move && from == to && from != host.local_folders &&
                         quillpost_contracts::provider::behaviour_of(source_side.kind).moves_keep_message_id);
  QP_CO_CHECK(check_transfer_start(move, imports, source_side, target_side));
  Walk walk;
  walk.job_id = job_id;
  walk.limit = transfer_size_limit(target_side.capabilities ? target_side.capabilities->max_message_size
                                                            : std::nullopt);
  walk.accounts = outbound_accounts(from.value(), to.value());

  auto begin = [id](const Store& store) { return qt::begin_transfer_run(store, id); };
  QP_CO_LET(auto running, store_step(host, begin));
  RunReport report;
  if (!running) {
    report.state = journal.job.state;
    co_return report;
  }
  RunContext run;
  run.host = &host;
  run.journal = &journal;
  run.plan = plan ? &*plan : nullptr;
  run.source = source;
  run.destination = target;
  ReadBacks read_backs;
  run.read_backs = &read_backs;
  run.removed_together = &walk.removed_together;

  // Runs of items are imported into a server destination together; a move within an account whose
  // messages keep their id is made by the server, one message at a time.
  walk.batches = plan && to != host.local_folders && imports && host.import_batch > 1;
  // A batch of moves takes its verified sources away together once its items are verified, completing
  // those items; the walk then goes back over the batch only for a source the batch left, which its item
  // takes away on its own.
  walk.removes_together = walk.batches && move && from != host.local_folders;
  while (!walk.stopped) {
    if (!walk.removed_together.empty() &&
        (walk.index >= walk.batched_until || walk.index >= journal.items.size())) {
      QP_CO_AWAIT_CHECK(remove_batch_sources(run, &walk));
      continue;
    }
    if (walk.index >= journal.items.size()) break;
    QP_CO_LET(auto go_on, walk_item(run, &walk));
    if (!go_on) break;
  }
  report.server_copies = walk.server_copies;
  auto settle = [id](const Store& store) { return qt::settle_transfer(store, id); };
  QP_CO_LET(auto settled, store_step(host, settle));
  report.state = settled.state;
  co_return report;
}

}  // namespace quillpost_transfer
