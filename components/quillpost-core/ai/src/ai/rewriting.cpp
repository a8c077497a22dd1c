// Rewriting a selection in one of the fixed styles.

#include "quillpost_core/ai/rewriting.hpp"

#include <map>

#include "ai_errors_internal.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/ai/language_model.hpp"
#include "quillpost_core/ai/output_checks.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_core::ai_runtime {

namespace {

// Restyles a selected passage with the local language model. A request waits for its turn in the
// queue, is validated, and has its preset name exchanged for the instruction text stored here.
// That instruction goes to the model as JSON together with the selection and its surroundings,
// under a fixed system prompt. The answer is returned only after its facts have been compared with
// the selection and AI is found to be still enabled.
constexpr const char* kRewritePresets =
    R"({"schema_version":1,"presets":{)"
    R"("businesslike":"Write more formally and businesslike, with polite distance and no slang.",)"
    R"("casual":"Write casually and naturally, as between colleagues who know each other.",)"
    R"("friendlier":"Use warmer, more appreciative and softer phrasing.",)"
    R"("firmer":"Be firmer and more direct, with clear expectations, while staying professional.",)"
    R"("angrier":"Express dissatisfaction clearly and assertively. Never insult, swear or threaten.",)"
    R"("shorter":"Aim for half the length while retaining every key point.",)"
    R"("longer":"Explain the same content more fully without filler or new facts.",)"
    R"("clearer":"Use simpler sentences and a clearer structure with the same content.",)"
    R"("spelling":"Fix spelling, grammar and punctuation only. Change nothing else."}})";

struct RewritePresets {
  std::map<std::string, std::string> presets;
  friend constexpr auto describe(std::type_identity<RewritePresets>) {
    namespace r = quillpost_contracts::reflect;
    return r::record<RewritePresets>({"RewritePresets", "quillpost_core::ai_runtime"},
                                     r::field("presets", &RewritePresets::presets));
  }
};

using quillpost_core::ai_shared::refused;

}  // namespace

// The capitalised names LANGUAGE, PRESET_INSTRUCTION, SELECTION and SURROUNDING are the JSON keys
// written by rewrite_user_content, so a key renamed in one place must be renamed in the other.
// Asking the model to keep numbers and addresses does not ensure it; check_rewrite_output tests
// the answer afterwards.
const char* const kRewriteSystemPrompt =
    "You are the local writing assistant in a desktop email client.\n"
    "Rewrite only SELECTION. SURROUNDING is context and must not appear in your output.\n"
    "Only use facts found in SELECTION, SURROUNDING or USER_INSTRUCTION.\n"
    "Never invent names, amounts, dates, commitments, addresses, URLs or attachments.\n"
    "Keep every number, address, URL and square-bracket placeholder from SELECTION exactly.\n"
    "If a fact is missing, use a square-bracket placeholder.\n"
    "Write in LANGUAGE. Apply PRESET_INSTRUCTION without changing the meaning.\n"
    "Return a JSON object with one field, \"text\", containing only the rewritten selection.\n";

// Returns the instruction text for the preset, not just a verdict. Both size limits count UTF-8
// bytes, and the surroundings may be empty while the selection may not be blank.
std::expected<std::string, CoreError> check_rewrite_input(const RewriteInput& input) {
  if (unicode_trim(input.selection).empty() || input.selection.size() > 16000 ||
      input.surrounding.size() > 8000) {
    return std::unexpected(refused("Select up to 16,000 characters to rewrite"));
  }
  static constexpr std::string_view kLanguages[] = {"NL", "EN", "DE", "FR", "ES"};
  // Codes are compared exactly, so "EN" is accepted and "en" is refused.
  if (std::find(std::begin(kLanguages), std::end(kLanguages), input.language) == std::end(kLanguages)) {
    return std::unexpected(refused("Choose a supported writing language"));
  }
  auto presets = quillpost_contracts::json::read_json<RewritePresets>(kRewritePresets);
  if (!presets) return std::unexpected(refused("AI preset contract is invalid"));
  const auto it = presets->presets.find(input.preset);
  if (it == presets->presets.end()) return std::unexpected(refused("Choose a supported rewrite preset"));
  return it->second;
}

std::string rewrite_user_content(const RewriteInput& input, const std::string& instruction) {
  nlohmann::json content;
  content["LANGUAGE"] = input.language;
  content["PRESET_INSTRUCTION"] = instruction;
  content["SELECTION"] = input.selection;
  content["SURROUNDING"] = input.surrounding;
  // Without the replace handler, dump would throw on invalid UTF-8; with it, bad bytes become
  // U+FFFD. Other non-ASCII text is written as it is rather than as escapes.
  return content.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<std::expected<RewriteResult, CoreError>> rewrite_selection(ai::AiRuntimePtr runtime,
                                                                                  ai::AiStatePtr state,
                                                                                  RewriteInput input) {
  // The permit is a local of the coroutine and so lives until it finishes, covering the server
  // start, the exchange and the answer checks.
  auto permit = co_await runtime->queue().acquire();
  if (!permit) co_return std::unexpected(refused("Local AI queue stopped"));
  auto instruction = QP_CO_TRY(check_rewrite_input(input));
  // Taken after the wait in the queue, so the readiness check, model path and hardware tier come
  // from one recent view of the state.
  const auto snapshot = ai::status_snapshot(*state);
  QP_CO_CHECK(check_models_ready(snapshot));
  auto model_path = QP_CO_TRY(verified_language_model(snapshot, *runtime));
  QP_CO_LET(auto endpoint, ai::ensure_server_running(runtime, model_path, snapshot.hardware.tier));
  QP_CO_LET(auto content, ai::exchange_chat_completion(runtime, endpoint, kRewriteSystemPrompt,
                                                       rewrite_user_content(input, instruction),
                                                       ai::text_answer_schema(), 0.15, 1024));
  auto text = QP_CO_TRY(ai::read_rewrite_text(content));
  QP_CO_CHECK(check_rewrite_output(input.selection, text));
  // The earlier snapshot is a copy from before the model ran, so a new one is needed to notice
  // that the user turned AI off meanwhile. The finished text is then discarded.
  if (ai::status_snapshot(*state).choice != ai::AiChoice::Enabled) {
    co_return std::unexpected(refused("AI was disabled during rewriting"));
  }
  // Has to be computed before text is moved into the result. The comparison is exact, so a
  // difference in white space alone counts as a change.
  const bool changed = text != input.selection;
  co_return RewriteResult{.text = std::move(text), .changed = changed};
}

}  // namespace quillpost_core::ai_runtime
