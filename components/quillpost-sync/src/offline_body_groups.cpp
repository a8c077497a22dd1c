// The work on one group of offline bodies: its fetch in up to three requests at once, its parse on
// several cores with its blob files written ahead, and its commit in one store call.
#include "offline_bodies_internal.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_platform/blocking_each.hpp"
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

using BodyRequestAnswers =
    std::expected<std::vector<std::expected<std::string, ProviderError>>, ProviderError>;

// Asks for `asked[from]` and every request after it at the same time; the answers in the same order.
boost::asio::awaitable<std::vector<BodyRequestAnswers>> fetch_body_requests(
    qc::provider::MessageContent* mail, std::vector<std::vector<qc::identity::RemoteRef>>* asked,
    std::size_t from) {
  if (from + 1 == asked->size()) {
    std::vector<BodyRequestAnswers> last;
    last.push_back(co_await mail->fetch_raw_messages(std::move((*asked)[from])));
    co_return last;
  }
  auto [first, rest] = co_await quillpost_platform::when_all(
      mail->fetch_raw_messages(std::move((*asked)[from])), fetch_body_requests(mail, asked, from + 1));
  rest.insert(rest.begin(), std::move(first));
  co_return std::move(rest);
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
  if (group->held.bytes() == 0) group->permit.release();
}

// Fetches a group, its bytes counted in the download's; this runs while the groups before it are parsed
// and committed.
boost::asio::awaitable<BodyResult<BodyGroup>> fetch_body_group(
    OfflineDownloads* d, qc::provider::AccountProvider* provider,
    std::vector<const qs::message_rows::MessageRow*> rows) {
  BodyGroup group;
  group.rows = std::move(rows);
  for (const auto* row : group.rows) group.folders.push_back(&d->folders.at(row->folder_id.value()));
  group.held = HeldFetchedBytes(&d->in_flight);
  auto permit = co_await body_fetch_permits().acquire();
  if (!permit) co_return std::unexpected(SyncError::worker_stopped());
  group.permit = std::move(*permit);
  auto* mail = provider->mail();
  if (!mail)
    co_return std::unexpected(SyncError::provider(ProviderError::unsupported("Mail synchronization")));
  // In folder order, each request takes a run of the group's rows.
  const std::size_t count = group.rows.size();
  const std::size_t parts = std::clamp<std::size_t>(count / kBodiesPerRequest, 1, kRequestsPerGroup);
  std::vector<std::vector<qc::identity::RemoteRef>> asked(parts);
  for (std::size_t i = 0; i < count; ++i) asked[i * parts / count].push_back(*group.rows[i]->remote);
  auto answers = co_await fetch_body_requests(mail, &asked, 0);
  group.raw.reserve(count);
  for (auto& part : answers) {
    if (!part) co_return std::unexpected(SyncError::provider(part.error()));
    for (auto& raw : *part) {
      if (raw) group.held.add(raw->size());
      group.raw.push_back(std::move(raw));
    }
  }
  // One answer per message asked for, in order (as MessageContent::fetch_raw_messages promises).
  if (group.raw.size() != count)
    co_return std::unexpected(
        SyncError::provider(ProviderError::protocol("Answers do not match the messages asked for")));
  co_return std::move(group);
}

// Commits a fetched and parsed group's bodies in one store call. Answers false when the device cache ran
// out of room (the step ends there).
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
    publish_download_progress(*d->status, group.folders[kept[k]]->full_path, cached, d->known);
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return !out_of_room;
}

}  // namespace quillpost_sync::mail
