// The chat completion exchange with the local model server, and the speed measurement.

#include <cmath>
#include <limits>
#include <memory>

#include "ai_errors_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_core/ai/ai_runtime.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_core::ai {

namespace {

namespace http = quillpost_net::http;

using quillpost_core::ai_shared::kSlowTokensPerSecond;
// Written out again in two places that must change with it: 128000.0 in read_speed_timings, and
// the 128 by which load_model_catalogue filters stored measurements.
constexpr std::uint32_t kTimedTokens = 128;

using quillpost_core::ai_shared::ai_error;

struct ChatMessage {
  // Optional so that an answer without text can be told from broken data: it ends in
  // form.no_content, not in the invalid data error.
  std::optional<std::string> content;
  friend constexpr auto describe(std::type_identity<ChatMessage>) {
    namespace r = quillpost_contracts::reflect;
    return r::object_record<ChatMessage>({"ChatMessage", "quillpost_core::ai_runtime"},
                                         r::field("content", &ChatMessage::content));
  }
};

struct ChatChoice {
  ChatMessage message;
  friend constexpr auto describe(std::type_identity<ChatChoice>) {
    namespace r = quillpost_contracts::reflect;
    return r::object_record<ChatChoice>({"ChatChoice", "quillpost_core::ai_runtime"},
                                        r::field("message", &ChatChoice::message));
  }
};

struct ChatResponse {
  std::vector<ChatChoice> choices;
  friend constexpr auto describe(std::type_identity<ChatResponse>) {
    namespace r = quillpost_contracts::reflect;
    return r::object_record<ChatResponse>({"ChatResponse", "quillpost_core::ai_runtime"},
                                          r::field("choices", &ChatResponse::choices));
  }
};

struct RewriteJson {
  std::string text;
  friend constexpr auto describe(std::type_identity<RewriteJson>) {
    namespace r = quillpost_contracts::reflect;
    return r::object_record<RewriteJson>({"RewriteJson", "quillpost_core::ai_runtime"},
                                         r::field("text", &RewriteJson::text));
  }
};

std::string chat_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
}

// Writes UTC as an offset: a final "10:20:30Z" becomes "10:20:30+00:00". Measurement times use
// this form; the reminder's start time must keep its Z to be read back.
std::string now_rfc3339(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  std::string text = quillpost_contracts::json::format_date_time(
      {seconds.count(), static_cast<std::uint32_t>(nanos.count())});
  if (text.ends_with("Z")) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

/// What an exchange with the server says when it fails.
struct ExchangeTexts {
  std::string no_answer;  // no status arrived
  std::string rejected;   // a status outside 200 to 299
  std::string too_large;  // a body over the limit, announced or received
  std::string invalid;    // a body that breaks off
};

// Posts `request` and answers the body of its answer. The status is looked at before the body: a refusal
// is a refusal whatever its body, and a body that breaks off after a good status is bad data, not a server
// that did not answer.
boost::asio::awaitable<std::expected<std::string, CoreError>> post_for_body(AiRuntimePtr runtime,
                                                                            http::HttpRequest request,
                                                                            std::uint64_t limit,
                                                                            ExchangeTexts texts) {
  struct Received {
    std::optional<int> status;
    bool too_large = false;
    std::string body;
  };
  // Shared because both callbacks and this coroutine use it, and the sink is moved away with the
  // request; the record lives as long as the last of them.
  auto received = std::make_shared<Received>();
  http::BodySink sink;
  sink.on_head = [received, limit](const http::HttpResponseHead& head) {
    received->status = head.status;
    if (head.status < 200 || head.status > 299) return false;
    // Early exit for an announced length; exactly the limit is still accepted. Without an
    // announced length, only the count in on_data guards the limit.
    received->too_large = head.content_length && *head.content_length > limit;
    return !received->too_large;
  };
  sink.on_data = [received, limit](std::string_view piece) {
    // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 100 and
    // 90 received, a piece of 10 fits and one of 11 is refused, with nothing of it kept.
    received->too_large = piece.size() > limit - received->body.size();
    if (!received->too_large) received->body.append(piece);
    return !received->too_large;
  };
  request.sink = std::move(sink);
  // The sink keeps to the limit itself, once the status is known.
  request.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  auto answer = co_await runtime->client().send(std::move(request));
  // The order matters: a sink that turned the body away may also make send fail, so status and
  // size are judged before answer. Only then does a failed answer mean that the body broke off.
  if (!received->status) co_return std::unexpected(ai_error(texts.no_answer));
  if (*received->status < 200 || *received->status > 299) co_return std::unexpected(ai_error(texts.rejected));
  if (received->too_large) co_return std::unexpected(ai_error(texts.too_large));
  if (!answer) co_return std::unexpected(ai_error(texts.invalid));
  co_return std::move(received->body);
}

}  // namespace

