// The model job: downloads each model file of the selected set with resume, proves it, then hands over
// to the speed measurement. One worker task at a time; pause, cancel and the other stops end it at the
// next chunk, or at once when the connection is stalled.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "ai_errors_internal.hpp"
#include "ai_files.hpp"
#include "quillpost_core/ai/ai_runtime.hpp"
#include "quillpost_core/ai/ai_state.hpp"
#include "quillpost_net/http/redirects.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/timeout.hpp"

namespace quillpost_core::ai {

namespace {

namespace http = quillpost_net::http;

// Tries per file in one pass of run_model_job. A try that ends in a broken transfer leaves the
// part file, so the next one resumes from it; a checksum mismatch deletes it, so the next one
// starts from byte 0.
constexpr int kAttempts = 3;

using quillpost_core::ai_shared::ai_error;

// `change` runs with status_mutex held, so it must be short and must not lock that mutex itself.
// An id that is not in the list changes nothing, yet waiters are still woken.
void set_download(AiState& state, std::string_view id, const std::function<void(AiDownload&)>& change) {
  {
    std::lock_guard lock(state.status_mutex);
    for (auto& d : state.status.downloads) {
      if (d.id == id) {
        change(d);
        break;
      }
    }
  }
  state.status_changed.notify_all();
}

void reset_download_progress(AiState& state, std::string_view id) {
  set_download(state, id, [](AiDownload& d) {
    d.bytes = 0;
    d.verified_bytes = 0;
  });
}

void mark_download_verified(AiState& state, std::string_view id) {
  {
    std::lock_guard lock(state.status_mutex);
    for (auto& d : state.status.downloads) {
      if (d.id == id) {
        d.bytes = d.total;
        d.verified_bytes = d.total;
        d.verified = true;
        break;
      }
    }
    // The phase goes back to Downloading even after the last file; run_model_job decides
    // afterwards whether the models are ready or a measurement follows.
    state.status.phase = AiPhase::Downloading;
  }
  state.status_changed.notify_all();
}

void mark_models_ready(AiState& state) {
  {
    std::lock_guard lock(state.status_mutex);
    state.status.phase = AiPhase::ModelsReady;
  }
  state.status_changed.notify_all();
}

using quillpost_core::ai_shared::sync_fd;

/// The part file being written while a response streams in. The HTTP client's callbacks and the job
/// share it; the callbacks run one at a time and end before send() returns.
struct PartWriter {
  AiStatePtr state;
  Model model;
  std::filesystem::path part_path;
  // Position of the next byte to write. It advances with every successful write, so it matches the
  // length of the part file even when a later write fails.
  std::uint64_t offset = 0;
  bool resuming = false;
  int fd = -1;
  bool head_seen = false;
  bool stopped = false;
  // on_head and on_data return false to break off the transfer; `redirect_to`, `failure` and
  // `stopped` record why, and fetch_part reads them to tell these endings from a network error.
  std::optional<std::string> redirect_to;
  std::optional<CoreError> failure;
  std::shared_ptr<GrowingFileCheck> check;

  ~PartWriter() { close_file(); }

  void close_file() {
    if (fd >= 0) ::close(fd);
    // Resetting to -1 lets flush_part and the destructor both call this without closing a
    // descriptor twice.
    fd = -1;
  }

  bool fail(CoreError error) {
    failure = std::move(error);
    return false;
  }

