#pragma once
// A task started on the runtime that is cancelled when its handle is dropped.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quillpost_sync {

class TaskHandle {
 public:
  TaskHandle() = default;
  /// Starts `body` on `executor`. Dropping the handle cancels the task at its next wait.
  static TaskHandle spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> body);

  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle();

  /// Asks the task to stop; it stops at its next wait.
  void cancel();
  /// True once the task's body has returned, failed or been cancelled.
  [[nodiscard]] bool finished() const;
  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  /// Answers `finished()`, also once the handle is gone (the task then still runs to its next wait).
  [[nodiscard]] std::function<bool()> finished_probe() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillpost_sync