// Asks for an object holding text and no other key, such as {"text":"Hello"}, which
// read_rewrite_text unpacks.
nlohmann::json text_answer_schema() {
  return nlohmann::json::parse(
      R"({"additionalProperties":false,"properties":{"text":{"type":"string"}},"required":["text"],"type":"object"})");
}

boost::asio::awaitable<std::expected<std::string, CoreError>> exchange_chat_completion(
    AiRuntimePtr runtime, ServerEndpoint endpoint, std::string system_prompt, std::string user_content,
    nlohmann::json schema, double temperature, std::uint32_t max_tokens) {
  ChatExchangeForm form;
  return exchange_chat_completion_as(std::move(runtime), std::move(endpoint), std::move(system_prompt),
                                     std::move(user_content), std::move(schema), temperature, max_tokens,
                                     std::move(form));
}

// Takes the endpoint of a server and neither starts one nor queues, unlike measure_speed, so the
// caller sees to both. Returns the first choice's text as it came, without checking it against the
// schema.
boost::asio::awaitable<std::expected<std::string, CoreError>> exchange_chat_completion_as(
    AiRuntimePtr runtime, ServerEndpoint endpoint, std::string system_prompt, std::string user_content,
    nlohmann::json schema, double temperature, std::uint32_t max_tokens, ChatExchangeForm form) {
  // nlohmann's objects keep their keys sorted, so the body is written in ascending key order.
  nlohmann::json body;
  body["chat_template_kwargs"] = {{"enable_thinking", false}};
  body["max_tokens"] = max_tokens;
  body["messages"] = nlohmann::json::array({{{"content", std::move(system_prompt)}, {"role", "system"}},
                                            {{"content", std::move(user_content)}, {"role", "user"}}});
  body["reasoning_effort"] = "none";
  body["response_format"] = {{"schema", std::move(schema)}, {"type", form.format_type}};
  // The answer has to arrive as one JSON document, because it is decoded in one go below.
  body["stream"] = false;
  body["temperature"] = temperature;
  http::HttpRequest request;
  request.method = "POST";
  request.url = chat_url(endpoint.port);
  request.headers.add("Authorization", "Bearer " + endpoint.api_key, true);
  request.headers.add("Content-Type", "application/json");
  // The texts may hold invalid UTF-8, on which a plain dump throws; with replace, bad bytes become
  // U+FFFD and the request still goes out.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  ExchangeTexts texts{.no_answer = "The local AI runtime did not answer",
                      .rejected = "The local AI runtime rejected the request",
                      .too_large = form.too_large,
                      .invalid = "The local AI runtime returned invalid data"};
  QP_CO_LET(auto answer, post_for_body(runtime, std::move(request), form.max_body_bytes, std::move(texts)));
  auto decoded = quillpost_contracts::json::read_json<ChatResponse>(answer);
  if (!decoded) co_return std::unexpected(ai_error("The local AI runtime returned invalid data"));
  if (decoded->choices.empty() || !decoded->choices.front().message.content) {
    co_return std::unexpected(ai_error(form.no_content));
  }
  co_return std::move(*decoded->choices.front().message.content);
}

