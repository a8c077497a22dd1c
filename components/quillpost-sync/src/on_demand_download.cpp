#include "quillpost_sync/mail/on_demand_download.hpp"
#include "quillpost_platform/result.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_sync/mail/offline_bodies.hpp"
#include "quillpost_sync/sync_environment.hpp"

namespace quillpost_sync::mail {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using qc::provider::ProviderError;

namespace {

// One on-demand download at a time in the whole process.
quillpost_platform::AsyncMutex& on_demand_download_lock() {
  static quillpost_platform::AsyncMutex lock;
  return lock;
}

std::expected<qs::message_rows::MessageRow, qs::StoreError> load_message_for_download(const qs::Store& store,
                                                                                      std::int64_t account,
                                                                                      std::int64_t message) {
  auto row = qs::get_message(store, message);
  if (!row) return std::unexpected(row.error());
  if (row->account_id.value() != account)
    return std::unexpected(qs::StoreError::invalid("Message account mismatch"));
  return row;
}

// The message as it is now, once this download holds the lock: another download may have cached its body
// meanwhile.
std::expected<qs::message_rows::MessageRow, qs::StoreError> recheck_body_cached(const qs::Store& store,
                                                                                std::int64_t account,
                                                                                std::int64_t message) {
  return load_message_for_download(store, account, message);
}

quillpost_core::CoreError core_failure(const SyncError& failure) {
  if (const auto* provider_failure = failure.provider_error()) {
    return quillpost_core::provider_error_to_core(*provider_failure);
  }
  if (const auto* store_failure = failure.store_error()) {
    return quillpost_core::storage_error_to_core(*store_failure);
  }
  return quillpost_core::core_error("Protocol", "Message download stopped. Try again.", false);
}

// The requests of a batch whose bodies are to be fetched, by their place; the others get their outcome now
// (refused, or 0 bytes for a body cached already). `account` becomes that of the first readable message.
std::vector<std::size_t> messages_to_fetch(
    const std::vector<std::pair<qc::identity::LocalId, std::uint64_t>>& requests,
    const std::vector<std::expected<qs::message_rows::MessageRow, qs::StoreError>>& rows,
    std::vector<std::expected<std::uint64_t, quillpost_core::CoreError>>& outcomes,
    std::optional<qc::identity::LocalId>& account) {
  std::vector<std::size_t> waiting;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::uint64_t limit = requests[i].second;
    const auto& row = rows[i];
    if (limit == 0 || limit > kMaxOnDemandBodyBytes) {
      outcomes[i] = std::unexpected(
          core_failure(SyncError::store(qs::StoreError::invalid("Invalid body admission limit"))));
    } else if (!row) {
      outcomes[i] = std::unexpected(quillpost_core::storage_error_to_core(row.error()));
    } else if (account && row->account_id != *account) {
      outcomes[i] = std::unexpected(
          core_failure(SyncError::store(qs::StoreError::invalid("Message account mismatch"))));
    } else {
      account = row->account_id;
      if (row->body_cached) continue;
      if (row->size > limit) {
        outcomes[i] = std::unexpected(core_failure(SyncError::provider(ProviderError::too_large(limit))));
        continue;
      }
      waiting.push_back(i);
    }
  }
  return waiting;
}

}  // namespace

