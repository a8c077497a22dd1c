// The work on one group of offline bodies: its fetch in up to three requests at once, handed on in pieces
// as it arrives, its parse on several cores with its blob files written ahead, and its commit in one store
// call.
#include "offline_bodies_internal.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_platform/blocking_each.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_platform/when_all.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_sync/mail/mail_progress.hpp"
#include "quillpost_sync/mail/offline_bodies.hpp"

namespace quillpost_sync::mail {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using qc::provider::ProviderError;

namespace {

// A group is asked for in up to three requests that run together, each on a session of its own and
// of at least this many bodies.
constexpr std::size_t kBodiesPerRequest = 8;
constexpr std::size_t kRequestsPerGroup = 3;

// The length of the group's answer `i` (an answer that arrived).
std::uint64_t body_answer_length(const BodyGroup& group, std::size_t i) {
  return group.let_go[i] ? *group.let_go[i] : group.raw[i]->size();
}

// How many threads parse a group's messages: the machine's cores, within reason.
std::size_t body_parse_threads() {
  static const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  return threads;
}

// Parses the group's answers that can be kept, on several cores at once and off the io threads; each
// part writes only its own messages' slots.
boost::asio::awaitable<void> parse_body_group(const OfflineDownloads* d, BodyGroup* group) {
  const std::size_t count = group->rows.size();
  group->parsed.assign(count, std::nullopt);
  const std::size_t parts = std::min<std::size_t>(count, body_parse_threads());
  auto parse_part = [&](std::size_t part) {
    for (std::size_t i = part; i < count; i += parts) {
      const auto& raw = group->raw[i];
      if (!raw || raw->size() > kMaxOfflineBodyBytes) continue;
      group->parsed[i] = parse_offline_body(*group->folders[i], *group->rows[i], *raw);
    }
  };
  co_await quillpost_platform::blocking_each(*d->env.blocking, parts, parse_part);
}

// Writes the blob files of the bodies that parsed, while the group before is committed, so that this
// group's commit only names them. A failure here costs nothing: the commit writes them itself.
boost::asio::awaitable<void> prepare_body_group_files(const OfflineDownloads* d, BodyGroup* group) {
  std::vector<std::span<const std::uint8_t>> contents;
  std::vector<qc::identity::Fingerprint> addresses;
  for (std::size_t i = 0; i < group->rows.size(); ++i) {
    const auto& raw = group->raw[i];
    const auto& parsed = group->parsed[i];
    if (!raw || !parsed || !*parsed) continue;
    contents.push_back(offline_body_bytes(*raw));
    addresses.push_back((*parsed)->address);
  }
  if (contents.empty()) co_return;
  auto prepared = co_await run_store_op(
      d->env.blocking, [&] { return qs::content_cache::prepare_body_files(d->store, contents, addresses); });
  if (prepared) group->files = std::move(*prepared);
}

// One request of a group: the rows it asks for, in its order, and the failure that ended it.
struct BodyRequest {
  std::vector<const qs::message_rows::MessageRow*> rows;
  std::vector<const qc::model::Folder*> folders;
  std::vector<qc::identity::RemoteRef> refs;
  std::size_t answered = 0;
  std::optional<ProviderError> failure;
};

// The answers of a group's requests as they arrive, gathered into the piece to be handed on next. The
// requests run at once, each on a thread of its own, and the hand-over on another: all of it under the lock.
struct ArrivingBodies {
  std::mutex mutex;
  BodyGroup piece;       // what arrived since the last piece was handed on
  bool fetched = false;  // every request has ended
  quillpost_platform::Notify arrival;
};

BodyGroup new_body_piece(OfflineDownloads* d,
                         const std::shared_ptr<quillpost_platform::SemaphorePermit>& permit, bool last,
                         std::uint64_t number) {
  BodyGroup piece;
  piece.held = HeldFetchedBytes(&d->in_flight);
  piece.permit = permit;
  piece.last = last;
  piece.fetched_group = number;
  return piece;
}

boost::asio::awaitable<void> run_body_request(qc::provider::MessageContent* mail, BodyRequest* request,
                                              ArrivingBodies* arriving) {
  auto done = co_await mail->fetch_raw_messages_as_they_arrive(
      std::move(request->refs),
      [request, arriving](std::size_t i, std::expected<std::string, ProviderError> answer) {
        if (i >= request->rows.size()) return;
        {
          std::lock_guard lock(arriving->mutex);
          BodyGroup& piece = arriving->piece;
          piece.rows.push_back(request->rows[i]);
          piece.folders.push_back(request->folders[i]);
          if (answer) piece.held.add(answer->size());
          piece.raw.push_back(std::move(answer));
          ++request->answered;
        }
        arriving->arrival.notify_one();
      });
  if (!done) {
    request->failure = std::move(done.error());
  } else if (request->answered != request->rows.size()) {
    // One answer per message asked for (as MessageContent promises).
    request->failure = ProviderError::protocol("Answers do not match the messages asked for");
  }
}

// Runs the group's requests at once; then nothing more arrives.
boost::asio::awaitable<void> run_body_requests(qc::provider::MessageContent* mail,
                                               std::vector<BodyRequest>* requests, ArrivingBodies* arriving) {
  std::vector<boost::asio::awaitable<void>> tasks;
  tasks.reserve(requests->size());
  for (auto& request : *requests) tasks.push_back(run_body_request(mail, &request, arriving));
  co_await quillpost_platform::when_all(std::move(tasks));
  {
    std::lock_guard lock(arriving->mutex);
    arriving->fetched = true;
  }
  arriving->arrival.notify_one();
}

enum class HandOver : std::uint8_t { Open, Closed, Stopped };

// Hands what arrived on to the stage after, a piece at a time, each as soon as that stage has room for it,
// until the requests have ended and everything that arrived is handed on. Answers whether that stage
// still takes pieces.
boost::asio::awaitable<HandOver> hand_over_arrivals(
    OfflineDownloads* d, ArrivingBodies* arriving, BodyGroupSender* out,
    std::shared_ptr<quillpost_platform::SemaphorePermit> permit, bool last, std::uint64_t number) {
  for (;;) {
    std::optional<BodyGroup> piece;
    bool fetched = false;
    {
      std::lock_guard lock(arriving->mutex);
      fetched = arriving->fetched;
      if (!arriving->piece.rows.empty())
        piece = std::exchange(arriving->piece, new_body_piece(d, permit, last, number));
    }
    if (piece) {
      auto sent = co_await out->send(std::move(*piece));
      if (!sent) {
        co_return sent.error().kind == quillpost_platform::SendError<BodyGroup>::Kind::Closed
            ? HandOver::Closed
            : HandOver::Stopped;
      }
      continue;
    }
    if (fetched) co_return HandOver::Open;
    if (!co_await arriving->arrival.notified()) co_return HandOver::Stopped;
  }
}

}  // namespace

// Parses a fetched group and writes its files ahead, then lets go of the bytes whose files wait for the
// commit (the commit needs only their lengths), and of the download permit once no bytes are left, so that
// the next group can be fetched meanwhile. Bytes of a content that was stored already stay: should its
// file go before the commit, the commit writes it again.
boost::asio::awaitable<void> digest_body_group(const OfflineDownloads* d, BodyGroup* group) {
  co_await parse_body_group(d, group);
  co_await prepare_body_group_files(d, group);
  group->let_go.assign(group->rows.size(), std::nullopt);
  if (group->files) {
    std::uint64_t let_go = 0;
    for (std::size_t i = 0; i < group->rows.size(); ++i) {
      auto& raw = group->raw[i];
      const auto& parsed = group->parsed[i];
      if (!raw || !parsed || !*parsed || !group->files->holds((*parsed)->address)) continue;
      group->let_go[i] = raw->size();
      let_go += raw->size();
      std::string().swap(*raw);
    }
    // Once for the group, so that the fetch waiting for room is woken once.
    group->held.release(let_go);
  }
  if (group->held.bytes() == 0) group->permit.reset();
}

// Fetches a group, its bytes counted in the download's, while the groups before it are parsed and
// committed, and hands what arrives on in pieces (see offline_bodies_internal.hpp).
boost::asio::awaitable<BodyResult<bool>> fetch_body_group(
    OfflineDownloads* d, qc::provider::AccountProvider* provider,
    std::vector<const qs::message_rows::MessageRow*> rows, bool last, std::uint64_t number,
    BodyGroupSender* out) {
  auto acquired = co_await body_fetch_permits().acquire();
  if (!acquired) co_return std::unexpected(SyncError::worker_stopped());
  auto permit = std::make_shared<quillpost_platform::SemaphorePermit>(std::move(*acquired));
  auto* mail = provider->mail();
  if (!mail)
    co_return std::unexpected(SyncError::provider(ProviderError::unsupported("Mail synchronization")));
  // In folder order, each request takes a run of the group's rows.
  const std::size_t count = rows.size();
  const std::size_t parts = std::clamp<std::size_t>(count / kBodiesPerRequest, 1, kRequestsPerGroup);
  std::vector<BodyRequest> requests(parts);
  for (std::size_t i = 0; i < count; ++i) {
    auto& request = requests[i * parts / count];
    request.rows.push_back(rows[i]);
    request.folders.push_back(&d->folders.at(rows[i]->folder_id.value()));
    request.refs.push_back(*rows[i]->remote);
  }
  ArrivingBodies arriving;
  arriving.piece = new_body_piece(d, permit, last, number);
  auto [fetched, handed] =
      co_await quillpost_platform::when_all(run_body_requests(mail, &requests, &arriving),
                                            hand_over_arrivals(d, &arriving, out, permit, last, number));
  (void)fetched;
  if (handed == HandOver::Stopped) co_return std::unexpected(SyncError::worker_stopped());
  // The first request's failure, once everything that arrived before it is on its way to the store.
  for (auto& request : requests) {
    if (request.failure) co_return std::unexpected(SyncError::provider(std::move(*request.failure)));
  }
  co_return handed == HandOver::Open;
}

// Commits a fetched and parsed piece of a group's bodies in one store call. Answers false when a body did
// not fit in the device cache (see offline_bodies_internal.hpp).
boost::asio::awaitable<BodyResult<bool>> commit_body_group(OfflineDownloads* d, BodyGroup group,
                                                           qs::WriteDurability durability) {
  const qs::Store& store = d->store;
  const std::size_t count = group.rows.size();
  std::vector<std::size_t> kept;  // the answers committed, by their place in the group
  std::vector<std::uint64_t> kept_sizes;
  std::vector<qs::content_cache::DownloadedBody> bodies;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& row = *group.rows[i];
    auto& raw = group.raw[i];
    if (!raw) {
      if (!fails_only_this_message(raw.error())) co_return std::unexpected(SyncError::provider(raw.error()));
      remember_skipped_body(store, d->account, row.id.value(), raw.error().display_text());
      continue;
    }
    if (body_answer_length(group, i) > kMaxOfflineBodyBytes) {
      // The server's recorded size understated the message.
      remember_skipped_body(store, d->account, row.id.value(),
                            ProviderError::too_large(kMaxOfflineBodyBytes).display_text());
      continue;
    }
    auto& body = *group.parsed[i];
    if (!body) {
      if (const auto* provider_error = body.error().provider_error();
          provider_error != nullptr && fails_only_this_message(*provider_error)) {
        remember_skipped_body(store, d->account, row.id.value(), provider_error->display_text());
        continue;
      }
      co_return std::unexpected(body.error());
    }
    kept.push_back(i);
    kept_sizes.push_back(body_answer_length(group, i));
    bodies.push_back({row.id.value(), *row.remote, offline_body_bytes(*raw), std::move(body->terms),
                      std::move(body->attachments), std::move(body->snippet), body->address, group.let_go[i],
                      std::move(body->terms_text)});
  }
  QP_CO_LET(auto outcomes, run_store_op(d->env.blocking, [&] {
              return qs::content_cache::commit_downloaded_bodies(
                  store, bodies, std::nullopt, group.files ? &*group.files : nullptr, durability);
            }));
  bodies.clear();
  group.files.reset();
  group.raw.clear();
  group.raw.shrink_to_fit();
  group.held.release();
  std::optional<SyncError> failure;
  bool out_of_room = false;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const auto& row = *group.rows[kept[k]];
    const auto& outcome = outcomes[k];
    if (!outcome) {
      if (outcome.error().kind() == qs::StoreErrorKind::CacheLimit) {
        // The body does not fit: remembered, so that later passes leave it out while the budget is short.
        const std::int64_t message_id = row.id.value();
        const std::uint64_t needed = kept_sizes[k];
        QP_CO_AWAIT_CHECK(run_store_op(d->env.blocking, [&] {
          return qs::mail_download::defer_body_download(store, message_id, needed);
        }));
        out_of_room = true;
      } else if (!failure) {
        failure = SyncError::store(outcome.error());
      }
      continue;
    }
    ++d->attached;
    const std::uint64_t cached = *outcome ? ++d->cached : d->cached.load();
    publish_download_progress(*d->status, group.folders[kept[k]]->name, cached, d->known);
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return !out_of_room;
}

}  // namespace quillpost_sync::mail
