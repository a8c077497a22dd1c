// The user's decision about local AI and the control of the model downloads.

#include "quillpost_core/ai/ai_state.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_core::ai {

namespace {

// Kept free beyond the missing model bytes: activate starts its sum here, so 1,000 bytes still to
// fetch need 536,871,912 free bytes.
constexpr std::uint64_t kSpareBytes = 512ull * 1024 * 1024;
constexpr std::int64_t kReminderSeconds = 7 * 24 * 3600;

// Floors to whole seconds so that nanos is never negative: 1.25 s before 1970 becomes -2 s plus
// 750,000,000 ns.
quillpost_contracts::DateTime now_of(const AiState& state) {
  const auto since = state.settings.now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return {seconds.count(), static_cast<std::uint32_t>(nanos.count())};
}

AiChoice current_choice(const AiState& state) {
  std::lock_guard lock(state.status_mutex);
  return state.status.choice;
}

}  // namespace

// Both refusals come before any change, so a refused call leaves state and file as they were.
// Terms accepted once stay accepted, and later calls may pass false.
std::expected<AiStatus, CoreError> activate(AiStatePtr state, bool accept_embedding_terms) {
  if (!accept_embedding_terms && !state->embedding_terms_accepted.load()) {
    return std::unexpected(protocol_error("Accept the EmbeddingGemma terms before downloading"));
  }
  const AiStatus before = status_snapshot(*state);
  std::uint64_t needed = kSpareBytes;
  for (const auto& d : before.downloads) {
    // The comparison keeps the unsigned sum from wrapping when bytes exceeds total; a complete but
    // unverified file adds nothing.
    if (!d.verified && d.total > d.bytes) needed += d.total - d.bytes;
  }
  // An unknown amount of free space does not block the activation.
  if (before.hardware.free_disk_bytes && *before.hardware.free_disk_bytes < needed) {
    return std::unexpected(protocol_error("There is not enough free space for the AI models"));
  }
  {
    // Held over the change and its save, so that no other change of the choice lands between them.
    // save_state is used because persist_state would take this mutex again.
    std::lock_guard persistence(state->persistence_mutex);
    state->embedding_terms_accepted.store(true);
    {
      std::lock_guard lock(state->reminder_mutex);
      state->reminder = {};
    }
    {
      std::lock_guard lock(state->status_mutex);
      auto& status = state->status;
      status.choice = AiChoice::Enabled;
      status.error.reset();
      // One unverified entry is enough for Downloading; with all verified, or an empty list,
      // models_ready decides.
      bool unverified = false;
      for (const auto& d : status.downloads) unverified = unverified || !d.verified;
      status.phase =
          !unverified && models_ready(status, state->manifest) ? AiPhase::ModelsReady : AiPhase::Downloading;
    }
    QP_CHECK(save_state(*state));
  }
  start_model_worker(state);
  return status_snapshot(*state);
}

// Enabled is refused here because it has to pass the terms and disk checks of activate.
std::expected<AiStatus, CoreError> set_choice(AiStatePtr state, AiChoice choice) {
  if (choice != AiChoice::Later && choice != AiChoice::Never) {
    return std::unexpected(protocol_error("Choose Later or Never"));
  }
  std::lock_guard persistence(state->persistence_mutex);
  state->request_stop(StopRequest::Stop);
  {
    std::lock_guard lock(state->reminder_mutex);
    // Choosing Later again restarts the seven days; Never leaves no start time, so claim_reminder
    // has nothing to measure.
    state->reminder.started_at = choice == AiChoice::Later
                                     ? std::optional<quillpost_contracts::DateTime>(now_of(*state))
                                     : std::nullopt;
    state->reminder.claimed = false;
  }
  {
    std::lock_guard lock(state->status_mutex);
    state->status.choice = choice;
    state->status.phase = AiPhase::Disabled;
    state->status.error.reset();
  }
  QP_CHECK(save_state(*state));
  return status_snapshot(*state);
}