boost::asio::awaitable<std::expected<std::uint64_t, SyncError>> download_message_on_demand(
    quillpost_platform::BlockingPool* pool, qs::Store store, std::int64_t account,
    std::shared_ptr<qc::provider::AccountProvider> provider, std::int64_t message, std::uint64_t limit) {
  if (limit == 0 || limit > kMaxOnDemandBodyBytes) {
    co_return std::unexpected(SyncError::store(qs::StoreError::invalid("Invalid body admission limit")));
  }
  QP_CO_LET(auto row, run_store_op(pool, [&] { return load_message_for_download(store, account, message); }));
  if (row.body_cached) co_return std::uint64_t{0};
  if (row.size > limit) co_return std::unexpected(SyncError::provider(ProviderError::too_large(limit)));

  auto guard = co_await on_demand_download_lock().lock();
  if (!guard) co_return std::unexpected(SyncError::worker_stopped());
  QP_CO_LET(auto again, run_store_op(pool, [&] { return recheck_body_cached(store, account, message); }));
  if (again.body_cached) co_return std::uint64_t{0};
  // A message the server has not named is not asked for by its local id: a server whose ids are free text
  // (POP3's unique-id listing) could answer with another message, whose bytes would be stored as this body.
  if (!has_remote_id(again.remote)) co_return std::unexpected(SyncError::store(qs::StoreError::not_found()));

  auto* mail = provider->mail();
  if (!mail)
    co_return std::unexpected(SyncError::provider(ProviderError::unsupported("Mail synchronization")));
  qc::identity::RemoteRef ref = again.remote;
  auto raw = co_await mail->fetch_raw_message(ref);
  if (!raw) co_return std::unexpected(SyncError::provider(raw.error()));
  if ((*raw)->size() > limit) co_return std::unexpected(SyncError::provider(ProviderError::too_large(limit)));
  const std::string& bytes = **raw;
  const qs::message_rows::MessageRow& current = again;
  QP_CO_LET(auto attached, run_store_op(pool, [&] { return store_downloaded_body(store, current, bytes); }));
  co_return attached ? std::uint64_t{bytes.size()} : std::uint64_t{0};
}

boost::asio::awaitable<std::expected<std::uint64_t, quillpost_core::CoreError>> download_message(
    quillpost_core::Core core, qc::identity::LocalId message, std::uint64_t limit) {
  using quillpost_core::core_error;
  const qs::Store store = core.store();
  const std::int64_t id = message.value();
  QP_CO_LET(auto row, quillpost_core::run_storage_task(
                          core, [id](const qs::Store& s) { return qs::get_message(s, id); }));
  if (row.body_cached) co_return std::uint64_t{0};
  auto session = QP_CO_TRY(core.scheduler().account_session(row.account_id));
  if (!session)
    co_return std::unexpected(core_error("Offline", "Connect this account to download the message.", true));
  auto done = co_await download_message_on_demand(&core.blocking_pool(), store, row.account_id.value(),
                                                  std::move(session), id, limit);
  if (done) co_return *done;
  co_return std::unexpected(core_failure(done.error()));
}

