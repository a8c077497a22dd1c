#pragma once
// blocking_each: work that splits into parts of its own, run on the blocking pool's threads at the same
// time, awaited as one.
//
//   std::vector<Parsed> out(n);
//   auto part = [&](std::size_t i) { out[i] = parse(in[i]); };
//   co_await blocking_each(pool, n, part);

#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "quillpost_platform/blocking_pool.hpp"

namespace quillpost_platform {

namespace detail {

// Runs job(0) ... job(count - 1) as separate jobs on `pool`, then resumes the caller on its own executor
// once every one has returned. Not cancellable, like a single blocking job.
boost::asio::awaitable<void> run_blocking_each(BlockingPool& pool, std::size_t count,
                                               std::function<void(std::size_t)> job);

}  // namespace detail

// Runs f(0) ... f(count - 1) on `pool` at the same time (as many at once as the pool has threads for) and
// resumes the awaiting coroutine once all have returned, without holding an io thread meanwhile. `f` is
// called from several threads at once, so each call must touch only its own part; it must not throw. It
// is taken by reference and must outlive the co_await, which it does when it lives in the caller's frame.
template <typename F>
boost::asio::awaitable<void> blocking_each(BlockingPool& pool, std::size_t count, F& f) {
  return detail::run_blocking_each(pool, count, std::function<void(std::size_t)>(std::ref(f)));
}

}  // namespace quillpost_platform
