#include "quillpost_desktop/display_recovery.hpp"

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_desktop/app_identity.hpp"
#include "quillpost_desktop/window_set.hpp"

namespace quillpost_desktop::display_recovery {

Admission admit(RecoveryState& state, std::chrono::steady_clock::time_point now) {
  if (state.running.exchange(true)) return Admission::Busy;
  {
    const std::lock_guard lock(state.recent_starts_lock);
    auto& starts = state.recent_starts;
    while (!starts.empty() && starts.front() <= now && now - starts.front() >= kRunWindow) starts.pop_front();
    if (starts.size() < kRunsPerWindow) {
      starts.push_back(now);
      return Admission::Admitted;
    }
  }
  state.running.store(false);
  return Admission::Refused;
}

void finish(RecoveryState& state) { state.running.store(false); }

Outcome outcome_of_answer(std::optional<std::string_view> answer_json) {
  const Outcome unresponsive{kUnresponsive, kUnresponsiveText};
  if (!answer_json) return unresponsive;
  const auto value = quillpost_contracts::json::parse_limited_or_discarded(*answer_json);
  if (value.is_discarded() || !value.is_string()) return unresponsive;
  const auto& text = value.get_ref<const std::string&>();
  if (text == "reloading") return {"manual-reload-requested", std::nullopt};
  if (text == "protected") return {"manual-editor-protected", kProtectedText};
  return unresponsive;
}

std::string_view window_class(std::string_view label) {
  if (label == "main") return "main";
  if (label.starts_with("message-")) {
    const std::string_view digits = label.substr(8);
    bool ok = !digits.empty() && digits.size() <= 19 && digits.front() != '0';
    for (const char c : digits) ok = ok && c >= '0' && c <= '9';
    if (ok) return "message";
  }
  return "editor-or-other";
}

std::filesystem::path log_directory(const std::filesystem::path& user_data_dir) {
  return user_data_dir / std::string(kApplicationId) / "logs";
}

void write_recovery_log(RecoveryState& state, const std::filesystem::path& directory, std::string_view label,
                        std::string_view outcome, std::int64_t unix_seconds) {
  const std::lock_guard lock(state.log_lock);
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return;
  const auto current = directory / std::string(kLogFile);
  const auto previous = directory / std::string(kPreviousLogFile);
  const auto size = std::filesystem::file_size(current, error);
  if (!error && size >= kLogRotateBytes) {
    std::filesystem::remove(previous, error);
    std::filesystem::rename(current, previous, error);
    if (error) return;
  }
  std::ofstream out(current, std::ios::app | std::ios::binary);
  if (!out) return;
  out << (unix_seconds < 0 ? 0 : unix_seconds) << ' ' << window_class(label) << ' ' << outcome << '\n';
}

}  // namespace quillpost_desktop::display_recovery
