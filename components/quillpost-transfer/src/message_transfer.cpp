#include "quillpost_transfer/message_transfer.hpp"
#include "message_transfer_steps.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "quillpost_transfer/runner_rules.hpp"
#include "quillpost_transfer/transfer_plan.hpp"

namespace quillpost_transfer {

namespace transfer_steps {
namespace {

/// The two sides of a run as the start checks see them (a side without a provider is kept by the store),
/// asked in the checks' order: for a move the source's kind, then the destination's capabilities and the
/// source's; a move out of a read-only source is refused before either is asked for its capabilities.
boost::asio::awaitable<std::expected<std::pair<TransferSide, TransferSide>, TransferError>> sides_of(
    Session source, bool source_local, Session target, bool target_local, bool move, bool imports) {
  TransferSide from;
  TransferSide to;
  const bool source_remote = !source_local && source;
  const bool target_remote = !target_local && target;
  if (move && source_remote) from.kind = source->kind();
  if (move && quillpost_contracts::provider::behaviour_of(from.kind).read_only_mail_source)
    co_return std::unexpected(check_transfer_start(move, imports, from, to).error());
  if (target_remote) to.capabilities = co_await target->capabilities();
  if (source_remote) from.capabilities = co_await source->capabilities();
  if (source_remote) from.has_mail = source->mail() != nullptr;
  if (target_remote) to.has_mail = target->mail() != nullptr;
  co_return std::pair(from, to);
}

/// The report of a run that ends before it begins: the job's state as it is now.
boost::asio::awaitable<std::expected<RunReport, TransferError>> report_of_unstarted_run(TransferHost host,
                                                                                        std::int64_t id) {
  auto read = [id](const Store& store) { return qt::get_job(store, id); };
  QP_CO_LET(auto stored, store_step(host, read));
  RunReport report;
  report.state = stored.state;
  co_return report;
}

}  // namespace
}  // namespace transfer_steps

std::expected<ParsedContent, TransferError> describe_message(
    std::string_view raw, const transfer_steps::RemoteRef& folder,
    const transfer_steps::support::MessageMeta& meta) {
  auto parsed = quillpost_mime::parse_message(raw, folder, meta);
  if (!parsed) return std::unexpected(transfer_steps::provider_failure(parsed.error()));
  ParsedContent out;
  out.envelope = parsed->message;
  out.envelope.flags = meta.flags;
  out.envelope.received_at = meta.received_at;
  transfer_steps::model::Message indexed;
  indexed.subject = out.envelope.subject;
  indexed.from = out.envelope.from;
  indexed.to = out.envelope.to;
  indexed.attachments = out.envelope.attachments;
  out.terms = quillpost_store::build_search_document(indexed, parsed->text);
  return out;
}

std::expected<ParsedContent, TransferError> parse_message_content(
    std::string_view raw, const transfer_steps::RemoteRef& folder,
    const transfer_steps::support::MessageMeta& meta) {
  if (raw.size() > kContentCeiling)
    return std::unexpected(
        transfer_steps::provider_failure(transfer_steps::ProviderError::too_large(kContentCeiling)));
  return describe_message(raw, folder, meta);
}

boost::asio::awaitable<std::expected<bool, TransferError>> job_still_active(TransferHost host,
                                                                            transfer_steps::LocalId job) {
  const std::int64_t id = job.value();
  auto read = [id](const transfer_steps::Store& store) { return transfer_steps::qt::get_job(store, id); };
  QP_CO_LET(auto stored, transfer_steps::store_step(host, read));
  // A job the user cancelled is settled as soon as the run sees it.
  if (stored.state == transfer_steps::model::JobState::Cancelled) {
    QP_CO_AWAIT_CHECK(settle_message_transfer(host, job));
    co_return false;
  }
  co_return stored.state == transfer_steps::model::JobState::Queued ||
      stored.state == transfer_steps::model::JobState::Running;
}

boost::asio::awaitable<std::expected<bool, TransferError>> settle_message_transfer(
    TransferHost host, transfer_steps::LocalId job) {
  const std::int64_t id = job.value();
  auto load = [id](const transfer_steps::Store& store) {
    return transfer_steps::qt::load_transfer_journal(store, id);
  };
  QP_CO_LET(auto journal, transfer_steps::store_step(host, load));
  bool unfinished = false;
  for (const auto& item : journal.items) {
    if (item.state != "source_deleted") {
      unfinished = unfinished || !item.finished();
      continue;
    }
    const std::uint32_t seq = item.seq;
    auto finish = [id, seq](const transfer_steps::Store& store) {
      return transfer_steps::finish_moved_item(store, id, seq);
    };
    QP_CO_AWAIT_CHECK(transfer_steps::store_step(host, finish));
  }
  auto read = [id](const transfer_steps::Store& store) { return transfer_steps::qt::get_job(store, id); };
  QP_CO_LET(auto stored, transfer_steps::store_step(host, read));
  switch (stored.state) {
    case transfer_steps::model::JobState::Cancelled: {
      auto settle = [id](const transfer_steps::Store& store) {
        return transfer_steps::qt::finish_cancelled_transfer(store, id);
      };
      QP_CO_AWAIT_CHECK(transfer_steps::store_step(host, settle));
      co_return true;
    }
    case transfer_steps::model::JobState::Queued:
    case transfer_steps::model::JobState::Running: {
      if (unfinished) co_return false;
      auto finish = [id](const transfer_steps::Store& store) {
        return transfer_steps::qt::finish_message_transfer(store, id);
      };
      QP_CO_AWAIT_CHECK(transfer_steps::store_step(host, finish));
      co_return true;
    }
    default:
      co_return true;
  }
}

boost::asio::awaitable<std::expected<RunReport, TransferError>> run_message_transfer(
    TransferHost host, transfer_steps::LocalId job_id, transfer_steps::Session source,
    transfer_steps::Session target) {
  const std::int64_t id = job_id.value();
  // What the journal allows without the accounts comes first; a job with nothing left asks them nothing.
  QP_CO_LET(const bool nothing_left, settle_message_transfer(host, job_id));
  if (nothing_left) co_return co_await transfer_steps::report_of_unstarted_run(host, id);
  auto load = [id](const transfer_steps::Store& store) {
    return transfer_steps::qt::load_transfer_journal(store, id);
  };
  QP_CO_LET(auto journal, transfer_steps::store_step(host, load));
  if (journal.job.kind != transfer_steps::model::JobKind::CopyMessages &&
      journal.job.kind != transfer_steps::model::JobKind::MoveMessages)
    co_return std::unexpected(protocol_failure("Not a message transfer"));
  auto read_plan = read_transfer_plan_value(journal.job.options);
  const std::optional<transfer_steps::qt::TransferPlan> plan = QP_CO_TRY(std::move(read_plan));
  QP_CO_LET(const bool active, job_still_active(host, job_id));
  if (!active) co_return co_await transfer_steps::report_of_unstarted_run(host, id);
  const bool move = journal.job.kind == transfer_steps::model::JobKind::MoveMessages;
  const transfer_steps::LocalId from = journal.job.source.account_id;
  const transfer_steps::LocalId to = journal.job.target.account_id;
  // Only a move within an account whose messages keep their id when they move is made by the server
  // alone; everything else is imported at the destination.
  const bool source_remote = from != host.local_folders && source;
  const bool imports = !(move && from == to && source_remote &&
                         quillpost_contracts::provider::behaviour_of(source->kind()).moves_keep_message_id);
  QP_CO_LET(auto sides, transfer_steps::sides_of(source, from == host.local_folders, target,
                                                 to == host.local_folders, move, imports));
  const auto& [source_side, target_side] = sides;
  QP_CO_CHECK(check_transfer_start(move, imports, source_side, target_side));
  transfer_steps::Walk walk;
  walk.job_id = job_id;
  walk.limit = transfer_size_limit(target_side.capabilities ? target_side.capabilities->max_message_size
                                                            : std::nullopt);
  walk.accounts = outbound_accounts(from.value(), to.value());

  auto begin = [id](const transfer_steps::Store& store) {
    return transfer_steps::qt::begin_transfer_run(store, id);
  };
  QP_CO_LET(auto running, transfer_steps::store_step(host, begin));
  RunReport report;
  if (!running) {
    report.state = journal.job.state;
    co_return report;
  }
  transfer_steps::RunContext run;
  run.host = &host;
  run.journal = &journal;
  run.plan = plan ? &*plan : nullptr;
  run.source = source;
  run.destination = target;
  transfer_steps::ReadBacks read_backs;
  run.read_backs = &read_backs;
  run.removed_together = &walk.removed_together;

  // Runs of items are imported into a server destination together; a move within an account whose
  // messages keep their id is made by the server, one message at a time.
  walk.batches = plan && to != host.local_folders && imports && host.import_batch > 1;
  // A batch of moves takes its verified sources away together once its items are verified, completing
  // those items; the walk then goes back over the batch only for a source the batch left, which its item
  // takes away on its own.
  walk.removes_together = walk.batches && move && from != host.local_folders;
  bool walked_all = false;
  while (!walk.stopped) {
    if (!walk.removed_together.empty() &&
        (walk.index >= walk.batched_until || walk.index >= journal.items.size())) {
      QP_CO_AWAIT_CHECK(transfer_steps::remove_batch_sources(run, &walk));
      continue;
    }
    if (walk.index >= journal.items.size()) {
      walked_all = true;
      break;
    }
    QP_CO_LET(auto go_on, transfer_steps::walk_item(run, &walk));
    if (!go_on) break;
  }
  report.server_copies = walk.server_copies;
  // A job with nothing left is closed; one that stopped on the way keeps its state (a cancelled one is
  // settled here).
  QP_CO_LET(auto settled, settle_message_transfer(host, job_id));
  if (walked_all && !settled) {
    // Every item was walked and one is still unfinished: the close refuses it, and the run fails.
    auto finish = [id](const transfer_steps::Store& store) {
      return transfer_steps::qt::finish_message_transfer(store, id);
    };
    QP_CO_AWAIT_CHECK(transfer_steps::store_step(host, finish));
  }
  auto read = [id](const transfer_steps::Store& store) { return transfer_steps::qt::get_job(store, id); };
  QP_CO_LET(auto after, transfer_steps::store_step(host, read));
  report.state = after.state;
  co_return report;
}

}  // namespace quillpost_transfer