  // Decides from the status line and headers whether the body may touch the part file. Until every
  // test here has passed no file is opened, so a refused answer cannot damage the bytes already
  // downloaded.
  bool on_head(const http::HttpResponseHead& head, const std::vector<std::string>& requested) {
    head_seen = true;
    const bool redirect = head.status >= 300 && head.status < 400;
    // A redirect that is not followed falls through to the tests below, where its 3xx status ends
    // the download with an error.
    if (redirect) {
      if (auto location = head.headers.first("Location")) {
        auto target = http::resolve_location(head.url, *location);
        if (target &&
            model_redirect_policy(*target, requested, state->settings.hub) == RedirectDecision::Follow) {
          redirect_to = std::move(*target);
          return false;
        }
      }
    }
    if (!is_allowed_model_url(head.url, state->settings.hub)) {
      return fail(ai_error("AI model download redirected to an untrusted host"));
    }
    if (resuming) {
      if (head.status == 206) {
        const auto range = head.headers.first("Content-Range");
        // The dash is part of the comparison: with offset 1000, "bytes 1000-4999/5000" matches,
        // while "bytes 10005-" does not.
        const std::string expected = "bytes " + std::to_string(offset) + "-";
        bool text = range.has_value();
        if (range) {
          for (const char c : *range) {
            const auto b = static_cast<unsigned char>(c);
            if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) text = false;
          }
        }
        // `text` is false when the header is absent, so the short circuit also keeps an empty
        // optional from being dereferenced.
        if (!text || !range->starts_with(expected)) {
          return fail(ai_error("AI model server returned the wrong byte range"));
        }
      } else if (head.status == 200) {
        // A 200 answer carries the whole file from its first byte. Appending it at the old offset
        // would corrupt the part file, so writing and hashing both go back to 0.
        offset = 0;
        check->cut_to(0);
      } else {
        return fail(ai_error("AI model server did not support resume"));
      }
    } else if (head.status < 200 || head.status > 299) {
      return fail(ai_error("AI model server rejected the download"));
    }
    // Opened without O_TRUNC because a resumed download needs the existing bytes. ftruncate then
    // cuts the file to `offset`, which empties it for a fresh start, and lseek moves the write
    // position there from 0.
    fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(model_file_error());
    int rc = 0;
    do {
      rc = ::ftruncate(fd, static_cast<off_t>(offset));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(model_file_error());
    set_download(*state, model.id, [&](AiDownload& d) { d.bytes = offset; });
    return true;
  }

