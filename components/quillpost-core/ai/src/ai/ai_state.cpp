// Opening the local AI state and keeping "state.json".

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>

#include "ai_errors_internal.hpp"
#include "ai_files.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_core/ai/ai_state.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_core::ai {

namespace {

/// One stored measurement: an object with all five keys; the speed is a number, or null when it was not
/// finite.
struct StoredBenchmark {
  std::string model_id;
  std::string model_sha256;
  std::uint32_t generated_tokens = 0;
  // A JSON value, not a double, because save_state writes null for a speed that is not finite;
  // read_persisted checks the kind.
  quillpost_contracts::model::JsonValue tokens_per_second;
  std::string measured_at;

  friend constexpr auto describe(std::type_identity<StoredBenchmark>) {
    namespace r = quillpost_contracts::reflect;
    using B = StoredBenchmark;
    return r::object_record<B>(
        {"AiBenchmark", kAiModule}, r::field("model_id", &B::model_id),
        r::field("model_sha256", &B::model_sha256), r::field("generated_tokens", &B::generated_tokens),
        r::field("tokens_per_second", &B::tokens_per_second), r::field("measured_at", &B::measured_at));
  }
};

/// The content of state.json, keys in this order.
struct Persisted {
  AiChoice choice = AiChoice::Undecided;
  bool embedding_terms_accepted = false;
  // Only a wish: load_model_catalogue uses it if that model is still selectable and otherwise
  // takes the tier's default.
  std::optional<std::string> selected_model_id;
  std::vector<StoredBenchmark> benchmarks;
  /// Null or an RFC 3339 date-time in UTC ending in "Z" (see utc_date_time).
  std::optional<std::string> reminder_started_at;
  bool reminder_claimed = false;

