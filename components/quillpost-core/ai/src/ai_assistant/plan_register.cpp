/*
 * Keeps assistant plans in one map under their ids, guarded by a mutex that each operation awaits
 * first; if the lock is not obtained, the map stays untouched. Callers of find receive a copy, so
 * a changed plan has to be handed back. For that, replace succeeds only while the plan is still
 * held, whereas put also restores a dropped one.
 */
#include "quillpost_core/ai/ai_assistant/plan_register.hpp"

#include <utility>

namespace quillpost_core::ai_runtime::assistant_execute {

boost::asio::awaitable<void> AssistantPlanRegister::insert(AssistantPlan plan) {
  auto guard = co_await mutex_.lock();
  if (!guard) co_return;
  // Expiry is measured against the new plan's creation time, not a clock, and runs first so that
  // expired plans do not cost a live one its place.
  std::erase_if(plans_, [&](const auto& entry) { return entry.second.expires_at <= plan.created_at; });
  if (plans_.size() >= kMaxPlans) plans_.erase(plans_.begin());
  // Copied out because the plan itself is moved in the same call.
  std::string id = plan.id;
  plans_.insert_or_assign(std::move(id), std::move(plan));
}

boost::asio::awaitable<std::optional<AssistantPlan>> AssistantPlanRegister::find(std::string id) {
  auto guard = co_await mutex_.lock();
  if (!guard) co_return std::nullopt;
  auto found = plans_.find(id);
  if (found == plans_.end()) co_return std::nullopt;
  co_return found->second;
}

boost::asio::awaitable<bool> AssistantPlanRegister::replace(AssistantPlan plan) {
  auto guard = co_await mutex_.lock();
  if (!guard) co_return false;
  auto found = plans_.find(plan.id);
  if (found == plans_.end()) co_return false;
  found->second = std::move(plan);
  co_return true;
}

boost::asio::awaitable<void> AssistantPlanRegister::put(AssistantPlan plan) {
  auto guard = co_await mutex_.lock();
  if (!guard) co_return;
  // A plan dropped meanwhile comes back only within the limit, like a new one.
  if (!plans_.contains(plan.id) && plans_.size() >= kMaxPlans) plans_.erase(plans_.begin());
  std::string id = plan.id;
  plans_.insert_or_assign(std::move(id), std::move(plan));
}

}  // namespace quillpost_core::ai_runtime::assistant_execute
