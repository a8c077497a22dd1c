#pragma once
// The local AI's shared state: the model catalogue, the hardware probe, the persisted choice in
// "state.json", the model worker's flags, and the operations the "ai." commands call.
//
//   auto state = open_ai_state(profile_dir, settings, runtime);   // once, at start-up
//   auto status = co_await activate(state, true);                 // starts the model worker
//
// Every failure is a CoreError with code Protocol, a fixed English text and retryable false.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/time.hpp"
#include "quillpost_core/ai/ai_status.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_platform/cancellation_token.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_core::ai {

/// One model file the local AI may download.
struct Model {
  std::string id;
  std::string role;  // "language" or "embedding"
  std::string filename;
  std::string url;
  std::uint64_t size_bytes = 0;
  std::string sha256;

  friend bool operator==(const Model&, const Model&) = default;
  friend constexpr auto describe(std::type_identity<Model>) {
    namespace r = quillpost_contracts::reflect;
    using M = Model;
    return r::object_record<M>({"Model", kAiModule}, r::field("id", &M::id), r::field("role", &M::role),
                               r::field("filename", &M::filename), r::field("url", &M::url),
                               r::field("size_bytes", &M::size_bytes), r::field("sha256", &M::sha256));
  }
};

/// Which language model serves which computer.
struct ModelSelection {
  std::string standard_language_model_id;
  std::string low_memory_language_model_id;
  std::string slow_fallback_language_model_id;

  friend bool operator==(const ModelSelection&, const ModelSelection&) = default;
  friend constexpr auto describe(std::type_identity<ModelSelection>) {
    namespace r = quillpost_contracts::reflect;
    using S = ModelSelection;
    return r::object_record<S>(
        {"ModelSelection", kAiModule}, r::field("standard_language_model_id", &S::standard_language_model_id),
        r::field("low_memory_language_model_id", &S::low_memory_language_model_id),
        r::field("slow_fallback_language_model_id", &S::slow_fallback_language_model_id));
  }
};

/// The model manifest: a data file shipped with the program (tests hand their own).
struct ModelManifest {
  std::uint8_t schema_version = 0;
  ModelSelection selection;
  std::vector<Model> models;

  friend bool operator==(const ModelManifest&, const ModelManifest&) = default;
  friend constexpr auto describe(std::type_identity<ModelManifest>) {
    namespace r = quillpost_contracts::reflect;
    using D = ModelManifest;
    return r::object_record<D>({"ModelManifest", kAiModule}, r::field("schema_version", &D::schema_version),
                               r::field("selection", &D::selection), r::field("models", &D::models));
  }
};

/// The model hub: the host of the manifest's addresses and the content domain its downloads may
/// redirect to (any subdomain of either).
struct ModelHub {
  std::string main_domain = "huggingface.co";
  std::string content_domain = "hf.co";
};

/// How the local AI is set up; the defaults serve the installed program.
struct AiSettings {
  /// The manifest text; empty: the built-in manifest.
  std::string manifest_text;
  ModelHub hub;
  /// A download that receives no byte for this long fails (and is tried again, up to three times).
  std::chrono::milliseconds download_stall_timeout{std::chrono::seconds(60)};
  /// The download client's trust anchors and connection overrides (tests point the hub at a fake).
  std::string ca_file;
  std::vector<quillpost_net::http::ConnectOverride> connect_overrides;
  /// Where "/proc/meminfo" is read from (tests give their own).
  std::filesystem::path meminfo_path = "/proc/meminfo";
  /// The wall clock of the reminder and the measurements.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

/// The built-in manifest text.
std::string_view builtin_model_manifest();

/// Stop requests of the model worker.
enum class StopRequest : std::uint8_t { None = 0, Pause = 1, Stop = 2 };

struct Reminder {
  std::optional<quillpost_contracts::DateTime> started_at;
  bool claimed = false;
};

class AiRuntime;

/// The one local AI state of the process, shared by reference counting.
struct AiState {
  std::filesystem::path models_dir;
  ModelManifest manifest;
  AiSettings settings;
  quillpost_platform::Runtime* runtime = nullptr;

  mutable std::mutex status_mutex;
  AiStatus status;
  /// Notified (with status_mutex) after the model job changes the status and when a worker task ends.
  mutable std::condition_variable status_changed;
  /// Worker tasks ended so far.
  std::uint64_t worker_runs_ended = 0;
  mutable std::mutex runtime_mutex;
  std::shared_ptr<AiRuntime> model_runtime;
  mutable std::mutex reminder_mutex;
  Reminder reminder;
  std::mutex persistence_mutex;

  std::atomic<bool> embedding_terms_accepted{false};
  std::atomic<bool> worker_running{false};
  std::atomic<std::uint8_t> stop_request{static_cast<std::uint8_t>(StopRequest::Pause)};
  std::atomic<bool> discard_partial_requested{false};
  std::atomic<bool> remove_models_requested{false};
  std::atomic<bool> rerun_requested{false};

  /// Cancelled with every stop request, so a stalled request ends at once; renewed by each worker start.
  mutable std::mutex stop_token_mutex;
  quillpost_platform::CancellationToken stop_token;

