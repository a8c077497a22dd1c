#pragma once
// BlockingPool: a bounded thread pool for blocking work (SQLite, file writes, keychain calls), kept apart
// from the io threads so blocking calls never stall coroutines.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillpost_platform {

class BlockingPool {
 public:
  // Threads are started on demand, up to `max_threads` (at least 1); idle threads wait for work.
  explicit BlockingPool(std::size_t max_threads = 32);
  // Runs the jobs already queued, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` (FIFO). A job must not throw: an escaping exception is reported on stderr and ends the
  // process with std::terminate (exceptions are not values in this project). After shutdown() the job
  // runs on the calling thread.
  void submit(std::move_only_function<void()> job);

  // Finishes queued jobs and joins the threads; later submit() calls run inline. Idempotent.
  void shutdown();

  std::size_t max_threads() const noexcept { return max_threads_; }
  // Number of threads started so far.
  std::size_t thread_count() const;
  // True on a thread of any BlockingPool.
  static bool on_pool_thread() noexcept;

 private:
  void worker();
  static void run_job(std::move_only_function<void()>& job) noexcept;

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quillpost_platform
