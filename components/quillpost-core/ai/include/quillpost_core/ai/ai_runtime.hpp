#pragma once
// The local model server: a child process on loopback that the program starts, supervises and talks to
// over its HTTP chat API, and the speed measurement of the model job.
//
//   auto runtime = AiRuntime::create(rt, {.runtime_dir = resources / "ai-runtime", .data_dir = profile});
//   auto endpoint = co_await ensure_server_running(runtime, model_path, "A");
//   auto text = co_await exchange_chat_completion(runtime, *endpoint, system, user, schema, 0.15, 1024);
//
// The key and the prompts only ever go to a port whose listening socket belongs to the child the
// program started: a port taken by another process between the reservation and the server's start is
// refused.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillpost_core/ai/ai_state.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/semaphore.hpp"

namespace quillpost_core::ai_runtime::assistant_execute {
class AssistantPlanRegister;
}

namespace quillpost_core::ai {

/// What the measurement step leaves the job to do.
enum class MeasurementOutcome : std::uint8_t {
  Finished,      // the models are ready (or a stop dropped the result)
  WalkDownloads  // the standard model was too slow: the fallback model is to be fetched and measured
};

struct AiRuntimeOptions {
  /// Holds the server program "linux-x64-cpu/llama-server".
  std::filesystem::path runtime_dir{};
  /// The profile directory: the key files lie here while their servers run.
  std::filesystem::path data_dir{};
  /// How long a started server may take to answer "/health".
  std::chrono::milliseconds ready_limit{std::chrono::seconds(90)};
  std::chrono::milliseconds health_interval{500};
  /// Tests only: the port to start the server on instead of a free one.
  std::function<std::optional<std::uint16_t>()> port_override{};
};

/// One started server.
struct ModelServer {
  std::string api_key;
  std::filesystem::path key_file;
  std::filesystem::path model_path;
  pid_t pid = -1;
  std::uint16_t port = 0;

  ModelServer() = default;
  ModelServer(ModelServer&& other) noexcept;
  ModelServer& operator=(ModelServer&& other) noexcept;
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;
  /// Kills the child, reaps it and deletes the key file.
  ~ModelServer();
};

struct ServerEndpoint {
  std::uint16_t port = 0;
  std::string api_key;
};

class AiRuntime {
 public:
  static std::expected<std::shared_ptr<AiRuntime>, CoreError> create(quillpost_platform::Runtime& runtime,
                                                                     AiRuntimeOptions options);

  quillpost_platform::Runtime& runtime() const { return *runtime_; }
  const AiRuntimeOptions& options() const { return options_; }
  quillpost_net::http::HttpClient& client() const { return *client_; }
  /// One model request at a time, in arrival order.
  quillpost_platform::Semaphore& queue() { return queue_; }

  // The server slot; touched only under server_mutex.
  quillpost_platform::AsyncMutex server_mutex;
  std::optional<ModelServer> server;
  /// Servers that ended on their own or never became ready, and missing programs, since the program
  /// started (at most 255); from 3 on no server is started any more.
  std::uint8_t failures = 0;

  /// The assistant's plans waiting for confirmation (never stored).
  std::shared_ptr<ai_runtime::assistant_execute::AssistantPlanRegister> assistant_plans;

  /// The pid of the running server, for tests that kill it.
  std::optional<pid_t> server_pid() const;

 private:
  AiRuntime(quillpost_platform::Runtime& runtime, AiRuntimeOptions options,
            std::shared_ptr<quillpost_net::http::HttpClient> client)
      : runtime_(&runtime), options_(std::move(options)), client_(std::move(client)), queue_(1) {}
  quillpost_platform::Runtime* runtime_;
  AiRuntimeOptions options_;
  std::shared_ptr<quillpost_net::http::HttpClient> client_;
  quillpost_platform::Semaphore queue_;
};

using AiRuntimePtr = std::shared_ptr<AiRuntime>;

/// The server's command line after the program path.
std::vector<std::string> model_server_arguments(const std::filesystem::path& model_path, std::uint16_t port,
                                                const std::filesystem::path& key_file, std::string_view tier);
/// Starts one server; does not wait for it. Errors: the port, key and start texts.
std::expected<ModelServer, CoreError> spawn_model_server(const std::filesystem::path& program,
                                                         const std::filesystem::path& model_path,
                                                         std::string_view tier,
                                                         const std::filesystem::path& key_dir,
                                                         std::optional<std::uint16_t> port_override);
/// Whether a TCP socket listening on 127.0.0.1:`port` is held by process `pid`.
bool listening_socket_belongs_to(pid_t pid, std::uint16_t port);

/// A ready server for `model_path`, started when needed.
boost::asio::awaitable<std::expected<ServerEndpoint, CoreError>> ensure_server_running(
    AiRuntimePtr runtime, std::filesystem::path model_path, std::string tier);
boost::asio::awaitable<void> stop_runtime(AiRuntimePtr runtime);
/// The same, from a plain thread at exit, without waiting on the asynchronous runtime.
void stop_runtime_on_exit(const AiRuntimePtr& runtime);

/// The answer schema of rewriting and composing.
nlohmann::json text_answer_schema();
/// One chat completion; answers the first choice's content text.
boost::asio::awaitable<std::expected<std::string, CoreError>> exchange_chat_completion(
    AiRuntimePtr runtime, ServerEndpoint endpoint, std::string system_prompt, std::string user_content,
    nlohmann::json schema, double temperature, std::uint32_t max_tokens);
/// How one chat exchange asks for its answer and names its faults.
struct ChatExchangeForm {
  /// "json_schema", or "json_object" with the schema as a guide.
  std::string format_type = "json_schema";
  /// The server program may be any one put in the runtime folder: an answer read without a bound could
  /// take any amount of memory. A longer one is refused as `too_large`.
  std::uint64_t max_body_bytes = 4ull * 1024 * 1024;
  std::string too_large = "The local AI runtime returned invalid data";
  std::string no_content = "The local AI runtime returned no text";
};
boost::asio::awaitable<std::expected<std::string, CoreError>> exchange_chat_completion_as(
    AiRuntimePtr runtime, ServerEndpoint endpoint, std::string system_prompt, std::string user_content,
    nlohmann::json schema, double temperature, std::uint32_t max_tokens, ChatExchangeForm form);
/// The "text" of a structured answer. Errors: "The local AI runtime returned invalid structured output".
std::expected<std::string, CoreError> read_rewrite_text(std::string_view content);
/// Reads tokens per second from a speed answer.
std::expected<double, CoreError> read_speed_timings(const nlohmann::json& answer);
boost::asio::awaitable<std::expected<AiBenchmark, CoreError>> measure_speed(AiRuntimePtr runtime,
                                                                            std::filesystem::path model_path,
                                                                            std::string tier);

/// Measures the selected language model and acts on its speed. Errors: the measurement's texts, and
/// "The local AI runtime is not available" when no runtime was installed.
boost::asio::awaitable<std::expected<MeasurementOutcome, CoreError>> run_measurement_step(AiStatePtr state,
                                                                                          AiStatus snapshot);

}  // namespace quillpost_core::ai

namespace quillpost_core::ai_runtime {

/// Whether the model server program "linux-x64-cpu/llama-server" under `runtime_dir` is there: a regular
/// file, a symbolic link followed. Its execute permission is not looked at. Never fails.
bool runtime_available(const std::filesystem::path& runtime_dir);

}  // namespace quillpost_core::ai_runtime