  bool stop_requested() const { return stop_request.load() != 0; }
  void request_stop(StopRequest why);
  quillpost_platform::CancellationToken current_stop_token() const;
};

using AiStatePtr = std::shared_ptr<AiState>;

// ---------------------------------------------------------------------------------------------
// Catalogue and hardware
// ---------------------------------------------------------------------------------------------

/// Parses the manifest's shape. Errors: "AI model manifest is invalid".
std::expected<ModelManifest, CoreError> parse_model_manifest(std::string_view text);
bool is_valid_model_entry(const Model& model, const ModelHub& hub);
bool is_selectable_language_model(const ModelManifest& manifest, std::string_view id, const ModelHub& hub);
/// Errors: "AI model selection manifest is invalid".
std::expected<void, CoreError> check_model_selection(const ModelManifest& manifest, const ModelHub& hub);
std::string default_language_model(const ModelManifest& manifest, std::string_view tier);
/// Errors: "AI model manifest is incomplete or unsafe".
std::expected<std::vector<Model>, CoreError> download_set(const ModelManifest& manifest,
                                                          std::string_view language_model_id,
                                                          const ModelHub& hub);
/// The processors a control-group quota allows this process (version 2 "cpu.max" or version 1
/// "cpu.cfs_quota_us"/"cpu.cfs_period_us", of its group and the groups above it, rounded up); none without
/// a quota. `proc_cgroup` is the process's group list ("/proc/self/cgroup").
std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& cgroup_root,
                                            const std::filesystem::path& proc_cgroup);
/// The processors this process may run on: its affinity mask, capped by a control-group quota; at least 1.
std::size_t usable_processors(const std::filesystem::path& cgroup_root = "/sys/fs/cgroup",
                              const std::filesystem::path& proc_cgroup = "/proc/self/cgroup");
AiHardware probe_hardware(const std::filesystem::path& models_dir, const std::filesystem::path& meminfo,
                          const std::filesystem::path& cgroup_root = "/sys/fs/cgroup",
                          const std::filesystem::path& proc_cgroup = "/proc/self/cgroup");
/// The memory size a "/proc/meminfo" text names, in bytes.
std::optional<std::uint64_t> read_mem_total(std::string_view meminfo);
std::string tier_for_memory(std::optional<std::uint64_t> memory_bytes);
bool models_ready(const AiStatus& status, const ModelManifest& manifest);
std::expected<void, CoreError> prune_standard_model(const AiState& state, const AiStatus& snapshot);
/// Whether a download may come from `url`: https, a host name, the hub's domain or a subdomain of it or
/// of its content domain.
bool is_allowed_model_url(std::string_view url, const ModelHub& hub);
enum class RedirectDecision : std::uint8_t { Follow, Stop };
/// The download's redirect rule: follow while at most five addresses were requested in the chain and
/// the target passes is_allowed_model_url.
RedirectDecision model_redirect_policy(std::string_view target, const std::vector<std::string>& requested,
                                       const ModelHub& hub);
const Model* find_manifest_model(const ModelManifest& manifest, std::string_view id);
CoreError model_file_error();

// ---------------------------------------------------------------------------------------------
// The state and state.json
// ---------------------------------------------------------------------------------------------

/// Opens the state: creates "models" in the profile directory, reads the manifest and state.json, probes
/// the hardware. `runtime` runs the model worker and the checksum passes; it must outlive the state's
/// tasks.
std::expected<AiStatePtr, CoreError> load_model_catalogue(std::filesystem::path profile_dir,
                                                          AiSettings settings,
                                                          quillpost_platform::Runtime* runtime);
AiStatus status_snapshot(const AiState& state);
/// Writes state.json durably (the caller holds the persistence lock): temporary file, flushed, renamed
/// over the old one, directory flushed. Errors: "AI settings could not be saved", "AI model files could
/// not be accessed".
std::expected<void, CoreError> save_state(AiState& state);
std::expected<void, CoreError> persist_state(AiState& state);
void begin_verifying(AiState& state, std::string_view model_id);
void install_runtime(AiState& state, std::shared_ptr<AiRuntime> model_runtime);
std::shared_ptr<AiRuntime> installed_runtime(const AiState& state);

// ---------------------------------------------------------------------------------------------
// Checking model files
// ---------------------------------------------------------------------------------------------

enum class ModelFileCheck : std::uint8_t { Mismatch, Verified, Stopped };

/// Hashes the file on the calling thread, reporting progress in the model's download entry. The error is
/// the file system's.
std::expected<ModelFileCheck, std::error_code> hash_model_file(const std::filesystem::path& path,
                                                               const Model& model, AiState& state);
/// hash_model_file on the blocking pool. Errors: "AI model files could not be accessed".
boost::asio::awaitable<std::expected<ModelFileCheck, CoreError>> verify_model_file(std::filesystem::path path,
                                                                                   Model model,
                                                                                   AiStatePtr state);

// ---------------------------------------------------------------------------------------------
// The model worker
// ---------------------------------------------------------------------------------------------

/// Starts the single worker task unless one runs (then it runs again when it ends).
void start_model_worker(AiStatePtr state);
/// Deletes partial or all model files as the last cancel or deactivation asked.
void clean_model_files(AiState& state);
boost::asio::awaitable<std::expected<void, CoreError>> run_model_job(AiStatePtr state);

// ---------------------------------------------------------------------------------------------
// The operations of the "ai." commands
// ---------------------------------------------------------------------------------------------

std::expected<AiStatus, CoreError> activate(AiStatePtr state, bool accept_embedding_terms);
std::expected<AiStatus, CoreError> set_choice(AiStatePtr state, AiChoice choice);
std::expected<bool, CoreError> claim_reminder(AiStatePtr state);
std::expected<AiStatus, CoreError> pause_download(AiStatePtr state);
std::expected<AiStatus, CoreError> resume_download(AiStatePtr state);
AiStatus cancel_download(AiStatePtr state);
std::expected<AiStatus, CoreError> deactivate(AiStatePtr state, bool remove_models);

}  // namespace quillpost_core::ai
