// The steps of a batch of a mail transfer's items (placing them together, reading their copies back
// together and taking their sources away together), and the store reads that every step shares.
#include "message_transfer_steps.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_contracts/support/line_endings.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_transfer::transfer_steps {

namespace {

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

}  // namespace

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

/// The metadata an import carries: the plan's snapshot when the job has one, else the message row's.
std::optional<support::MessageMeta> import_meta(const qt::TransferSource* planned,
                                                const ItemContext& context) {
  if (planned != nullptr) return planned->meta;
  if (context.message) return meta_of(*context.message);
  return std::nullopt;
}

/// A blob of at most the content ceiling.
boost::asio::awaitable<Outcome<std::string>> limited_blob(TransferHost host, Fingerprint address) {
  auto read = [address](const Store& store) -> std::expected<std::string, StoreError> {
    auto bytes = QP_TRY(quillpost_store::blobs::read_blob_limited(store, address, kContentCeiling));
    return std::string(bytes.begin(), bytes.end());
  };
  co_return co_await store_step(host, read);
}

/// Takes the local source row of a move's item away once its server deleted the source, then finishes
/// the item.
std::expected<void, StoreError> finish_moved_item(const Store& store, std::int64_t job, std::uint32_t seq) {
  QP_CHECK(qt::complete_message_move(store, job, seq));
  return qt::advance_transfer_item(store, job, seq, qt::TransferCheckpoint::SourceDeleted,
                                   qt::TransferCheckpoint::Done, std::nullopt);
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
  std::vector<RemoteRef> sources;
  std::vector<Fingerprint> staged;
  for (const auto& item : now.items) {
    if (!seqs.contains(item.seq) || item.state != "verified" || !item.fingerprint || !item.target_remote_id ||
        item.seq >= run.plan->sources.size())
      continue;
    QP_CO_LET(auto context, read_context(host, item));
    if (!context.message || !has_remote_id(context.message->remote)) continue;
    candidates.push_back(item.seq);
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
    if (quillpost_contracts::identity::fingerprint_of(**read) != staged[i]) {
      auto kept = co_await limited_blob(host, staged[i]);
      if (!kept || support::with_crlf_line_endings(**read) != support::with_crlf_line_endings(*kept))
        continue;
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
    auto record = [job, seq](const Store& store) {
      return qt::advance_transfer_item(store, job, seq, qt::TransferCheckpoint::Verified,
                                       qt::TransferCheckpoint::SourceDeleted, std::nullopt);
    };
    QP_CO_AWAIT_CHECK(store_step(host, record));
    auto finish = [job, seq](const Store& store) { return finish_moved_item(store, job, seq); };
    QP_CO_AWAIT_CHECK(store_step(host, finish));
  }
  co_return Outcome<void>{};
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
  std::map<std::uint32_t, support::SharedBytes> prefetched;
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
          if ((*bodies)[i] && *(*bodies)[i]) prefetched.emplace(wanted[i], std::move(*(*bodies)[i]));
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
      support::SharedBytes body;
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
      import.raw = std::make_shared<const std::string>(std::move(*kept));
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
    const std::optional<RemoteRef> receipt = (*answers)[i]->remote();
    auto record = [job, seq, &receipt](const Store& store) {
      return qt::advance_transfer_item(store, job, seq, qt::TransferCheckpoint::Staged,
                                       qt::TransferCheckpoint::Imported, receipt);
    };
    QP_CO_AWAIT_CHECK(store_step(host, record));
    copies.push_back(RemoteRef{run.journal->job.target.account_id, receipt->remote_id, std::nullopt});
  }
  co_await read_back_together(run, mail, *folder, std::move(copies));
  co_return Outcome<void>{};
}

}  // namespace quillpost_transfer::transfer_steps