// The content is decoded a second time, as JSON inside the JSON answer: {"text":"Hi"} gives Hi,
// while plain prose is an error.
std::expected<std::string, CoreError> read_rewrite_text(std::string_view content) {
  auto decoded = quillpost_contracts::json::read_json<RewriteJson>(content);
  if (!decoded) return std::unexpected(ai_error("The local AI runtime returned invalid structured output"));
  return std::move(decoded->text);
}

// An answer that does not report exactly 128 tokens in a positive, finite time is refused, since
// the formula at the end assumes that count.
std::expected<double, CoreError> read_speed_timings(const nlohmann::json& answer) {
  const auto refused = [] {
    return std::unexpected(ai_error("The local AI speed test did not generate 128 timed tokens"));
  };
  if (!answer.is_object()) return refused();
  const auto timings = answer.find("timings");
  if (timings == answer.end() || !timings->is_object()) return refused();
  const auto n = timings->find("predicted_n");
  const auto ms = timings->find("predicted_ms");
  if (n == timings->end() || ms == timings->end()) return refused();
  // nlohmann counts unsigned values as integers too, so the second arm is for signed storage only;
  // a floating 128.0 matches neither and is refused.
  const bool count_ok =
      (n->is_number_unsigned() && n->get<std::uint64_t>() == kTimedTokens) ||
      (n->is_number_integer() && !n->is_number_unsigned() && n->get<std::int64_t>() == kTimedTokens);
  if (!count_ok || !ms->is_number()) return refused();
  const double millis = ms->get<double>();
  if (!std::isfinite(millis) || millis <= 0) return refused();
  // 128 tokens times 1,000 ms per second: 16,000 ms give 8.0 tokens a second, 6,400 ms give 20.
  return 128000.0 / millis;
}

boost::asio::awaitable<std::expected<AiBenchmark, CoreError>> measure_speed(AiRuntimePtr runtime,
                                                                            std::filesystem::path model_path,
                                                                            std::string tier) {
  // The permit lives to the end of the coroutine, so the server start and the timed request both
  // run while it is held.
  auto permit = co_await runtime->queue().acquire();
  if (!permit) co_return std::unexpected(ai_error("Local AI queue stopped"));
  QP_CO_LET(auto endpoint, ensure_server_running(runtime, model_path, tier));
  nlohmann::json body;
  body["messages"] = nlohmann::json::array(
      {{{"role", "system"},
        {"content", "You are performing a local speed measurement. Follow the user instruction."}},
       {{"role", "user"},
        {"content", "Repeat the word Quillpost separated by spaces until generation stops.\n"}}});
  body["max_tokens"] = kTimedTokens;
  // With the end token ignored the model runs on to max_tokens; an early stop would fail the check
  // for 128 tokens.
  body["ignore_eos"] = true;
  body["temperature"] = 0;
  body["stream"] = false;
  body["cache_prompt"] = false;
  body["chat_template_kwargs"] = {{"enable_thinking", false}};
  body["reasoning_effort"] = "none";
  http::HttpRequest request;
  request.method = "POST";
  request.url = chat_url(endpoint.port);
  request.headers.add("Authorization", "Bearer " + endpoint.api_key, true);
  request.headers.add("Content-Type", "application/json");
  request.body = body.dump();
  // Six minutes for 128 tokens: a machine below about 0.36 tokens a second runs into the timeout
  // and gets an error, not a low speed.
  request.timeout = std::chrono::seconds(360);
  // An answer read without a bound could take any amount of memory; 128 tokens are a few kilobytes.
  ExchangeTexts texts{.no_answer = "The local AI speed test did not finish",
                      .rejected = "The local AI speed test was rejected",
                      .too_large = "The local AI speed test returned invalid data",
                      .invalid = "The local AI speed test returned invalid data"};
  QP_CO_LET(auto answer, post_for_body(runtime, std::move(request), 4ull * 1024 * 1024, std::move(texts)));
  auto parsed = quillpost_contracts::json::parse_limited_or_discarded(answer);
  if (parsed.is_discarded())
    co_return std::unexpected(ai_error("The local AI speed test returned invalid data"));
  auto speed = QP_CO_TRY(read_speed_timings(parsed));
  // The ids stay empty because this function knows only a path; run_measurement_step fills them in
  // and replaces the time with that of the settings' clock.
  co_return AiBenchmark{.model_id = {},
                        .model_sha256 = {},
                        .generated_tokens = kTimedTokens,
                        .tokens_per_second = speed,
                        .measured_at = now_rfc3339(std::chrono::system_clock::now())};
}

