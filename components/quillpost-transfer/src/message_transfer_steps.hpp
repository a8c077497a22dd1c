#pragma once
// The parts of a mail transfer run that its item steps (message_transfer_item.cpp), its batch steps
// (message_transfer_batch.cpp) and the run's walk over its items (message_transfer.cpp) share.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_contracts/support/shared_bytes.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "quillpost_transfer/message_transfer.hpp"
#include "quillpost_transfer/run_storage.hpp"

namespace quillpost_transfer::transfer_steps {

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

using Session = std::shared_ptr<AccountProvider>;
template <class T>
using Outcome = std::expected<T, TransferError>;

inline TransferError not_found() { return TransferError::provider(ProviderError::not_found()); }
inline TransferError provider_failure(ProviderError error) {
  return TransferError::provider(std::move(error));
}

inline Outcome<MailProvider*> mail_of(const Session& session) {
  MailProvider* mail = session ? session->mail() : nullptr;
  if (mail == nullptr) return std::unexpected(provider_failure(ProviderError::unsupported("Mail transfer")));
  return mail;
}

/// A store step seen through what it answers alone: the steps of a run that answer the same type share
/// one instance of the store machinery (a coroutine each), instead of one instance per step.
template <class R>
struct StepRef {
  void* step = nullptr;
  R (*call)(void*, const Store&) = nullptr;
  R operator()(const Store& store) const { return call(step, store); }
};

template <class R>
boost::asio::awaitable<std::expected<typename detail::StepValue<R>::type, TransferError>> run_step_ref(
    TransferHost host, StepRef<R> step) {
  co_return co_await run_storage(host.pool, *host.store, &step);
}

/// Runs one store step of the run. `step` must live until the await ends.
template <class F>
auto store_step(const TransferHost& host, F& step) {
  using R = std::invoke_result_t<F&, const Store&>;
  const StepRef<R> ref{
      const_cast<void*>(static_cast<const void*>(&step)),
      [](void* erased, const Store& store) -> R { return (*static_cast<F*>(erased))(store); }};
  return run_step_ref<R>(host, ref);
}

inline bool same_message(const RemoteRef& a, const RemoteRef& b) {
  return a.account_id == b.account_id && a.remote_id == b.remote_id;
}

inline support::MessageMeta meta_of(const quillpost_store::message_rows::MessageRow& row) {
  support::MessageMeta meta;
  meta.received_at = row.received_at;
  meta.flags = row.flags;
  meta.keywords.assign(row.keywords.begin(), row.keywords.end());
  return meta;
}

/// What an item's work needs to know about its message and destination, read in one step.
struct ItemContext {
  std::optional<quillpost_store::message_rows::MessageRow> message;  // none: the row is gone
  std::optional<RemoteRef> target_folder;
  // The server folder the message is in: where the labels of a Gmail message are moved from.
  std::optional<RemoteRef> source_folder;
};

boost::asio::awaitable<Outcome<ItemContext>> read_context(TransferHost host, qt::TransferItem item);

/// The metadata an import carries: the plan's snapshot when the job has one, else the message row's.
std::optional<support::MessageMeta> import_meta(const qt::TransferSource* planned,
                                                const ItemContext& context);

/// A blob of at most the content ceiling.
boost::asio::awaitable<Outcome<std::string>> limited_blob(TransferHost host, Fingerprint address);

/// Takes the local source row of a move's item away once its server deleted the source, then finishes
/// the item.
std::expected<void, StoreError> finish_moved_item(const Store& store, std::int64_t job, std::uint32_t seq);

/// The item's entry as the journal has it now.
boost::asio::awaitable<Outcome<qt::TransferItem>> load_item(TransferHost host, std::int64_t job,
                                                            std::uint32_t seq);

/// A destination copy read back ahead of its check, together with the others of its batch: the headers
/// the destination folder reported for it (none when it reported none or several) and its bytes.
struct ReadBack {
  std::optional<support::RemoteMessage> header;
  std::expected<support::SharedBytes, ProviderError> raw;
};
/// Read-backs by the copy's remote id; each is used once, by the next check of that copy.
using ReadBacks = std::map<std::string, ReadBack>;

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
boost::asio::awaitable<Outcome<std::pair<Fingerprint, support::SharedBytes>>> stage_item(
    RunContext run, qt::TransferItem item, quillpost_store::message_rows::MessageRow row,
    support::SharedBytes prefetched = nullptr);

/// One item of a transfer, from its recorded checkpoint to done. Answers whether the server made the copy
/// itself (its row comes with the account's next pass).
boost::asio::awaitable<Outcome<bool>> transfer_item(RunContext run, qt::TransferItem item);

/// Takes the verified sources of a batch's moves away with one removal.
boost::asio::awaitable<Outcome<void>> remove_sources_together(RunContext run, std::set<std::uint32_t> seqs);

/// Places a run of items into a server destination with one `import_messages` call.
boost::asio::awaitable<Outcome<void>> place_batch(RunContext run, std::vector<std::uint32_t> seqs);

/// A message's source bytes and whether they came from its server (rather than from the store).
struct SourceBytes {
  /// Never null.
  support::SharedBytes raw;
  bool fetched = false;
};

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

boost::asio::awaitable<Outcome<SourceBytes>> source_bytes(TransferHost host,
                                                          const qt::TransferSource* planned,
                                                          quillpost_store::message_rows::MessageRow row,
                                                          Session source);

boost::asio::awaitable<Outcome<void>> keep_fetched_body(TransferHost host,
                                                        quillpost_store::message_rows::MessageRow row,
                                                        support::MessageMeta meta, const std::string* raw);

boost::asio::awaitable<Outcome<std::optional<RemoteRef>>> move_keeping_id(
    TransferHost host, MailProvider* mail, LocalId job, RemoteRef message, std::int64_t source_folder,
    RemoteRef target, Fingerprint staged);

boost::asio::awaitable<Outcome<void>> check_server_copy(TransferHost host, MailProvider* mail,
                                                        CopyCheck check, ReadBacks* read_backs);

boost::asio::awaitable<Outcome<bool>> remove_server_source(TransferHost host, MailProvider* mail, LocalId job,
                                                           RemoteRef source, std::int64_t source_folder,
                                                           RemoteRef target, RemoteRef receipt,
                                                           Fingerprint staged, support::MessageMeta meta);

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
  bool server_copies = false;
};

boost::asio::awaitable<Outcome<void>> remove_batch_sources(RunContext run, Walk* walk);

boost::asio::awaitable<Outcome<bool>> walk_item(RunContext run, Walk* walk);

}  // namespace quillpost_transfer::transfer_steps