  friend constexpr auto describe(std::type_identity<Persisted>) {
    namespace r = quillpost_contracts::reflect;
    using P = Persisted;
    return r::object_record<P>({"Persisted", kAiModule}, r::field("choice", &P::choice),
                               r::field("embedding_terms_accepted", &P::embedding_terms_accepted),
                               r::field("selected_model_id", &P::selected_model_id),
                               r::field("benchmarks", &P::benchmarks, r::kDefaultWhenMissing),
                               r::field("reminder_started_at", &P::reminder_started_at),
                               r::field("reminder_claimed", &P::reminder_claimed, r::kDefaultWhenMissing));
  }
};

quillpost_contracts::DateTime to_date_time(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return {seconds.count(), static_cast<std::uint32_t>(nanos.count())};
}

// Empty text counts as no digits, which is what refuses a time with a bare dot, such as
// "10:20:30.Z".
bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

/// An RFC 3339 date-time in UTC as the file holds it: "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or
/// more digits, then "Z"; any other form (an offset, "UTC", a blank or "t" between date and time) is refused.
std::optional<quillpost_contracts::DateTime> utc_date_time(std::string_view text) {
  // Twenty characters are the shortest form, "2024-05-01T10:20:30Z"; with this check the fixed
  // positions below are all inside the text.
  if (text.size() < 20 || !text.ends_with('Z')) return std::nullopt;
  const std::string_view date = text.substr(0, 10);
  const std::string_view time = text.substr(11, 8);
  const bool shaped = all_digits(date.substr(0, 4)) && date[4] == '-' && all_digits(date.substr(5, 2)) &&
                      date[7] == '-' && all_digits(date.substr(8, 2)) && text[10] == 'T' &&
                      all_digits(time.substr(0, 2)) && time[2] == ':' && all_digits(time.substr(3, 2)) &&
                      time[5] == ':' && all_digits(time.substr(6, 2));
  if (!shaped) return std::nullopt;
  // What lies between the seconds and the Z: for "2024-05-01T10:20:30.125Z", 24 characters long,
  // the four from position 19, ".125".
  const std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty() && (rest[0] != '.' || !all_digits(rest.substr(1)))) return std::nullopt;
  // The checks above look at digits and separators only, so a month of 99 gets this far; a text
  // the parser refuses gives nullopt too.
  auto parsed = quillpost_contracts::json::parse_date_time(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Keeps the parsed start time beside its text, so that load_model_catalogue need not parse it
// again.
struct StoredState {
  Persisted persisted;
  std::optional<quillpost_contracts::DateTime> reminder_started_at;
};

/// The stored state, or nothing when the file cannot be read or is not a valid record (it then opens like
/// a first start).
std::optional<StoredState> read_persisted(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto read = quillpost_contracts::json::read_json<Persisted>(text.str());
  if (!read) return std::nullopt;
  StoredState stored{.persisted = std::move(*read), .reminder_started_at = std::nullopt};
  for (const auto& b : stored.persisted.benchmarks) {
    // One speed of another kind rejects the whole file, choice included; a number that is merely
    // unusable is dropped alone in load_model_catalogue.
    if (!b.tokens_per_second.is_null() && !b.tokens_per_second.is_number()) return std::nullopt;
  }
  if (const auto& when = stored.persisted.reminder_started_at) {
    stored.reminder_started_at = utc_date_time(*when);
    if (!stored.reminder_started_at) return std::nullopt;
  }
  return stored;
}

// Goes on after a short write: of 300 bytes with 120 taken, the next call gets the remaining 180.
// A signal before any byte was written repeats the call, and a result of zero counts as failure,
// which rules out an endless loop.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

using quillpost_core::ai_shared::sync_fd;

}  // namespace

void AiState::request_stop(StopRequest why) {
  // A run asked for while the worker was still winding down is withdrawn by a later stop.
  rerun_requested.store(false);
  // The reason is stored before the token is cancelled, so that work woken by the token can
  // already read why.
  stop_request.store(static_cast<std::uint8_t>(why));
  std::lock_guard lock(stop_token_mutex);
  stop_token.cancel();
}

quillpost_platform::CancellationToken AiState::current_stop_token() const {
  std::lock_guard lock(stop_token_mutex);
  return stop_token;
}

std::expected<void, CoreError> write_file_durably(const std::filesystem::path& dir, std::string_view name,
                                                  std::string_view content) {
  const auto tmp = dir / (std::string(name) + ".tmp");
  const auto target = dir / std::string(name);
  // O_TRUNC empties a temporary file left by an interrupted save. The name is fixed, so two
  // writers of one target must not overlap; for state.json persistence_mutex sees to that.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(model_file_error());
  const bool written = write_all(fd, content) && sync_fd(fd);
  // Closed even after a failed write, so the descriptor does not leak; an error from close counts
  // as a failed write, and the old target stays in place.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) return std::unexpected(model_file_error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(model_file_error());
  // The rename is only durable once the directory itself is on the disk.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(model_file_error());
  const bool dir_synced = sync_fd(dir_fd);
  ::close(dir_fd);
  // An error here comes after the rename, so the caller is told of a failure although the new
  // content already has the target's name.
  if (!dir_synced) return std::unexpected(model_file_error());
  return {};
}

// Brings manifest, settings, hardware and state.json together into one shared state, with download
// progress taken from file sizes alone. An unreadable state.json is no error, while a refused
// manifest or a directory that cannot be created ends the call.
std::expected<AiStatePtr, CoreError> load_model_catalogue(std::filesystem::path profile_dir,
                                                          AiSettings settings,
                                                          quillpost_platform::Runtime* runtime) {
  auto state = std::make_shared<AiState>();
  state->models_dir = profile_dir / "models";
  state->runtime = runtime;
  std::error_code ec;
  std::filesystem::create_directories(state->models_dir, ec);
  if (ec) return std::unexpected(model_file_error());

  const std::string_view manifest_text =
      settings.manifest_text.empty() ? builtin_model_manifest() : std::string_view(settings.manifest_text);
  // manifest_text may point into settings, so it has to be parsed before settings is moved below.
  auto manifest = QP_TRY(parse_model_manifest(manifest_text));
  state->manifest = std::move(manifest);
  state->settings = std::move(settings);
  const auto& hub = state->settings.hub;

  AiHardware hardware = probe_hardware(state->models_dir, state->settings.meminfo_path);

  StoredState read = read_persisted(state->models_dir / "state.json").value_or(StoredState{});
  Persisted& stored = read.persisted;
  bool save_now = false;
  // A Later without a start time could never come due; its seven days begin now, and the new start
  // is saved once the state is filled.
  if (stored.choice == AiChoice::Later && !read.reminder_started_at) {
    read.reminder_started_at = to_date_time(state->settings.now());
    save_now = true;
  }

  QP_CHECK(check_model_selection(state->manifest, hub));
  std::string language_model_id =
      stored.selected_model_id &&
              is_selectable_language_model(state->manifest, *stored.selected_model_id, hub)
          ? *stored.selected_model_id
          : default_language_model(state->manifest, hardware.tier);
  auto set = QP_TRY(download_set(state->manifest, language_model_id, hub));

  AiStatus status;
  status.choice = stored.choice;
  // Enabled opens as Paused because this function starts no worker; resume_download or activate
  // does.
  status.phase = stored.choice == AiChoice::Enabled ? AiPhase::Paused : AiPhase::Disabled;
  status.hardware = std::move(hardware);
  status.language_model_id = std::move(language_model_id);
  for (const auto& model : set) {
    AiDownload download{.id = model.id, .filename = model.filename, .total = model.size_bytes};
    std::error_code size_ec;
    const auto final_size = std::filesystem::file_size(state->models_dir / model.filename, size_ec);
    // Only an exact size counts as complete, and the content is not checked here. With any other
    // size the progress comes from the part file.
    if (!size_ec && final_size == model.size_bytes) {
      download.bytes = model.size_bytes;
    } else {
      std::error_code part_ec;
      const auto part_size =
          std::filesystem::file_size(state->models_dir / (model.filename + ".part"), part_ec);
      // Capped so that progress cannot pass the total: a part of 1,200 bytes for a model of 1,000
      // shows 1,000.
      if (!part_ec) download.bytes = std::min<std::uint64_t>(part_size, model.size_bytes);
    }
    status.downloads.push_back(std::move(download));
  }
  for (auto& b : stored.benchmarks) {
    const Model* model = find_manifest_model(state->manifest, b.model_id);
    // A speed belongs to one exact file, so a model gone from the manifest or listed with another
    // digest loses its measurement. The 128 has to match kTimedTokens of the speed test.
    if (model == nullptr || model->sha256 != b.model_sha256 || b.generated_tokens != 128) continue;
    const auto* speed = b.tokens_per_second.if_number();
    if (speed == nullptr || !std::isfinite(speed->to_double()) || speed->to_double() <= 0) continue;
    status.benchmarks.push_back({.model_id = std::move(b.model_id),
                                 .model_sha256 = std::move(b.model_sha256),
                                 .generated_tokens = b.generated_tokens,
                                 .tokens_per_second = speed->to_double(),
                                 .measured_at = std::move(b.measured_at)});
  }
  state->status = std::move(status);
  state->reminder = {read.reminder_started_at, stored.reminder_claimed};
  state->embedding_terms_accepted.store(stored.embedding_terms_accepted);

  // Must follow the three assignments above, because save_state reads them back from the state.
  if (save_now) {
    QP_CHECK(persist_state(*state));
  }
  return state;
}

// Copies under the lock, so the fields fit together; the copy can be outdated at once, and the
// caller must not hold status_mutex.
AiStatus status_snapshot(const AiState& state) {
  std::lock_guard lock(state.status_mutex);
  return state.status;
}

// The caller holds persistence_mutex, or two saves could write one temporary file at the same
// time. The reminder and status locks are taken one after the other, not nested, and both are free
// again before the slow disk write.
std::expected<void, CoreError> save_state(AiState& state) {
  Persisted record;
  {
    std::lock_guard lock(state.reminder_mutex);
    if (state.reminder.started_at)
      record.reminder_started_at = quillpost_contracts::json::format_date_time(*state.reminder.started_at);
    record.reminder_claimed = state.reminder.claimed;
  }
  const AiStatus status = status_snapshot(state);
  record.choice = status.choice;
  record.embedding_terms_accepted = state.embedding_terms_accepted.load();
  record.selected_model_id = status.language_model_id;
  for (const auto& b : status.benchmarks) {
    record.benchmarks.push_back(
        {.model_id = b.model_id,
         .model_sha256 = b.model_sha256,
         .generated_tokens = b.generated_tokens,
         .tokens_per_second = std::isfinite(b.tokens_per_second)
                                  ? quillpost_contracts::model::JsonValue(b.tokens_per_second)
                                  : quillpost_contracts::model::JsonValue(),
         .measured_at = b.measured_at});
  }
  const std::string text = quillpost_contracts::json::to_json_text(record);
  // Flushed to the disk: without it a crash soon after a save can leave an empty state.json, which opens as
  // a first start and loses the user's choice.
  return write_file_durably(state.models_dir, "state.json", text);
}

// For callers that do not hold persistence_mutex; functions that already hold it call save_state
// directly.
std::expected<void, CoreError> persist_state(AiState& state) {
  std::lock_guard lock(state.persistence_mutex);
  return save_state(state);
}

// Phase and counter change under one lock, so no snapshot shows the new phase with the count of an
// earlier check. An unknown id changes the phase only.
void begin_verifying(AiState& state, std::string_view model_id) {
  std::lock_guard lock(state.status_mutex);
  state.status.phase = AiPhase::Verifying;
  for (auto& d : state.status.downloads) {
    if (d.id == model_id) {
      d.verified_bytes = 0;
      break;
    }
  }
}

void install_runtime(AiState& state, std::shared_ptr<AiRuntime> model_runtime) {
  std::lock_guard lock(state.runtime_mutex);
  state.model_runtime = std::move(model_runtime);
}

// The returned pointer keeps the runtime alive even if install_runtime replaces it meanwhile; it
// can be null, which callers have to test.
std::shared_ptr<AiRuntime> installed_runtime(const AiState& state) {
  std::lock_guard lock(state.runtime_mutex);
  return state.model_runtime;
}

}  // namespace quillpost_core::ai
