#include "quillpost_platform/blocking_pool.hpp"

#include <cstdio>
#include <exception>

namespace quillpost_platform {

namespace {
thread_local bool tl_on_pool = false;
}

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::move_only_function<void()> job) {
  {
    std::unique_lock lock(mutex_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { worker(); });
      }
      cv_.notify_one();
      return;
    }
  }
  run_job(job);
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // shutdown from a job: the thread ends on its own
    } else {
      t.join();
    }
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

bool BlockingPool::on_pool_thread() noexcept { return tl_on_pool; }

void BlockingPool::run_job(std::move_only_function<void()>& job) noexcept {
  try {
    job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillpost_platform: blocking job threw: %s\n", e.what());
    std::terminate();
  } catch (...) {
    std::fprintf(stderr, "quillpost_platform: blocking job threw a non-std exception\n");
    std::terminate();
  }
}

void BlockingPool::worker() {
  tl_on_pool = true;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run_job(job);
      job = nullptr;  // destroy captures outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
  }
}

}  // namespace quillpost_platform
