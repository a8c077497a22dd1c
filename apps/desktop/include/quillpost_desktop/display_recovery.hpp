#pragma once
// Display recovery: "Restore display…" asks the focused window's page to repair itself. What needs no
// display lives here: admission (one run at a time, three per five minutes), the outcome of the page's
// answer, and the log of runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace quillpost_desktop::display_recovery {

/// Run in the page; its result is the page's answer as JSON text.
inline constexpr std::string_view kRestoreScript =
    "(() => window.__quillpostRestoreDisplay?.() ?? 'unavailable')()";
inline constexpr std::string_view kUnresponsiveText =
    "The display could not be restored. Save your work in other windows, then close and reopen this window.";
inline constexpr std::string_view kProtectedText =
    "To protect unsaved changes, this window was not reloaded. Save your work, then close and reopen this "
    "window.";
inline constexpr std::string_view kUnresponsive = "manual-unresponsive";
inline constexpr auto kAnswerWait = std::chrono::seconds(3);
inline constexpr auto kRunWindow = std::chrono::seconds(300);
inline constexpr std::size_t kRunsPerWindow = 3;
inline constexpr std::uintmax_t kLogRotateBytes = 65536;
inline constexpr std::string_view kLogFile = "display-recovery.log";
inline constexpr std::string_view kPreviousLogFile = "display-recovery.previous.log";

/// One per application.
struct RecoveryState {
  std::mutex recent_starts_lock;
  /// Monotonic times of the runs admitted recently, oldest first.
  std::deque<std::chrono::steady_clock::time_point> recent_starts;
  /// Serialises writes to the log.
  std::mutex log_lock;
  /// True from a run's admission to its end.
  std::atomic<bool> running{false};
};

enum class Admission {
  /// The run may start; `running` is now true and the start is counted.
  Admitted,
  /// A run is in progress: nothing is shown or counted.
  Busy,
  /// Three runs within 300 s: the unresponsive dialog is shown for the main window.
  Refused,
};

/// Admits a run at `now`: drops the starts 300 s or more before `now`, refuses a fourth.
Admission admit(RecoveryState& state, std::chrono::steady_clock::time_point now);

/// Ends a run (or a refusal): `running` false.
void finish(RecoveryState& state);

struct Outcome {
  /// The log word.
  std::string_view word;
  /// The dialog text, if the outcome has one.
  std::optional<std::string_view> dialog;
};

/// The outcome of the page's answer (JSON text), none when no answer came in time.
Outcome outcome_of_answer(std::optional<std::string_view> answer_json);

/// "main", "message" ("message-" and a row id without leading zero) or "editor-or-other".
std::string_view window_class(std::string_view label);

/// The per-user data directory joined with the application identifier and "logs".
std::filesystem::path log_directory(const std::filesystem::path& user_data_dir);

/// Appends "<unix seconds> <class> <outcome>\n" to the log in `directory` (created when missing), first
/// turning a log of 65,536 bytes or more into the previous log. Every failure only loses the line.
void write_recovery_log(RecoveryState& state, const std::filesystem::path& directory, std::string_view label,
                        std::string_view outcome, std::int64_t unix_seconds);

}  // namespace quillpost_desktop::display_recovery