boost::asio::awaitable<std::vector<std::expected<std::uint64_t, quillpost_core::CoreError>>>
download_messages(quillpost_core::Core core,
                  std::vector<std::pair<qc::identity::LocalId, std::uint64_t>> requests) {
  // Each outcome starts as 0 bytes admitted: a body cached already is not downloaded again.
  using Outcome = std::expected<std::uint64_t, quillpost_core::CoreError>;
  const std::size_t count = requests.size();
  std::vector<Outcome> outcomes(count);
  if (count == 0) co_return outcomes;
  std::vector<std::int64_t> ids;
  ids.reserve(count);
  for (const auto& request : requests) ids.push_back(request.first.value());
  using Rows = std::vector<std::expected<qs::message_rows::MessageRow, qs::StoreError>>;
  auto read_rows = [](const qs::Store& store, const std::vector<std::int64_t>& wanted) {
    Rows rows;
    rows.reserve(wanted.size());
    for (const std::int64_t id : wanted) rows.push_back(qs::get_message(store, id));
    return rows;
  };
  const qs::Store store = core.store();
  auto* pool = &core.blocking_pool();
  const auto fail_waiting = [&](const std::vector<std::size_t>& waiting, const quillpost_core::CoreError& e) {
    for (const std::size_t i : waiting) outcomes[i] = std::unexpected(e);
  };

  // What the store knows: cached bodies succeed at once, the others are checked against their limit.
  auto first =
      co_await run_store_op(pool, [&]() -> std::expected<Rows, SyncError> { return read_rows(store, ids); });
  if (!first) {
    for (auto& outcome : outcomes) outcome = std::unexpected(core_failure(first.error()));
    co_return outcomes;
  }
  std::optional<qc::identity::LocalId> account;
  const std::vector<std::size_t> waiting = messages_to_fetch(requests, *first, outcomes, account);
  if (waiting.empty()) co_return outcomes;

  auto session = core.scheduler().account_session(*account);
  if (!session) {
    fail_waiting(waiting, session.error());
    co_return outcomes;
  }
  if (!*session) {
    fail_waiting(waiting, quillpost_core::core_error("Offline",
                                                     "Connect this account to download the message.", true));
    co_return outcomes;
  }
  auto* mail = (*session)->mail();
  if (!mail) {
    fail_waiting(waiting,
                 core_failure(SyncError::provider(ProviderError::unsupported("Mail synchronization"))));
    co_return outcomes;
  }

  auto guard = co_await on_demand_download_lock().lock();
  if (!guard) {
    fail_waiting(waiting, core_failure(SyncError::worker_stopped()));
    co_return outcomes;
  }
  // Another download may have cached some of them while this one waited.
  std::vector<std::int64_t> again_ids;
  for (const std::size_t i : waiting) again_ids.push_back(ids[i]);
  auto again = co_await run_store_op(
      pool, [&]() -> std::expected<Rows, SyncError> { return read_rows(store, again_ids); });
  if (!again) {
    fail_waiting(waiting, core_failure(again.error()));
    co_return outcomes;
  }
  std::vector<std::size_t> asked;
  std::vector<qs::message_rows::MessageRow> rows;
  std::vector<qc::identity::RemoteRef> refs;
  for (std::size_t k = 0; k < waiting.size(); ++k) {
    auto& row = (*again)[k];
    const std::size_t i = waiting[k];
    if (!row) {
      outcomes[i] = std::unexpected(quillpost_core::storage_error_to_core(row.error()));
    } else if (row->body_cached) {
      continue;
    } else if (!has_remote_id(row->remote)) {
      // Not asked for by its local id, as for one message alone.
      outcomes[i] = std::unexpected(quillpost_core::storage_error_to_core(qs::StoreError::not_found()));
    } else {
      asked.push_back(i);
      refs.push_back(row->remote);
      rows.push_back(std::move(*row));
    }
  }
  if (asked.empty()) co_return outcomes;
  std::vector<std::optional<std::expected<qc::support::SharedBytes, ProviderError>>> answers(asked.size());
  auto fetched = co_await mail->fetch_raw_messages_as_they_arrive(
      std::move(refs),
      [&answers](std::size_t k, std::expected<qc::support::SharedBytes, ProviderError> answer) {
        if (k < answers.size()) answers[k] = std::move(answer);
      });
  // The bodies that arrived whole are stored together, at the cost of one commit, those that arrived before
  // the connection failed too; the messages still waiting for theirs answer the failure.
  std::vector<std::size_t> arrived;
  std::vector<qs::message_rows::MessageRow> arrived_rows;
  std::vector<const std::string*> arrived_raw;
  for (std::size_t k = 0; k < asked.size(); ++k) {
    const std::size_t i = asked[k];
    if (!answers[k]) {
      outcomes[i] = std::unexpected(
          quillpost_core::provider_error_to_core(fetched ? ProviderError::not_found() : fetched.error()));
      continue;
    }
    const auto& raw = *answers[k];
    if (!raw) {
      outcomes[i] = std::unexpected(quillpost_core::provider_error_to_core(raw.error()));
      continue;
    }
    if ((*raw)->size() > requests[i].second) {
      outcomes[i] =
          std::unexpected(core_failure(SyncError::provider(ProviderError::too_large(requests[i].second))));
      continue;
    }
    arrived.push_back(i);
    arrived_rows.push_back(std::move(rows[k]));
    arrived_raw.push_back(raw->get());
  }
  if (arrived.empty()) co_return outcomes;
  auto stored =
      co_await run_store_op(pool, [&] { return store_downloaded_bodies(store, arrived_rows, arrived_raw); });
  if (!stored) {
    fail_waiting(arrived, core_failure(stored.error()));
    co_return outcomes;
  }
  for (std::size_t k = 0; k < arrived.size() && k < stored->size(); ++k) {
    const auto& attached = (*stored)[k];
    if (!attached) {
      outcomes[arrived[k]] = std::unexpected(core_failure(attached.error()));
    } else if (*attached) {
      outcomes[arrived[k]] = std::uint64_t{arrived_raw[k]->size()};
    }
  }
  co_return outcomes;
}

}  // namespace quillpost_sync::mail