std::expected<bool, CoreError> claim_reminder(AiStatePtr state) {
  // The mutex spans check, claim and save, so of two callers at the same time the second finds
  // claimed set and gets false.
  std::lock_guard persistence(state->persistence_mutex);
  if (current_choice(*state) != AiChoice::Later) return false;
  {
    std::lock_guard lock(state->reminder_mutex);
    auto& reminder = state->reminder;
    if (reminder.claimed || !reminder.started_at) return false;
    const auto now = now_of(*state);
    // Counts whole seconds only: from 1,000 s and 900 ns to 605,800 s and 100 ns gives 604,800 - 1
    // = 604,799, still too early.
    const std::int64_t elapsed = now.unix_seconds - reminder.started_at->unix_seconds -
                                 (now.nanos < reminder.started_at->nanos ? 1 : 0);
    if (elapsed < kReminderSeconds) return false;
    reminder.claimed = true;
  }
  // save_state locks reminder_mutex, so the block above must have released it. If the save fails,
  // the claim is taken back and a later call can try again.
  if (auto saved = save_state(*state); !saved) {
    std::lock_guard lock(state->reminder_mutex);
    state->reminder.claimed = false;
    return std::unexpected(saved.error());
  }
  return true;
}

std::expected<AiStatus, CoreError> pause_download(AiStatePtr state) {
  if (current_choice(*state) != AiChoice::Enabled) return std::unexpected(protocol_error("AI is not active"));
  state->request_stop(StopRequest::Pause);
  {
    std::lock_guard lock(state->status_mutex);
    auto& phase = state->status.phase;
    if (phase == AiPhase::Downloading || phase == AiPhase::Benchmarking) phase = AiPhase::Paused;
  }
  return status_snapshot(*state);
}

std::expected<AiStatus, CoreError> resume_download(AiStatePtr state) {
  if (current_choice(*state) != AiChoice::Enabled) return std::unexpected(protocol_error("AI is not active"));
  {
    std::lock_guard lock(state->status_mutex);
    if (state->status.phase != AiPhase::ModelsReady) {
      state->status.phase = AiPhase::Downloading;
      state->status.error.reset();
    }
  }
  start_model_worker(state);
  return status_snapshot(*state);
}

AiStatus cancel_download(AiStatePtr state) {
  state->request_stop(StopRequest::Stop);
  state->discard_partial_requested.store(true);
  {
    std::lock_guard lock(state->status_mutex);
    if (state->status.phase != AiPhase::ModelsReady) {
      state->status.phase = AiPhase::Paused;
    }
  }
  // Files are touched here only when no worker runs; otherwise just the flag above records the
  // request.
  if (!state->worker_running.load()) clean_model_files(*state);
  return status_snapshot(*state);
}

std::expected<AiStatus, CoreError> deactivate(AiStatePtr state, bool remove_models) {
  std::lock_guard persistence(state->persistence_mutex);
  state->request_stop(StopRequest::Stop);
  {
    std::lock_guard lock(state->reminder_mutex);
    state->reminder = {};
  }
  {
    std::lock_guard lock(state->status_mutex);
    state->status.choice = AiChoice::Never;
    state->status.phase = AiPhase::Disabled;
    state->status.error.reset();
  }
  // Saved before the removal starts, so the choice is on disk even if a later step fails.
  QP_CHECK(save_state(*state));
  if (remove_models) {
    state->remove_models_requested.store(true);
    {
      std::lock_guard lock(state->status_mutex);
      auto& status = state->status;
      status.benchmarks.clear();
      // Forgets a switch to the fallback model: the selection returns to the default of the
      // hardware tier, and the list is rebuilt with that model and the embedding models.
      status.language_model_id = default_language_model(state->manifest, status.hardware.tier);
      status.downloads.clear();
      for (const auto& model : state->manifest.models) {
        if (model.id == status.language_model_id || model.role == "embedding") {
          status.downloads.push_back({.id = model.id, .filename = model.filename, .total = model.size_bytes});
        }
      }
    }
    QP_CHECK(save_state(*state));
  }
  if (!state->worker_running.load()) clean_model_files(*state);
  return status_snapshot(*state);
}

}  // namespace quillpost_core::ai
