#include "quillpost_sync/mail/offline_bodies.hpp"
#include "quillpost_platform/result.hpp"

#include <malloc.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillpost_contracts/provider/mail_provider.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_platform/blocking_each.hpp"
#include "quillpost_platform/clock.hpp"
#include "quillpost_platform/mpsc.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_platform/when_all.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/outbound_store.hpp"
#include "quillpost_sync/mail/mail_progress.hpp"

namespace quillpost_sync::mail {

namespace qc = quillpost_contracts;
namespace qs = quillpost_store;
using qc::provider::ProviderError;

namespace {

template <class T>
using Result = std::expected<T, SyncError>;

// Bodies given up on in this process: (store, message id) -> account and reason.
struct SkipList {
  std::mutex mutex;
  std::map<std::pair<std::string, std::int64_t>, std::pair<std::int64_t, std::string>> entries;
};

std::string store_key(const qs::Store& store) { return store.database_path().string(); }

SkipList& skip_list() {
  static SkipList list;
  return list;
}

void remember_skip(const qs::Store& store, std::int64_t account, std::int64_t message, std::string reason) {
  auto& list = skip_list();
  std::lock_guard lock(list.mutex);
  list.entries.insert_or_assign({store_key(store), message}, std::make_pair(account, std::move(reason)));
}

bool is_skipped(const std::string& store, std::int64_t message) {
  auto& list = skip_list();
  std::lock_guard lock(list.mutex);
  return list.entries.contains({store, message});
}

// What one message's failure says about the others: a message that is gone, refused, too large or
// unreadable is that message's own trouble; anything else (the connection, the sign-in, the
// server's limits) would fail the next message the same way.
bool only_this_message(const ProviderError& error) {
  using qc::provider::ProviderErrorKind;
  return error.is(ProviderErrorKind::NotFound) || error.is(ProviderErrorKind::Protocol) ||
         error.is(ProviderErrorKind::TooLarge);
}

struct Statistics {
  std::uint64_t known = 0;
  std::uint64_t cached = 0;
};

struct Plan {
  qs::mail_download::MailDownloadPolicy policy;
  Statistics stats;
  std::vector<qs::message_rows::MessageRow> batch;
  // Where the batch ended in the store's order, and whether the store may list more after it.
  std::optional<qs::BodyBatchCursor> end;
  bool more = false;
};

// The next batch, after `after` when given (the batch before it is still being downloaded, so the store
// lists its messages as uncached); the counts for the progress only with a first batch that lists any
// message (they take a look at every message of the account, which a pass with nothing to download
// does not need). Messages given up on before are left out; the batch still ends at the last row the
// store listed, so that the next one reads past them instead of starting over.
std::expected<Plan, qs::StoreError> plan_offline_downloads(const qs::Store& store, std::int64_t account,
                                                           std::optional<qs::BodyBatchCursor> after) {
  Plan plan;
  auto policy = QP_TRY(qs::mail_download::load_download_policy(store, account));
  plan.policy = policy;
  if (plan.policy.download_on_open) return plan;
  auto batch = QP_TRY(qs::next_body_download_batch(store, account, kBodyBatch, after));
  if (!after && !batch.empty()) {
    auto counts = QP_TRY(qs::count_cached_bodies(store, account));
    plan.stats = Statistics{counts.known, counts.cached};
  }
  plan.more = batch.size() == kBodyBatch;
  if (!batch.empty())
    plan.end = qs::BodyBatchCursor{batch.back().received_at.unix_seconds, batch.back().id.value()};
  const std::string key = store_key(store);
  std::erase_if(batch, [&](const auto& row) { return is_skipped(key, row.id.value()); });
  plan.batch = std::move(batch);
  return plan;
}

bool within_window(const qs::mail_download::MailDownloadPolicy& policy,
                   const qs::message_rows::MessageRow& row, std::int64_t now) {
  if (policy.download_on_open || row.body_cached) return false;
  const auto days = policy.window.days();
  if (!days) return true;
  return row.received_at.unix_seconds >= now - static_cast<std::int64_t>(*days) * 86'400;
}

}  // namespace

std::vector<SkippedBody> skipped_offline_bodies(const qs::Store& store, std::int64_t account) {
  const std::string key = store_key(store);
  auto& list = skip_list();
  std::lock_guard lock(list.mutex);
  std::vector<SkippedBody> out;
  for (const auto& [where, entry] : list.entries) {
    if (where.first == key && entry.first == account) out.push_back({where.second, entry.second});
  }
  return out;
}

quillpost_platform::Semaphore& body_fetch_permits() {
  static quillpost_platform::Semaphore permits(2);
  return permits;
}

namespace {

std::atomic<std::uint64_t> g_held_bytes{0};
std::atomic<std::uint64_t> g_held_peak{0};

// The bytes one download's groups hold, and the wake-up of its fetch when some are let go.
struct InFlight {
  std::atomic<std::uint64_t> bytes{0};
  quillpost_platform::Notify let_go;
};

// The bytes of a group's fetched bodies, counted from their arrival until they are let go, in the
// process's count and in its download's.
class HeldBytes {
 public:
  HeldBytes() = default;
  explicit HeldBytes(InFlight* download) : download_(download) {}
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  HeldBytes(HeldBytes&& other) noexcept
      : bytes_(std::exchange(other.bytes_, 0)), download_(std::exchange(other.download_, nullptr)) {}
  HeldBytes& operator=(HeldBytes&& other) noexcept {
    if (this != &other) {
      release();
      bytes_ = std::exchange(other.bytes_, 0);
      download_ = std::exchange(other.download_, nullptr);
    }
    return *this;
  }
  ~HeldBytes() { release(); }

