/*
 * Supplies the base scheduler's do-nothing answers and a recording scheduler that keeps schedule
 * requests, forgotten ids, sessions and latest states in memory. Each recording method takes the
 * same mutex, so calls from several threads see whole updates, and the lists handed out are
 * copies. Failure counts set beforehand make the next calls fail. State changes reach subscribers
 * only once offer_account_states has created the channel.
 */
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_core/object/core_services.hpp"

namespace quillpost_core::scheduler {

using quillpost_contracts::identity::LocalId;

std::expected<void, CoreError> RecordingSyncScheduler::schedule_account_sync(const quillpost_store::Store&,
                                                                             const CoreServices&,
                                                                             LocalId account,
                                                                             bool reconnect) {
  std::lock_guard lock(mutex_);
  // A refused request uses up one failure and is not recorded: after fail_next_schedules(2), the
  // third call is the first to appear in requests().
  if (failures_ > 0) {
    --failures_;
    return std::unexpected(protocol_error("Sync scheduler unavailable"));
  }
  requests_.push_back({account.value(), reconnect});
  return {};
}

boost::asio::awaitable<std::expected<void, CoreError>> SyncScheduler::stop_account(LocalId account) {
  co_return forget_account(account);
}

boost::asio::awaitable<void> SyncScheduler::stop_all() { co_return; }

// Null means there is no feed, the same answer the recording scheduler gives before
// offer_account_states.
std::unique_ptr<AccountStateFeed> SyncScheduler::subscribe_account_states() { return nullptr; }

std::expected<std::vector<AccountStateChange>, CoreError> SyncScheduler::account_states() {
  return std::vector<AccountStateChange>{};
}

void RecordingSyncScheduler::offer_account_states() {
  std::lock_guard lock(mutex_);
  // A second call must leave the channel alone, since replacing it would cut off the feeds already
  // subscribed.
  if (!states_) states_.emplace(quillpost_platform::broadcast_channel<AccountStateChange>(128).first);
}

void RecordingSyncScheduler::publish_state(LocalId account, std::string state) {
  std::lock_guard lock(mutex_);
  // The latest state is kept even without a channel, so account_states can answer on its own. The
  // map takes a copy because the send below moves the string.
  current_states_.insert_or_assign(account.value(), AccountStateChange{account, state});
  if (states_) (void)states_->send(AccountStateChange{account, std::move(state)});
}

std::expected<std::vector<AccountStateChange>, CoreError> RecordingSyncScheduler::account_states() {
  std::lock_guard lock(mutex_);
  std::vector<AccountStateChange> out;
  for (const auto& [id, change] : current_states_) out.push_back(change);
  return out;
}

std::unique_ptr<AccountStateFeed> RecordingSyncScheduler::subscribe_account_states() {
  std::lock_guard lock(mutex_);
  if (!states_) return nullptr;
  auto same = [](const AccountStateChange& change) { return change; };
  return std::make_unique<BroadcastStateFeed<AccountStateChange, decltype(same)>>(states_->subscribe(), same);
}

std::expected<void, CoreError> RecordingSyncScheduler::forget_account(LocalId account) {
  std::lock_guard lock(mutex_);
  // Repeated ids are kept, so a test can count how often an account was forgotten. Erasing a
  // session that is not there does nothing.
  forgotten_.push_back(account.value());
  sessions_.erase(account.value());
  return {};
}

std::expected<std::shared_ptr<quillpost_contracts::provider::AccountProvider>, CoreError>
RecordingSyncScheduler::account_session(LocalId account) {
  std::lock_guard lock(mutex_);
  if (session_failures_ > 0) {
    --session_failures_;
    return std::unexpected(protocol_error("Account session unavailable"));
  }
  auto found = sessions_.find(account.value());
  // An unknown account is a success holding a null pointer, distinct from the error above, so
  // callers have to check both.
  if (found == sessions_.end()) return std::shared_ptr<quillpost_contracts::provider::AccountProvider>{};
  return found->second;
}

std::vector<RecordingSyncScheduler::Request> RecordingSyncScheduler::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::int64_t> RecordingSyncScheduler::forgotten() const {
  std::lock_guard lock(mutex_);
  return forgotten_;
}

void RecordingSyncScheduler::clear() {
  std::lock_guard lock(mutex_);
  // Sessions, states and pending failure counts survive a clear.
  requests_.clear();
  forgotten_.clear();
}

void RecordingSyncScheduler::fail_next_schedules(std::size_t count) {
  std::lock_guard lock(mutex_);
  // This replaces the count instead of adding to it, so 0 cancels failures still pending.
  failures_ = count;
}

void RecordingSyncScheduler::fail_next_sessions(std::size_t count) {
  std::lock_guard lock(mutex_);
  session_failures_ = count;
}

void RecordingSyncScheduler::set_session(
    LocalId account, std::shared_ptr<quillpost_contracts::provider::AccountProvider> session) {
  std::lock_guard lock(mutex_);
  sessions_[account.value()] = std::move(session);
}

}  // namespace quillpost_core::scheduler
