#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "caller_handle.hpp"
#include "quillpost_platform/detail/coro_util.hpp"

namespace asio = boost::asio;

namespace quillpost_platform::detail {

namespace {

// Everything below runs on `strand`, so emitting a cancellation never races the branch it cancels.
struct RaceState {
  explicit RaceState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

  void cancel_unfinished() {
    for (int i = 0; i < 2; ++i) {
      if (started && !finished[i]) signals[i].emit(asio::cancellation_type::terminal);
    }
  }

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signals[2];
  bool started = false;
  bool finished[2] = {false, false};
  int first = -1;
  std::exception_ptr errors[2];
  std::move_only_function<void(int)> done;
};

// Completion of one branch.
class BranchDone {
 public:
  BranchDone(std::shared_ptr<RaceState> state, int index) : state_(std::move(state)), index_(index) {}

  void operator()(std::exception_ptr error) {
    auto state = state_.take();
    state->finished[index_] = true;
    state->errors[index_] = error;
    if (state->first < 0) {
      state->first = index_;
      if (!state->finished[1 - index_]) state->signals[1 - index_].emit(asio::cancellation_type::terminal);
    }
    if (state->finished[0] && state->finished[1]) {
      auto done = std::move(state->done);
      if (done) done(state->first);
    }
  }

 private:
  CallerHandle<RaceState> state_;
  int index_;
};

// Starts both branches on the strand.
struct Starter {
  Starter(std::shared_ptr<RaceState> s, asio::awaitable<void> first, asio::awaitable<void> second)
      : state(std::move(s)), a(std::move(first)), b(std::move(second)) {}

  void operator()() {
    auto s = state.take();
    s->started = true;
    asio::co_spawn(
        s->strand, std::move(a),
        asio::bind_cancellation_slot(s->signals[0].slot(), asio::bind_executor(s->strand, BranchDone(s, 0))));
    asio::co_spawn(
        s->strand, std::move(b),
        asio::bind_cancellation_slot(s->signals[1].slot(), asio::bind_executor(s->strand, BranchDone(s, 1))));
  }

  CallerHandle<RaceState> state;
  asio::awaitable<void> a;
  asio::awaitable<void> b;
};

}  // namespace

asio::awaitable<int> race(asio::awaitable<void> a, asio::awaitable<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RaceState>(asio::make_strand(ex));
  auto initiate = [&state, &a, &b](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto hex = asio::get_associated_executor(handler);
    state->done = [h = std::move(handler), hex](int first) mutable {
      asio::post(hex, [h = std::move(h), first]() mutable { std::move(h)(first); });
    };
    if (slot.is_connected()) {
      slot.assign(
          [s = state](asio::cancellation_type) { asio::post(s->strand, [s] { s->cancel_unfinished(); }); });
    }
    // Both branches start from the strand so a cancellation of the caller cannot slip in between.
    asio::post(state->strand, Starter{state, std::move(a), std::move(b)});
  };
  int first = -1;
  try {
    first = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(initiate,
                                                                                     asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    co_return -1;  // the caller was cancelled before the race began
  }
  if (first == 0 && state->errors[0]) std::rethrow_exception(state->errors[0]);
  co_return first;
}

}  // namespace quillpost_platform::detail
