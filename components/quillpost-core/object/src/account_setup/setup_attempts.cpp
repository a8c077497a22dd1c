/*
 * Tracks account setup attempts by id, with one mutex over the whole table. begin records a
 * running attempt and hands out a guard, commit marks the point after which cancel answers false,
 * and the guard's destructor finishes the attempt. Ended ids stay for a while, so an id cannot be
 * reused at once and a cancel that overtakes its begin still takes effect.
 */
#include "quillpost_core/object/account_setup/setup_attempts.hpp"

namespace quillpost_core::account_setup {

namespace {

// Entries in every state count here, so ended attempts use up room until they expire.
constexpr std::size_t kMaxAttempts = 256;
constexpr auto kExpiry = std::chrono::seconds(300);

bool valid_attempt_id(const std::string& id) {
  if (id.size() < 8 || id.size() > 80) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

CoreError setup_cancelled_error() {
  return core_error("Cancelled", "Account setup cancelled. No account was saved.", false);
}

SetupAttemptRegistry::SetupAttemptRegistry()
    : SetupAttemptRegistry([] { return std::chrono::steady_clock::now(); }) {}
SetupAttemptRegistry::SetupAttemptRegistry(Now now) : now_(std::move(now)) {}

SetupAttemptRegistry::Guard::Guard(SetupAttemptRegistry* registry, std::string id,
                                   std::shared_ptr<quillpost_platform::Notify> signal)
    : registry_(registry), id_(std::move(id)), signal_(std::move(signal)) {}

// Taking the registry pointer out of the source matters inside begin: the temporary guard dies
// there while the mutex is held, and a call to end would lock it a second time.
SetupAttemptRegistry::Guard::Guard(Guard&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      id_(std::move(other.id_)),
      signal_(std::move(other.signal_)) {}

SetupAttemptRegistry::Guard::~Guard() {
  if (registry_ != nullptr) registry_->end(id_);
}

// The caller must hold mutex_. Running and committed attempts stay however old they are; an
// attempt that ended at second 100 goes at the first call from second 400 on.
void SetupAttemptRegistry::expire_locked() {
  const auto now = now_();
  for (auto it = entries_.begin(); it != entries_.end();) {
    const bool ended =
        it->second.state == AttemptState::Cancelled || it->second.state == AttemptState::Finished;
    if (ended && now - it->second.stamp >= kExpiry) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::expected<SetupAttemptRegistry::Guard, CoreError> SetupAttemptRegistry::begin(const std::string& id) {
  if (!valid_attempt_id(id)) return std::unexpected(protocol_error("Invalid account setup attempt"));
  std::lock_guard lock(mutex_);
  expire_locked();
  if (auto found = entries_.find(id); found != entries_.end()) {
    if (found->second.state == AttemptState::Cancelled) return std::unexpected(setup_cancelled_error());
    return std::unexpected(protocol_error("Account setup attempt already used"));
  }
  if (entries_.size() >= kMaxAttempts) {
    return std::unexpected(protocol_error("Too many account setup attempts. Try again shortly."));
  }
  auto signal = std::make_shared<quillpost_platform::Notify>();
  entries_.emplace(id, Entry{now_(), signal, AttemptState::Running});
  return Guard(this, id, std::move(signal));
}

std::expected<bool, CoreError> SetupAttemptRegistry::cancel(const std::string& id) {
  if (!valid_attempt_id(id)) return std::unexpected(protocol_error("Invalid account setup attempt"));
  std::lock_guard lock(mutex_);
  expire_locked();
  auto found = entries_.find(id);
  // A cancel may arrive before its begin. The id is then stored as cancelled, so that begin gets
  // the cancelled error until the entry expires.
  if (found == entries_.end()) {
    if (entries_.size() >= kMaxAttempts) {
      return std::unexpected(protocol_error("Too many account setup attempts. Try again shortly."));
    }
    entries_.emplace(id,
                     Entry{now_(), std::make_shared<quillpost_platform::Notify>(), AttemptState::Cancelled});
    return true;
  }
  auto& entry = found->second;
  if (entry.state == AttemptState::Committed || entry.state == AttemptState::Finished) return false;
  entry.state = AttemptState::Cancelled;
  // A repeated cancel restarts the expiry time.
  entry.stamp = now_();
  entry.signal->notify_one();
  return true;
}

std::expected<void, CoreError> SetupAttemptRegistry::commit(const Guard& guard) {
  std::lock_guard lock(mutex_);
  expire_locked();
  auto found = entries_.find(guard.id());
  // Cancel and commit use the same mutex, so the earlier one decides. A missing entry counts as
  // cancelled, because a cancelled one can expire while its setup still runs.
  if (found == entries_.end() || found->second.state != AttemptState::Running) {
    return std::unexpected(setup_cancelled_error());
  }
  found->second.state = AttemptState::Committed;
  found->second.stamp = now_();
  return {};
}

void SetupAttemptRegistry::end(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end()) return;
  // A cancelled attempt stays cancelled, with the stamp of its cancel.
  if (found->second.state == AttemptState::Cancelled) return;
  found->second.state = AttemptState::Finished;
  found->second.stamp = now_();
}

std::size_t SetupAttemptRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quillpost_core::account_setup