// Measures the selected model and decides what follows: WalkDownloads after a switch to the
// fallback model, otherwise Finished, also when stopped. No mutex is held across a co_await.
boost::asio::awaitable<std::expected<MeasurementOutcome, CoreError>> run_measurement_step(AiStatePtr state,
                                                                                          AiStatus snapshot) {
  auto runtime = installed_runtime(*state);
  if (!runtime) co_return std::unexpected(ai_error("The local AI runtime is not available"));
  const Model* found = find_manifest_model(state->manifest, snapshot.language_model_id);
  if (found == nullptr) co_return std::unexpected(ai_error("The selected AI model is not in the manifest"));
  const Model model = *found;
  {
    std::lock_guard lock(state->status_mutex);
    state->status.phase = AiPhase::Benchmarking;
  }
  // Notified after the lock is released, so a woken waiter can take status_mutex at once.
  state->status_changed.notify_all();
  QP_CO_LET(auto measured,
            measure_speed(runtime, state->models_dir / model.filename, snapshot.hardware.tier));
  // A stop during the measurement discards the result, and the phase set by whoever stopped it is
  // left alone.
  if (state->stop_requested()) co_return MeasurementOutcome::Finished;
  AiBenchmark benchmark = std::move(measured);
  benchmark.model_id = model.id;
  benchmark.model_sha256 = model.sha256;
  benchmark.measured_at = now_rfc3339(state->settings.now());
  const auto& selection = state->manifest.selection;
  // Only the standard model can count as slow here, so the fallback is not replaced in turn. A
  // speed of 7.9 causes the switch, 8.0 does not.
  const bool slow =
      model.id == selection.standard_language_model_id && benchmark.tokens_per_second < kSlowTokensPerSecond;
  {
    std::lock_guard lock(state->status_mutex);
    std::erase_if(state->status.benchmarks, [&](const AiBenchmark& b) { return b.model_id == model.id; });
    state->status.benchmarks.push_back(benchmark);
  }
  if (slow) {
    // The server was started with the standard model, so it is stopped before the selection
    // changes. A stop request can arrive during this wait, hence the second check.
    co_await stop_runtime(runtime);
    if (state->stop_requested()) co_return MeasurementOutcome::Finished;
    const Model* fallback = find_manifest_model(state->manifest, selection.slow_fallback_language_model_id);
    if (fallback == nullptr)
      co_return std::unexpected(ai_error("The fallback AI model is not in the manifest"));
    {
      std::lock_guard lock(state->status_mutex);
      auto& status = state->status;
      status.language_model_id = fallback->id;
      // The fallback takes the standard model's place in the list; selected id, list and phase
      // change under one lock, so a snapshot does not mix the two models.
      std::erase_if(status.downloads,
                    [&](const AiDownload& d) { return d.id == selection.standard_language_model_id; });
      status.downloads.push_back(
          {.id = fallback->id, .filename = fallback->filename, .total = fallback->size_bytes});
      status.phase = AiPhase::Downloading;
    }
    state->status_changed.notify_all();
    // Saved before returning, so a restart opens with the fallback selected.
    QP_CO_CHECK(persist_state(*state));
    co_return MeasurementOutcome::WalkDownloads;
  }
  QP_CO_CHECK(persist_state(*state));
  const auto after = status_snapshot(*state);
  // Runs after the measurement is on disk, and ModelsReady follows only if both the save and this
  // step succeed.
  QP_CO_CHECK(prune_standard_model(*state, after));
  {
    std::lock_guard lock(state->status_mutex);
    state->status.phase = AiPhase::ModelsReady;
  }
  state->status_changed.notify_all();
  co_return MeasurementOutcome::Finished;
}

}  // namespace quillpost_core::ai
