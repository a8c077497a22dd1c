#include "quillpost_platform/runtime.hpp"
#include "quillpost_platform/blocking_each.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace quillpost_platform {

namespace detail {

asio::awaitable<void> run_blocking(BlockingPool& pool, std::move_only_function<void()> job) {
  auto initiate = [&pool, &job](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    pool.submit([j = std::move(job), h = std::move(handler), ex]() mutable {
      j();
      j = nullptr;
      asio::post(ex, std::move(h));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
}

asio::awaitable<void> run_blocking_each(BlockingPool& pool, std::size_t count,
                                        std::function<void(std::size_t)> job) {
  if (count == 0) co_return;
  auto initiate = [&pool, &job, count](auto handler) {
    // This object lives in the awaiting side's frame, which the last job's resumption may free while the
    // loop below is still running: what the loop needs is copied out first.
    BlockingPool& jobs = pool;
    const std::size_t parts = count;
    // The last job to return resumes the caller; the state lives until then.
    struct Shared {
      std::atomic<std::size_t> left;
      std::function<void(std::size_t)> job;
      std::move_only_function<void()> resume;
    };
    auto ex = asio::get_associated_executor(handler);
    auto shared = std::make_shared<Shared>();
    shared->left.store(parts);
    shared->job = std::move(job);
    shared->resume = [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); };
    for (std::size_t i = 0; i < parts; ++i) {
      jobs.submit([shared, i] {
        shared->job(i);
        if (shared->left.fetch_sub(1, std::memory_order_acq_rel) == 1) shared->resume();
      });
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
}

}  // namespace detail

namespace {

// Names a runtime's blocking pool in its io_context, so that code that holds only an executor finds it.
struct PoolService : asio::execution_context::service {
  using key_type = PoolService;
  static inline asio::execution_context::id id;
  explicit PoolService(asio::execution_context& context) : service(context) {}
  void shutdown() override {}
  BlockingPool* pool = nullptr;
};

}  // namespace

BlockingPool* blocking_pool_of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<PoolService>(context)) return nullptr;
  return asio::use_service<PoolService>(context).pool;
}

struct Runtime::Impl {
  explicit Impl(Options o) : io(), work(asio::make_work_guard(io)), pool(o.blocking_threads) {
    asio::use_service<PoolService>(io).pool = &pool;
    std::size_t n = o.io_threads;
    // A few io threads, not one per core: io threads mostly wait, and every completion handed to an
    // idle one wakes it (a futex round trip) and moves the work to another core. With eight on an
    // eight-core machine, a first sync spent a third of its time on those wake-ups and took 60 % longer
    // than with two to four; CPU-heavy work goes to the blocking pool anyway.
    if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
    threads.reserve(n);
    try {
      for (std::size_t i = 0; i < n; ++i) {
        threads.emplace_back([this] { io.run(); });
      }
    } catch (...) {
      // A thread the system refused: the ones already running are stopped and joined, or the vector's
      // destructor would end the process on a joinable thread instead of reporting the failure.
      work.reset();
      io.stop();
      for (auto& thread : threads) thread.join();
      throw;
    }
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  BlockingPool pool;
  std::vector<std::thread> threads;
  std::mutex stop_mutex;
  bool stopped = false;
};

Runtime::Runtime() : Runtime(Options{}) {}
Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() {
  stop();
  // impl_ (and with it the io_context) is destroyed here, after the threads are joined.
}

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

std::size_t Runtime::io_thread_count() const noexcept { return impl_->threads.size(); }

BlockingPool& Runtime::blocking_pool() noexcept { return impl_->pool; }

bool Runtime::on_io_thread() const noexcept { return impl_->io.get_executor().running_in_this_thread(); }

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(impl_->io, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "quillpost_platform: spawned task ended with an exception: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "quillpost_platform: spawned task ended with a non-std exception\n");
    }
  });
}

void Runtime::block_on_void(asio::awaitable<void> task) {
  if (on_io_thread()) {
    std::fprintf(stderr, "quillpost_platform: Runtime::block_on called on an io thread (deadlock)\n");
    std::terminate();
  }
  std::promise<void> done;
  auto fut = done.get_future();
  asio::co_spawn(impl_->io, std::move(task), [&done](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  fut.get();
}

void Runtime::stop() {
  std::lock_guard lock(impl_->stop_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Blocking jobs first: their completions are posted to the io_context, which still runs.
  impl_->pool.shutdown();
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

}  // namespace quillpost_platform