  bool on_data(std::string_view chunk) {
    if (fd < 0) return !redirect_to && !failure;  // the body of an answer that is not the file
    // Asked before the chunk is written: the chunk is dropped, and a later run requests it again
    // from `offset`.
    if (state->stop_requested()) {
      stopped = true;
      return false;
    }
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      // write may take only part of a chunk: of 16384 bytes it may accept 10000, and the loop then
      // writes the remaining 6384. An interrupted call is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(model_file_error());
      chunk.remove_prefix(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    // Exactly the manifest size is accepted. The surplus bytes are already on disk at this point;
    // the next attempt_file finds the part file too large and deletes it.
    if (offset > model.size_bytes) return fail(ai_error("AI model size exceeds manifest"));
    // Reported only after the write, so that the hashing never reads past what the file holds.
    check->written_to(offset);
    set_download(*state, model.id, [&](AiDownload& d) { d.bytes = offset; });
    return true;
  }
};

/// Flushes and closes the part file on the blocking pool. Errors: "AI model files could not be accessed".
boost::asio::awaitable<std::expected<void, CoreError>> flush_part(std::shared_ptr<PartWriter> writer) {
  // The job holds its own reference to the writer, which keeps the descriptor valid until the pool
  // has run it.
  auto job = [writer]() -> std::expected<void, CoreError> {
    // No file was opened, for instance on a redirect or a refused answer, so there is nothing to
    // flush and that is a success.
    if (writer->fd < 0) return {};
    const bool synced = sync_fd(writer->fd);
    writer->close_file();
    if (!synced) return std::unexpected(model_file_error());
    return {};
  };
  co_return co_await writer->state->runtime->blocking(std::move(job));
}

/// Fetches the rest of the part file. Success also when a stop ended it.
boost::asio::awaitable<std::expected<void, CoreError>> fetch_part(std::shared_ptr<http::HttpClient> client,
                                                                  AiStatePtr state, Model model,
                                                                  std::filesystem::path part_path,
                                                                  std::uint64_t offset,
                                                                  std::shared_ptr<GrowingFileCheck> check) {
  std::string url = model.url;
  // Grows by one URL per hop and is handed to model_redirect_policy, which can thus judge a
  // redirect against the whole chain so far.
  std::vector<std::string> requested;
  const auto token = state->current_stop_token();
  for (;;) {
    requested.push_back(url);
    // Each hop gets a new writer, since its flags describe a single response. The original offset
    // still holds, because a redirect answer writes nothing to the part file.
    auto writer = std::make_shared<PartWriter>();
    writer->state = state;
    writer->model = model;
    writer->part_path = part_path;
    writer->offset = offset;
    writer->resuming = offset > 0;
    writer->check = check;
    http::HttpRequest request;
    request.url = url;
    request.headers.add("Range", "bytes=" + std::to_string(offset) + "-");
    request.timeout = std::chrono::milliseconds(0);  // no limit on the whole download, only the stall limit
    request.max_body_bytes = UINT64_MAX;
    http::BodySink sink;
    sink.on_head = [writer, requested](const http::HttpResponseHead& head) {
      return writer->on_head(head, requested);
    };
    sink.on_data = [writer](std::string_view chunk) { return writer->on_data(chunk); };
    request.sink = std::move(sink);

    // Two results are nested here: `!sent` means the wait was cancelled, `!*sent` means the
    // request itself failed.
    auto sent = co_await quillpost_platform::with_cancellation(token, client->send(std::move(request)));
    auto flushed = co_await flush_part(writer);
    // The order of these tests matters. A callback that returns false cuts the request short, so
    // the stop, the recorded failure and the redirect must be looked at before `!*sent`, or each
    // would be reported as an interrupted download.
    if (!sent || state->stop_requested() || writer->stopped) {
      if (!flushed) co_return std::unexpected(flushed.error());
      set_download(*state, model.id, [&](AiDownload& d) { d.bytes = writer->offset; });
      co_return std::expected<void, CoreError>{};
    }
    if (writer->failure) co_return std::unexpected(*writer->failure);
    if (writer->redirect_to) {
      url = *writer->redirect_to;
      continue;
    }
    if (!*sent) {
      // A head that arrived means the transfer broke off midway; without one the server never
      // answered.
      co_return std::unexpected(
          ai_error(writer->head_seen ? "AI model download interrupted" : "AI model download failed"));
    }
    if (!flushed) co_return std::unexpected(flushed.error());
    if (writer->fd < 0 && !writer->head_seen) co_return std::unexpected(ai_error("AI model download failed"));
    co_return std::expected<void, CoreError>{};
  }
}

// One try at one file: accept a finished copy, otherwise complete the part file, check it and
// rename it. Success is also returned when a stop cut the work short, so the caller must ask
// stop_requested() before treating the file as done.
boost::asio::awaitable<std::expected<void, CoreError>> attempt_file(std::shared_ptr<http::HttpClient> client,
                                                                    AiStatePtr state, Model model) {
  const auto part_path = state->models_dir / (model.filename + ".part");
  const auto final_path = state->models_dir / model.filename;

  std::error_code ec;
  const auto final_size = std::filesystem::file_size(final_path, ec);
  // The cheap size comparison avoids hashing a file that cannot match. A final file of another
  // size stays where it is until the rename below replaces it.
  if (!ec && final_size == model.size_bytes) {
    begin_verifying(*state, model.id);
    auto checked = co_await verify_model_file(final_path, model, state);
    if (state->stop_requested()) co_return std::expected<void, CoreError>{};
    if (!checked) co_return std::unexpected(checked.error());
    if (*checked == ModelFileCheck::Verified) {
      mark_download_verified(*state, model.id);
      co_return std::expected<void, CoreError>{};
    }
    if (*checked == ModelFileCheck::Stopped)
      co_return std::unexpected(ai_error("AI model verification stopped"));
    // A final file of the right size but wrong content is removed, and the same attempt goes on to
    // download it again.
    std::filesystem::remove(final_path, ec);
    if (ec) co_return std::unexpected(model_file_error());
    reset_download_progress(*state, model.id);
  }

  std::uint64_t offset = 0;
  const auto part_size = std::filesystem::file_size(part_path, ec);
  if (!ec) {
    offset = part_size;
    // A part file longer than the model cannot be a beginning of it, so it is thrown away instead
    // of resumed.
    if (part_size > model.size_bytes) {
      std::filesystem::remove(part_path, ec);
      if (ec) co_return std::unexpected(model_file_error());
      offset = 0;
    }
  }
  set_download(*state, model.id, [&](AiDownload& d) { d.bytes = offset; });

  // While the rest arrives, the part file is hashed as it grows; the check after the body then reads
  // only what the last hashing job had not reached.
  std::shared_ptr<GrowingFileCheck> growing;
  // A part file that already has the full size skips the request: for a 1000-byte model,
  // "bytes=1000-" would ask for nothing. It is then hashed in full by verify_model_file.
  if (offset < model.size_bytes) {
    growing = GrowingFileCheck::start(state, part_path, model, offset);
    QP_CO_AWAIT_CHECK(fetch_part(client, state, model, part_path, offset, growing));
  }
  // fetch_part reports a stop as success. Without this test the incomplete file would be checked,
  // found to mismatch and deleted, and the next run could not resume.
  if (state->stop_requested()) co_return std::expected<void, CoreError>{};

  begin_verifying(*state, model.id);
  std::expected<ModelFileCheck, CoreError> checked = ModelFileCheck::Stopped;
  if (growing) {
    checked = co_await GrowingFileCheck::finish(growing);
  } else {
    checked = co_await verify_model_file(part_path, model, state);
  }
  if (state->stop_requested()) co_return std::expected<void, CoreError>{};
  if (!checked) co_return std::unexpected(checked.error());
  switch (*checked) {
    case ModelFileCheck::Verified:
      // The file takes its final name only after it has been verified. Both names lie in
      // models_dir, so the rename replaces any older file in one step.
      std::filesystem::rename(part_path, final_path, ec);
      if (ec) co_return std::unexpected(model_file_error());
      mark_download_verified(*state, model.id);
      co_return std::expected<void, CoreError>{};
    case ModelFileCheck::Mismatch:
      // Resuming on top of wrong bytes would fail again every time, so the part file goes and the
      // next attempt fetches everything.
      std::filesystem::remove(part_path, ec);
      if (ec) co_return std::unexpected(model_file_error());
      reset_download_progress(*state, model.id);
      co_return std::unexpected(ai_error("AI model checksum or size did not match the manifest"));
    case ModelFileCheck::Stopped:
      break;
  }
  co_return std::unexpected(ai_error("AI model verification stopped"));
}

boost::asio::awaitable<void> model_worker_task(AiStatePtr state) {
  // Opening the state leaves an enabled choice "paused" until something runs: once the worker runs, the
  // files are being fetched, and a download that stalls then is not mistaken for one the user paused.
  {
    std::lock_guard lock(state->status_mutex);
    if (state->status.phase == AiPhase::Paused && !state->stop_requested()) {
      state->status.phase = AiPhase::Downloading;
    }
  }
  state->status_changed.notify_all();
  auto result = co_await run_model_job(state);
  // Cleared before rerun_requested is read, while start_model_worker sets rerun_requested before
  // it reads this flag. Whichever way the two interleave, at least one side sees the other, so a
  // requested run is not lost.
  state->worker_running.store(false);
  clean_model_files(*state);
  const bool rerun = state->rerun_requested.exchange(false);
  if (!result) {
    const bool stopped = state->stop_requested();
    // A failure is not shown as an error when a new run has been requested and the phase is
    // already Downloading, since that run would make the message stale.
    const bool superseded = rerun && status_snapshot(*state).phase == AiPhase::Downloading;
    if (!stopped && !superseded) {
      std::lock_guard lock(state->status_mutex);
      state->status.phase = AiPhase::Error;
      state->status.error = result.error().message;
    }
  }
  // A stop asked for after the rerun withdrew it (AiState::request_stop).
  if (rerun) {
    const auto snapshot = status_snapshot(*state);
    if (snapshot.choice == AiChoice::Enabled && snapshot.phase == AiPhase::Downloading)
      start_model_worker(state);
  }
  {
    std::lock_guard lock(state->status_mutex);
    // Counted last, so whoever sees the new count also sees the published error and the start of
    // any following run.
    ++state->worker_runs_ended;
  }
  state->status_changed.notify_all();
}

}  // namespace

boost::asio::awaitable<std::expected<void, CoreError>> run_model_job(AiStatePtr state) {
  http::HttpClientOptions options;
  options.ca_file = state->settings.ca_file;
  options.connect_overrides = state->settings.connect_overrides;
  // This stall limit is the only time limit on a model transfer, because fetch_part turns the
  // limit on the whole request off.
  options.read_timeout = state->settings.download_stall_timeout;
  auto client = http::HttpClient::create(state->runtime->executor(), std::move(options));
  if (!client) co_return std::unexpected(ai_error("AI download client could not start"));
  std::shared_ptr<http::HttpClient> shared_client = std::move(*client);

  for (;;) {
    // Iterating over a copy leaves status_mutex free for the progress updates made meanwhile. The
    // copy does not see those updates, hence the second snapshot after the loop.
    const auto snapshot = status_snapshot(*state);
    for (const auto& entry : snapshot.downloads) {
      if (state->stop_requested()) co_return std::expected<void, CoreError>{};
      if (entry.verified) continue;
      const Model* found = find_manifest_model(state->manifest, entry.id);
      if (found == nullptr) continue;
      const Model model = *found;
      std::optional<CoreError> last;
      // `last` keeps the error of the latest failed try and is cleared by a success: two failures
      // followed by a success leave it empty. After three failures the whole job ends, and later
      // files are not tried.
      for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto done = co_await attempt_file(shared_client, state, model);
        if (done) {
          last.reset();
          break;
        }
        if (state->stop_requested()) co_return std::expected<void, CoreError>{};
        last = done.error();
      }
      if (last) co_return std::unexpected(*last);
    }
    if (state->stop_requested()) co_return std::expected<void, CoreError>{};
    const auto after = status_snapshot(*state);
    if (models_ready(after, state->manifest)) {
      QP_CO_CHECK(prune_standard_model(*state, after));
      mark_models_ready(*state);
      co_return std::expected<void, CoreError>{};
    }
    QP_CO_LET(auto measured, run_measurement_step(state, after));
    // Any other outcome starts another pass with a new snapshot, which fetches whatever the list
    // then holds unverified.
    if (measured == MeasurementOutcome::Finished) co_return std::expected<void, CoreError>{};
  }
}

void start_model_worker(AiStatePtr state) {
  for (;;) {
    // Set anew in each round, because a failed exchange overwrites it with the value it found.
    bool expected = false;
    if (state->worker_running.compare_exchange_strong(expected, true)) break;
    // A worker still winding down after a pause or stop keeps that request, so that it ends as stopped
    // rather than taking its cut-short request for a finished one; it starts the next run once it has
    // ended.
    state->rerun_requested.store(true);
    if (state->worker_running.load()) return;
    // It ended meanwhile: unless it took the request up already, the next run starts here.
    if (!state->rerun_requested.exchange(false)) return;
  }
  // Reached only by the caller that claimed worker_running. The token is replaced as well, since a
  // cancelled one would end the new run's first request at once.
  state->stop_request.store(0);
  {
    std::lock_guard lock(state->stop_token_mutex);
    state->stop_token = quillpost_platform::CancellationToken();
  }
  // Read before `state` is moved into the task, which leaves the local pointer empty; the task's
  // own reference keeps the state alive while it runs.
  auto* runtime = state->runtime;
  runtime->spawn(model_worker_task(std::move(state)));
}

void clean_model_files(AiState& state) {
  // Removing everything takes precedence and also withdraws a pending discard, as the part files
  // go with it. Errors of single removals are ignored, and a file that does not exist is not an
  // error.
  if (state.remove_models_requested.exchange(false)) {
    std::error_code ec;
    for (const auto& model : state.manifest.models) {
      std::filesystem::remove(state.models_dir / model.filename, ec);
      std::filesystem::remove(state.models_dir / (model.filename + ".part"), ec);
    }
    state.discard_partial_requested.store(false);
    std::lock_guard lock(state.status_mutex);
    for (auto& d : state.status.downloads) {
      d.bytes = 0;
      d.verified_bytes = 0;
      d.verified = false;
    }
    return;
  }
  if (state.discard_partial_requested.exchange(false)) {
    std::error_code ec;
    for (const auto& model : state.manifest.models) {
      std::filesystem::remove(state.models_dir / (model.filename + ".part"), ec);
    }
    std::lock_guard lock(state.status_mutex);
    for (auto& d : state.status.downloads) {
      // Verified entries keep their counts, because only part files were deleted and their final
      // files remain.
      if (!d.verified) {
        d.bytes = 0;
        d.verified_bytes = 0;
      }
    }
  }
}

}  // namespace quillpost_core::ai
