#pragma once
// What a request of the writing help needs of the local language model before it is asked: AI in use with
// its models downloaded, and the verified model file in place.

#include <expected>
#include <filesystem>
#include <system_error>

#include "quillpost_core/ai/ai_runtime.hpp"
#include "quillpost_core/ai/ai_status.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::ai_runtime {

/// Errors: "Activate AI and finish the verified model download first" unless AI is enabled with its models
/// ready.
inline std::expected<void, CoreError> check_models_ready(const ai::AiStatus& snapshot) {
  if (snapshot.choice != ai::AiChoice::Enabled || snapshot.phase != ai::AiPhase::ModelsReady) {
    return std::unexpected(protocol_error("Activate AI and finish the verified model download first"));
  }
  return {};
}

/// The file of the language model that `snapshot` names, under the runtime's data directory. Errors: "The
/// local language model is not verified" (its download is absent or unverified), "The local language model
/// is missing" (no such file).
inline std::expected<std::filesystem::path, CoreError> verified_language_model(const ai::AiStatus& snapshot,
                                                                               const ai::AiRuntime& runtime) {
  const ai::AiDownload* download = nullptr;
  for (const auto& d : snapshot.downloads) {
    if (d.id == snapshot.language_model_id && d.verified) {
      download = &d;
      break;
    }
  }
  if (download == nullptr) return std::unexpected(protocol_error("The local language model is not verified"));
  auto model_path = runtime.options().data_dir / "models" / download->filename;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(model_path, ec)) {
    return std::unexpected(protocol_error("The local language model is missing"));
  }
  return model_path;
}

}  // namespace quillpost_core::ai_runtime