  void add(std::uint64_t bytes) {
    bytes_ += bytes;
    if (download_ != nullptr) download_->bytes.fetch_add(bytes);
    const std::uint64_t now = g_held_bytes.fetch_add(bytes) + bytes;
    std::uint64_t peak = g_held_peak.load();
    while (now > peak && !g_held_peak.compare_exchange_weak(peak, now)) {
    }
  }
  void release() { release(bytes_); }
  void release(std::uint64_t bytes) {
    bytes = std::min(bytes, bytes_);
    if (bytes == 0) return;
    bytes_ -= bytes;
    g_held_bytes.fetch_sub(bytes);
    if (download_ != nullptr) {
      download_->bytes.fetch_sub(bytes);
      download_->let_go.notify_one();
    }
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
  InFlight* download_ = nullptr;
};

}  // namespace

HeldBodyBytes held_body_bytes() { return {g_held_bytes.load(), g_held_peak.load()}; }

void reset_held_body_bytes_peak() { g_held_peak.store(g_held_bytes.load()); }

namespace {

// A fetched message parsed into what its body commit needs; it keeps nothing of the raw bytes, which may
// be let go before the commit.
struct ParsedBody {
  qs::SearchDocument terms;
  std::optional<std::vector<qc::model::AttachmentMeta>> attachments;
  std::optional<std::string> snippet;
  qc::identity::Fingerprint address;  // the SHA-256 of the raw bytes, computed once by the parser
  // The stored text of `terms`, written beside the parse (on the parsing threads) rather than by the
  // store's one writer.
  std::string terms_text;
};

Result<ParsedBody> parse_body(const qc::model::Folder& folder, const qs::message_rows::MessageRow& row,
                              const std::string& raw) {
  qc::support::MessageMeta meta;
  meta.received_at = row.received_at;
  meta.flags = row.flags;
  auto parsed = quillpost_mime::parse_message(raw, folder.remote, meta);
  if (!parsed) return std::unexpected(SyncError::provider(parsed.error()));
  qc::model::Message message;
  message.from = parsed->message.from;
  message.to = parsed->message.to;
  message.subject = parsed->message.subject;
  message.attachments = parsed->message.attachments;
  ParsedBody body{qs::build_search_document(message, parsed->text),
                  parsed->message.attachments,
                  parsed->message.snippet,
                  parsed->fingerprint,
                  {}};
  body.terms_text = qs::write_search_terms(body.terms);
  return body;
}

std::span<const std::uint8_t> bytes_of(const std::string& raw) {
  return {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()};
}

}  // namespace

std::expected<bool, SyncError> store_downloaded_message(const qs::Store& store,
                                                        const qs::message_rows::MessageRow& row,
                                                        const std::string& raw) {
  if (!row.remote) return std::unexpected(SyncError::store(qs::StoreError::not_found()));
  auto folder = qs::get_folder(store, row.folder_id.value());
  if (!folder) return std::unexpected(SyncError::store(folder.error()));
  auto body = QP_TRY(parse_body(*folder, row, raw));
  auto committed =
      qs::content_cache::commit_downloaded_body(store, row.id.value(), *row.remote, bytes_of(raw), body.terms,
                                                body.attachments, std::nullopt, body.snippet);
  if (!committed) return std::unexpected(SyncError::store(committed.error()));
  return *committed;
}

std::expected<std::vector<std::expected<bool, SyncError>>, SyncError> store_downloaded_messages(
    const qs::Store& store, const std::vector<qs::message_rows::MessageRow>& rows,
    const std::vector<const std::string*>& raw) {
  std::vector<std::expected<bool, SyncError>> outcomes(rows.size(), false);
  std::map<std::int64_t, qc::model::Folder> folders;
  std::vector<std::size_t> kept;
  std::vector<qs::content_cache::DownloadedBody> bodies;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (!row.remote) {
      outcomes[i] = std::unexpected(SyncError::store(qs::StoreError::not_found()));
      continue;
    }
    auto folder = folders.find(row.folder_id.value());
    if (folder == folders.end()) {
      auto read = qs::get_folder(store, row.folder_id.value());
      if (!read) {
        outcomes[i] = std::unexpected(SyncError::store(read.error()));
        continue;
      }
      folder = folders.emplace(row.folder_id.value(), std::move(*read)).first;
    }
    auto body = parse_body(folder->second, row, *raw[i]);
    if (!body) {
      outcomes[i] = std::unexpected(std::move(body.error()));
      continue;
    }
    kept.push_back(i);
    bodies.push_back({row.id.value(), *row.remote, bytes_of(*raw[i]), std::move(body->terms),
                      std::move(body->attachments), std::move(body->snippet), body->address, std::nullopt,
                      std::move(body->terms_text)});
  }
  if (bodies.empty()) return outcomes;
  auto committed = qs::content_cache::commit_downloaded_bodies(store, bodies, std::nullopt);
  if (!committed) return std::unexpected(SyncError::store(committed.error()));
  for (std::size_t k = 0; k < kept.size() && k < committed->size(); ++k) {
    auto& outcome = (*committed)[k];
    if (outcome) {
      outcomes[kept[k]] = *outcome;
    } else {
      outcomes[kept[k]] = std::unexpected(SyncError::store(std::move(outcome.error())));
    }
  }
  return outcomes;
}

namespace {

// A group is asked for in up to three requests that run together, each on a session of its own and
// of at least this many bodies.
constexpr std::size_t kBodiesPerRequest = 8;
constexpr std::size_t kRequestsPerGroup = 3;
// Batches a pass plans at once and downloads one after the other without a pause between them.
constexpr std::size_t kBatchesPerRound = 10;
// A pass plans another round of batches when the last is used up while it has been downloading for less
// than this. The end of a pass empties the downloads' pipeline: its last commit runs alone, and the next
// pass fetches its first group alone. So where a round takes a second or two (a fast server), a pass runs
// on for a few seconds rather than stopping after each round; where one round takes longer than this, a
// pass is one round.
constexpr std::chrono::seconds kPassDownloadTime{8};

// What the downloads keep across their groups. The fetch, the digest and the commit of groups run at
// once, each on whatever io thread resumes it: `folders` is the fetch's alone (a group carries its
// rows' folders), the counts are shared.
struct Downloads {
  SyncEnvironment env;
  qs::Store store;
  std::int64_t account = 0;
  actor::StatusSender* status = nullptr;
  std::map<std::int64_t, qc::model::Folder>
      folders;  // every folder of the planned batches, each read when the batch that needs it is planned
  std::atomic<std::uint64_t> cached = 0;
  std::uint64_t known = 0;
  std::atomic<std::uint64_t> attached = 0;
  InFlight in_flight;  // the bytes the groups fetched hold until they are let go
  // Set by a stage that ends before its groups run out (a failure, a full cache), so that the fetch asks
  // for no more.
  std::atomic<bool> stopping = false;
};

// The bodies fetched and committed together: the rows asked for, and once fetched, the server's answers,
// each usable answer parsed, and the download permit held while the group holds fetched bytes.
struct BodyGroup {
  std::vector<const qs::message_rows::MessageRow*> rows;
  std::vector<const qc::model::Folder*> folders;  // each row's folder
  std::vector<std::expected<std::string, ProviderError>> raw;
  // The length of each answer whose bytes were let go once its file was written ahead (its `raw` is empty).
  std::vector<std::optional<std::uint64_t>> let_go;
  std::vector<std::optional<Result<ParsedBody>>> parsed;
  HeldBytes held;  // the bytes of `raw`, until they are let go
  quillpost_platform::SemaphorePermit permit;
  std::optional<qs::content_cache::BodyFiles> files;  // the blob files written ahead of the commit
  bool last = false;  // nothing is planned after it: its commit waits for the disk
};

// The length of the group's answer `i` (an answer that arrived).
std::uint64_t answer_length(const BodyGroup& group, std::size_t i) {
  return group.let_go[i] ? *group.let_go[i] : group.raw[i]->size();
}

// The bytes (by recorded size) of the rows of a group.
std::uint64_t recorded_bytes(const std::vector<const qs::message_rows::MessageRow*>& rows) {
  std::uint64_t bytes = 0;
  for (const auto* row : rows) bytes += row->size;
  return bytes;
}

// The next rows of `pending` from `at` for one group: several bodies up to a byte budget by their recorded
// sizes (a larger message goes alone).
std::vector<const qs::message_rows::MessageRow*> next_group(
    const std::vector<const qs::message_rows::MessageRow*>& pending, std::size_t& at) {
  std::vector<const qs::message_rows::MessageRow*> group;
  std::uint64_t group_bytes = 0;
  while (at < pending.size() && group.size() < kBodiesPerGroup &&
         (group.empty() || group_bytes + pending[at]->size <= kBodyGroupBytes)) {
    group_bytes += pending[at]->size;
    group.push_back(pending[at++]);
  }
  return group;
}

// How many threads parse a group's messages: the machine's cores, within reason.
std::size_t parse_threads() {
  static const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  return threads;
}

// Parses the group's answers that can be kept, on several cores at once and off the io threads; each
// part writes only its own messages' slots.
boost::asio::awaitable<void> parse_group(const Downloads* d, BodyGroup* group) {
  const std::size_t count = group->rows.size();
  group->parsed.assign(count, std::nullopt);
  const std::size_t parts = std::min<std::size_t>(count, parse_threads());
  auto parse_part = [&](std::size_t part) {
    for (std::size_t i = part; i < count; i += parts) {
      const auto& raw = group->raw[i];
      if (!raw || raw->size() > kMaxOfflineBodyBytes) continue;
      group->parsed[i] = parse_body(*group->folders[i], *group->rows[i], *raw);
    }
  };
  co_await quillpost_platform::blocking_each(*d->env.blocking, parts, parse_part);
}

// Writes the blob files of the bodies that parsed, while the group before is committed, so that this
// group's commit only names them. A failure here costs nothing: the commit writes them itself.
boost::asio::awaitable<void> prepare_files(const Downloads* d, BodyGroup* group) {
  std::vector<std::span<const std::uint8_t>> contents;
  std::vector<qc::identity::Fingerprint> addresses;
  for (std::size_t i = 0; i < group->rows.size(); ++i) {
    const auto& raw = group->raw[i];
    const auto& parsed = group->parsed[i];
    if (!raw || !parsed || !*parsed) continue;
    contents.push_back(bytes_of(*raw));
    addresses.push_back((*parsed)->address);
  }
  if (contents.empty()) co_return;
  auto prepared = co_await run_store_op(
      d->env.blocking, [&] { return qs::content_cache::prepare_body_files(d->store, contents, addresses); });
  if (prepared) group->files = std::move(*prepared);
}

// Parses a fetched group and writes its files ahead, then lets go of the bytes whose files wait for the
// commit (the commit needs only their lengths), and of the download permit once no bytes are left, so that
// the next group can be fetched meanwhile. Bytes of a content that was stored already stay: should its
// file go before the commit, the commit writes it again.
boost::asio::awaitable<void> digest_group(const Downloads* d, BodyGroup* group) {
  co_await parse_group(d, group);
  co_await prepare_files(d, group);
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

using RequestAnswers = std::expected<std::vector<std::expected<std::string, ProviderError>>, ProviderError>;

// Asks for `asked[from]` and every request after it at the same time; the answers in the same order.
boost::asio::awaitable<std::vector<RequestAnswers>> fetch_requests(
    qc::provider::MessageContent* mail, std::vector<std::vector<qc::identity::RemoteRef>>* asked,
    std::size_t from) {
  if (from + 1 == asked->size()) {
    std::vector<RequestAnswers> last;
    last.push_back(co_await mail->fetch_raw_messages(std::move((*asked)[from])));
    co_return last;
  }
  auto [first, rest] = co_await quillpost_platform::when_all(
      mail->fetch_raw_messages(std::move((*asked)[from])), fetch_requests(mail, asked, from + 1));
  rest.insert(rest.begin(), std::move(first));
  co_return std::move(rest);
}

// Fetches a group, its bytes counted in the download's; this runs while the groups before it are parsed
// and committed.
boost::asio::awaitable<Result<BodyGroup>> fetch_group(Downloads* d, qc::provider::AccountProvider* provider,
                                                      std::vector<const qs::message_rows::MessageRow*> rows) {
  BodyGroup group;
  group.rows = std::move(rows);
  for (const auto* row : group.rows) group.folders.push_back(&d->folders.at(row->folder_id.value()));
  group.held = HeldBytes(&d->in_flight);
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
  auto answers = co_await fetch_requests(mail, &asked, 0);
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
boost::asio::awaitable<Result<bool>> commit_group(Downloads* d, BodyGroup group,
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
      if (!only_this_message(raw.error())) co_return std::unexpected(SyncError::provider(raw.error()));
      remember_skip(store, d->account, row.id.value(), raw.error().display_text());
      continue;
    }
    if (answer_length(group, i) > kMaxOfflineBodyBytes) {
      // The server's recorded size understated the message.
      remember_skip(store, d->account, row.id.value(),
                    ProviderError::too_large(kMaxOfflineBodyBytes).display_text());
      continue;
    }
    auto& body = *group.parsed[i];
    if (!body) {
      if (const auto* provider_error = body.error().provider_error();
          provider_error != nullptr && only_this_message(*provider_error)) {
        remember_skip(store, d->account, row.id.value(), provider_error->display_text());
        continue;
      }
      co_return std::unexpected(body.error());
    }
    kept.push_back(i);
    kept_sizes.push_back(answer_length(group, i));
    bodies.push_back({row.id.value(), *row.remote, bytes_of(*raw), std::move(body->terms),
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

// The pass's batches, and the rows of all of them to be grouped into requests, from `at` on (`pending`
// points into the batches' rows, which a deque keeps in place).
struct DownloadPlanner {
  SyncEnvironment env;
  qs::Store store;
  std::int64_t account;
  std::int64_t now;
  Downloads* d;
  std::deque<Plan> plans;
  std::vector<const qs::message_rows::MessageRow*> pending;
  std::size_t at = 0;
  quillpost_platform::Clock::SteadyTime started{};
};

// Plans the batch after the last one and queues its rows.
boost::asio::awaitable<Result<void>> plan_next(DownloadPlanner* p) {
  std::optional<qs::BodyBatchCursor> after;
  if (!p->plans.empty()) after = p->plans.back().end;
  QP_CO_LET(auto plan, run_store_op(p->env.blocking,
                                    [&] { return plan_offline_downloads(p->store, p->account, after); }));
  if (p->plans.empty()) {
    p->d->cached = plan.stats.cached;
    p->d->known = plan.stats.known;
  }
  const Plan& planned = p->plans.emplace_back(std::move(plan));
  const std::size_t first = p->pending.size();
  for (const auto& row : planned.batch) {
    if (within_window(planned.policy, row, p->now) && row.size <= kMaxOfflineBodyBytes && row.remote)
      p->pending.push_back(&row);
  }
  for (std::size_t i = first; i < p->pending.size(); ++i) {
    const std::int64_t folder_id = p->pending[i]->folder_id.value();
    if (p->d->folders.contains(folder_id)) continue;
    QP_CO_LET(auto folder,
              run_store_op(p->env.blocking, [&] { return qs::get_folder(p->store, folder_id); }));
    p->d->folders.emplace(folder_id, std::move(folder));
  }
  co_return Result<void>{};
}

// Plans a round of batches, each starting where the one before ended (the store lists the messages of the
// batches before it as uncached still), and puts their rows folder by folder after those of the rounds
// before: the folder of the newest message first, then that of the newest left, newest first within each.
// Planned newest first across the account, a round's rows are spread over its folders; grouped in this
// order, each of a group's requests opens one folder or two rather than most of them.
boost::asio::awaitable<Result<void>> plan_round(DownloadPlanner* p) {
  const std::size_t first = p->pending.size();
  const std::size_t planned = p->plans.size();
  do {
    QP_CO_AWAIT_CHECK(plan_next(p));
  } while (p->plans.size() - planned < kBatchesPerRound && p->plans.back().more);
  std::map<std::int64_t, std::size_t> rank;
  const auto round = p->pending.begin() + static_cast<std::ptrdiff_t>(first);
  for (auto it = round; it != p->pending.end(); ++it) rank.try_emplace((*it)->folder_id.value(), rank.size());
  std::stable_sort(round, p->pending.end(), [&](const auto* a, const auto* b) {
    return rank.at(a->folder_id.value()) < rank.at(b->folder_id.value());
  });
  co_return Result<void>{};
}

// Whether the pass plans another round once the last one is used up: the store may list more, and the
// pass has been downloading for less than its time.
bool another_round(const DownloadPlanner& p) {
  return p.plans.back().more && p.env.clock->steady_now() - p.started < kPassDownloadTime;
}

using GroupSender = quillpost_platform::MpscSender<BodyGroup>;
using GroupReceiver = quillpost_platform::MpscReceiver<BodyGroup>;

// Ends the downloads early, from a stage after the fetch: the fetch asks for nothing more (and is woken
// should it wait for room), and the groups still to come for `in` are refused and those queued let go of,
// with their bytes and fetch permits.
void end_downloads_early(Downloads* d, GroupReceiver& in) {
  d->stopping = true;
  d->in_flight.let_go.notify_one();
  in.close();
  while (in.try_recv()) {
  }
}

// The first stage: takes the planned rows group by group (planning further rounds while the pass has
// time), waits while the groups before hold too many bytes for this one beside them (a group above the
// budget is fetched alone), and fetches each.
boost::asio::awaitable<Result<void>> fetch_stage(Downloads* d, DownloadPlanner* planner,
                                                 qc::provider::AccountProvider* provider,
                                                 std::vector<const qs::message_rows::MessageRow*> rows,
                                                 GroupSender out) {
  while (!rows.empty() && !d->stopping) {
    const std::uint64_t wanted = recorded_bytes(rows);
    for (std::uint64_t held = d->in_flight.bytes; held != 0 && held + wanted > kBodyBytesInFlight;
         held = d->in_flight.bytes) {
      if (d->stopping) co_return Result<void>{};
      if (!co_await d->in_flight.let_go.notified()) co_return std::unexpected(SyncError::worker_stopped());
    }
    if (d->stopping) break;
    publish_download_progress(*d->status, d->folders.at(rows.front()->folder_id.value()).full_path, d->cached,
                              d->known);
    auto asked = std::move(rows);
    rows = next_group(planner->pending, planner->at);
    if (rows.empty() && another_round(*planner)) {
      // The groups in flight are of the rounds before; the store lists their messages as uncached still,
      // and the new round starts after the last batch planned.
      QP_CO_AWAIT_CHECK(plan_round(planner));
      rows = next_group(planner->pending, planner->at);
    }
    QP_CO_LET(auto group, fetch_group(d, provider, std::move(asked)));
    group.last = rows.empty();
    auto sent = co_await out.send(std::move(group));
    if (!sent && sent.error().kind != quillpost_platform::SendError<BodyGroup>::Kind::Closed)
      co_return std::unexpected(SyncError::worker_stopped());
    if (!sent) break;  // the stages after this one have ended
  }
  co_return Result<void>{};
}

// The second stage: parses each fetched group and writes its files ahead.
boost::asio::awaitable<void> digest_stage(Downloads* d, GroupReceiver in, GroupSender out) {
  for (;;) {
    auto group = co_await in.recv();
    // The fetch has ended and nothing is queued.
    if (!group && group.error().kind == quillpost_platform::RecvError::Kind::Closed) co_return;
    if (!group) break;
    co_await digest_group(d, &*group);
    if (!co_await out.send(std::move(*group))) break;  // the commit has ended
  }
  end_downloads_early(d, in);
}

// The last stage: commits each digested group. A group's commit waits for the disk only when it is the
// pass's last: its files are durable before its rows commit either way, and a power cut that takes back
// the others (up to the log's last copy into the database, which makes it durable) leaves their bodies to
// be downloaded again. Answers false when the device cache ran out of room.
boost::asio::awaitable<Result<bool>> commit_stage(Downloads* d, GroupReceiver in) {
  Result<bool> committed = true;
  while (committed && *committed) {
    auto group = co_await in.recv();
    if (!group) {
      // Closed: the digest has ended and nothing is queued.
      if (group.error().kind != quillpost_platform::RecvError::Kind::Closed)
        committed = std::unexpected(SyncError::worker_stopped());
      break;
    }
    const auto durability = group->last ? qs::WriteDurability::Durable : qs::WriteDurability::WithNextDurable;
    committed = co_await commit_group(d, std::move(*group), durability);
  }
  if (!committed || !*committed) {
    end_downloads_early(d, in);
  }
  co_return committed;
}

// Bodies are strings of up to 100 MiB, made on the io threads and let go on others. glibc gives a block
// above its mmap threshold a mapping of its own, returned when freed, but raises the threshold to the
// size of each such block freed (up to 32 MiB); from then on bodies come from the threads' heaps, which
// keep the room of freed ones, and a first sync's resident memory grows far past what it holds. A fixed
// threshold (which also ends the raising) keeps every body above 1 MiB in a mapping of its own; a lower
// one bounds little more and costs far more time in mapping and faulting in fresh pages.
void keep_large_bodies_in_own_mappings() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024); });
}

}  // namespace

boost::asio::awaitable<std::expected<std::uint64_t, SyncError>> download_offline_bodies(
    SyncEnvironment env, qs::Store store, std::int64_t account,
    std::shared_ptr<qc::provider::AccountProvider> provider, actor::StatusSender* status) {
  keep_large_bodies_in_own_mappings();
  QP_CO_LET(auto policy, run_store_op(env.blocking, [&] {
              return qs::mail_download::load_download_policy(store, account);
            }));
  if (policy.download_on_open) co_return 0u;
  actor::publish_status(*status, actor::kSyncing, "Downloading mail for offline use\u2026");
  Downloads d{env, store, account, status, {}, 0, 0, 0, {}, false};
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(env.clock->now().time_since_epoch()).count();
  DownloadPlanner planner{env, store, account, now, &d, {}, {}, 0, env.clock->steady_now()};
  QP_CO_AWAIT_CHECK(plan_round(&planner));
  auto rows = next_group(planner.pending, planner.at);
  if (rows.empty()) co_return 0u;
  // Three stages at once, each going on to its next group as soon as it has handed one on, so that the
  // slowest of them sets the pace: one group fetched, one parsed with its files written, one committed.
  // Only the fetched and the parsed hold fetched bytes (a parsed group keeps those of contents it found
  // stored already), within the fetch permits and the byte budget. Each queue between two stages holds
  // one group.
  auto [to_digest, fetched] = quillpost_platform::mpsc_channel<BodyGroup>(1);
  auto [to_commit, digested] = quillpost_platform::mpsc_channel<BodyGroup>(1);
  auto [fetch, digest, committed] = co_await quillpost_platform::when_all(
      fetch_stage(&d, &planner, provider.get(), std::move(rows), std::move(to_digest)),
      digest_stage(&d, std::move(fetched), std::move(to_commit)), commit_stage(&d, std::move(digested)));
  (void)digest;
  // The earliest groups' outcome comes first: a failed commit, then a full cache, then a failed fetch.
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  if (*committed && !fetch) co_return std::unexpected(std::move(fetch.error()));
  co_return d.attached;
}

}  // namespace quillpost_sync::mail
