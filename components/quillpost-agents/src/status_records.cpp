// The status records are written through the field tables of their shared records, so that they keep the
// members and encodings the interface reads everywhere else.

#include "quillpost_agents/status_records.hpp"

#include <nlohmann/json.hpp>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/ai/ai_assistant/records.hpp"

namespace quillpost_agents {

namespace {

template <class T>
nlohmann::json as_json(const T& value) {
  return nlohmann::json::parse(quillpost_contracts::json::to_json_text(value));
}

}  // namespace

nlohmann::json write_folder_json(const std::vector<quillpost_contracts::model::Folder>& folders) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& folder : folders) out.push_back(as_json(folder));
  return out;
}

nlohmann::json write_profiles_json(const quillpost_contracts::model::AccountProfileState& state) {
  return as_json(state);
}

nlohmann::json write_action_outcome_json(
    const quillpost_core::ai_assistant::AssistantActionOutcome& outcome) {
  return as_json(outcome);
}

}  // namespace quillpost_agents
