#pragma once
// The assistant's plans waiting for confirmation, held in memory by the local AI runtime.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "quillpost_core/ai/ai_assistant/records.hpp"
#include "quillpost_platform/async_mutex.hpp"

namespace quillpost_core::ai_runtime::assistant_execute {

using ai_assistant::AssistantPlan;

inline constexpr std::size_t kMaxPlans = 50;

/// The plans waiting for confirmation, by id; at most 50, each until it expires. Lives as long as the
/// process; plans never reach the store.
class AssistantPlanRegister {
 public:
  /// Removes every plan that expired by the new plan's creation, then the first by id while 50 remain,
  /// and adds the plan.
  boost::asio::awaitable<void> insert(AssistantPlan plan);
  /// A copy of the plan with `id`, or none.
  boost::asio::awaitable<std::optional<AssistantPlan>> find(std::string id);
  /// Puts `plan` in place of the plan with its id; false when that plan is gone.
  boost::asio::awaitable<bool> replace(AssistantPlan plan);
  /// Stores `plan` under its id, in place of the plan there or anew.
  boost::asio::awaitable<void> put(AssistantPlan plan);

 private:
  quillpost_platform::AsyncMutex mutex_;
  std::map<std::string, AssistantPlan> plans_;
};

}  // namespace quillpost_core::ai_runtime::assistant_execute
