// Real inference through the project's model server (apps/model-server: llama.cpp behind llama-server's
// command line), with a tiny random model that tests/support/tiny_model/write_tiny_gguf.py writes: the
// program's own server supervision, the chat exchange under a JSON schema, the speed measurement and a
// rewrite. A random model's words mean nothing, so only the shape of each answer is checked.

#include <gtest/gtest.h>

#include <cstdlib>

#include "ai_test_support.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_core/ai/ai_runtime.hpp"
#include "quillpost_core/ai/rewriting.hpp"

namespace quillpost_core::ai {
namespace {

using testing::AiFixture;
using testing::read_text;

// The real server measures 128 tokens at each model's first use: on a busy machine (a whole test run on two
// cores) that takes minutes, not seconds.
constexpr std::chrono::seconds kRealModelBound = std::chrono::minutes(5);

/// Writes the tiny model; an empty text when the writer failed.
std::string tiny_model_bytes(const std::filesystem::path& dir) {
  const auto out = dir / "tiny.gguf";
  const std::string command =
      std::string("'") + QP_PYTHON3 + "' '" + QP_TINY_GGUF_WRITER + "' '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  return read_text(out);
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

class RealInferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(QP_MODEL_SERVER_PROGRAM))
        << "the model server is not installed: run scripts/install-deps run, then configure the build again";
    auto bytes = tiny_model_bytes(fixture_.profile_dir());
    ASSERT_GT(bytes.size(), 100'000u) << "the tiny model was not written";
    ASSERT_EQ(bytes.substr(0, 4), "GGUF");
    // The slow fallback is the same tiny model: on a busy machine the measurement may find the standard
    // model too slow and switch to it, and that model must load too.
    fixture_.set_file_bytes("small", bytes);
    fixture_.set_file_bytes("big", std::move(bytes));
    runtime_dir_ = fixture_.profile_dir() / "ai-runtime";
    std::filesystem::create_directories(runtime_dir_ / "linux-x64-cpu");
    std::filesystem::create_symlink(QP_MODEL_SERVER_PROGRAM, runtime_dir_ / "linux-x64-cpu" / "llama-server");
  }

  AiRuntimePtr make_runtime() {
    auto made = AiRuntime::create(fixture_.runtime(),
                                  {.runtime_dir = runtime_dir_, .data_dir = fixture_.profile_dir()});
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  AiFixture fixture_;
  std::filesystem::path runtime_dir_;
};

// The whole way a user takes: activation downloads and proves the model, the measurement starts the
// real server and times 128 tokens, and a rewrite comes back as a text the output checks judged.
TEST_F(RealInferenceTest, ActivationMeasuresTheModelAndARewriteComesBack) {
  fixture_.hub();
  auto state = fixture_.open();
  ASSERT_NE(state, nullptr);
  auto runtime = make_runtime();
  install_runtime(*state, runtime);
  ASSERT_TRUE(activate(state, true).has_value());
  ASSERT_TRUE(AiFixture::wait_for_runs(*state, 1, kRealModelBound));
  // A switch to the slow fallback downloads and measures that model before the models are ready.
  ASSERT_TRUE(AiFixture::wait_for(
      *state, [](const AiStatus& s) { return s.phase == AiPhase::ModelsReady || s.phase == AiPhase::Error; },
      kRealModelBound));
  const auto status = status_snapshot(*state);
  ASSERT_EQ(status.phase, AiPhase::ModelsReady) << status.error.value_or("");
  ASSERT_FALSE(status.benchmarks.empty());
  const auto& standard = status.benchmarks.front();
  EXPECT_EQ(standard.model_id, "big");
  EXPECT_EQ(standard.generated_tokens, 128u);
  EXPECT_GT(standard.tokens_per_second, 0.0);
  // Under 8 tokens a second the standard model gives way to the slow fallback, which is then measured too;
  // how fast the tiny model runs depends on how busy the machine is, so either way is right here.
  const bool slow = standard.tokens_per_second < 8.0;
  EXPECT_EQ(status.language_model_id, slow ? "small" : "big");
  EXPECT_EQ(status.benchmarks.size(), slow ? 2u : 1u);

  const ai_runtime::RewriteInput input{.selection = "Please send the report to the team by Friday.",
                                       .surrounding = "",
                                       .language = "EN",
                                       .preset = "clearer"};
  auto result = fixture_.runtime().block_on(ai_runtime::rewrite_selection(runtime, state, input));
  RecordProperty("rewrite", result ? "text: " + result->text : "refused: " + result.error().message);
  if (result) {
    EXPECT_TRUE(valid_utf8(result->text));
    EXPECT_EQ(result->changed, result->text != input.selection);
  } else {
    // The random words may well fail the checks of the answer; the exchange itself must not fail.
    const std::string& why = result.error().message;
    EXPECT_TRUE(why.starts_with("Local AI ")) << why;
    EXPECT_EQ(why.find("runtime"), std::string::npos) << why;
  }
  fixture_.runtime().block_on(stop_runtime(runtime));
}

// The chat exchange under the program's answer schema: every answer is an object with one text field,
// whatever the model would have said; the server is started once and reused; a wrong key is refused.
// A random model left to itself writes anything but that object.
TEST_F(RealInferenceTest, SchemaAnswersHaveTheSchemasShape) {
  auto runtime = make_runtime();
  const auto model = fixture_.models_dir() / "tiny.gguf";
  std::filesystem::copy_file(fixture_.profile_dir() / "tiny.gguf", model);
  auto endpoint = fixture_.runtime().block_on(ensure_server_running(runtime, model, "C"));
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message;
  const auto pid = runtime->server_pid();
  for (const char* user :
       {"Hello there", "Please rewrite: the meeting moves to Monday at 10:00.", "{\"x\":\"\\u00e9\"}"}) {
    auto content = fixture_.runtime().block_on(exchange_chat_completion(
        runtime, *endpoint, "Rewrite the text.", user, text_answer_schema(), 0.15, 256));
    ASSERT_TRUE(content.has_value()) << user << ": " << content.error().message;
    EXPECT_TRUE(valid_utf8(*content)) << user;
    auto text = read_rewrite_text(*content);
    ASSERT_TRUE(text.has_value()) << user << ": " << *content;
    const auto parsed = quillpost_contracts::json::parse_limited_or_discarded(*content);
    ASSERT_TRUE(parsed.is_object()) << *content;
    EXPECT_EQ(parsed.size(), 1u) << *content;
  }
  auto again = fixture_.runtime().block_on(ensure_server_running(runtime, model, "C"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(runtime->server_pid(), pid);

  auto wrong = *endpoint;
  wrong.api_key = std::string(64, 'a');
  auto refused = fixture_.runtime().block_on(
      exchange_chat_completion(runtime, wrong, "Rewrite the text.", "Hello", text_answer_schema(), 0.15, 16));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "The local AI runtime rejected the request");

  auto speed = fixture_.runtime().block_on(measure_speed(runtime, model, "C"));
  ASSERT_TRUE(speed.has_value()) << speed.error().message;
  EXPECT_EQ(speed->generated_tokens, 128u);
  EXPECT_GT(speed->tokens_per_second, 0.0);
  EXPECT_EQ(runtime->server_pid(), pid);
  fixture_.runtime().block_on(stop_runtime(runtime));
}

}  // namespace
}  // namespace quillpost_core::ai
