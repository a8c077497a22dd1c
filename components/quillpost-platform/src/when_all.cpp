#include "quillpost_platform/when_all.hpp"

#include "caller_handle.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <vector>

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

namespace asio = boost::asio;

namespace quillpost_platform {

namespace {

// The executor under the strands this file makes: a task of a group that itself runs in a task of a group
// gets a strand of its own beside the others, not one inside its caller's.
asio::any_io_executor base_of(asio::any_io_executor ex) {
  while (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    ex = strand->get_inner_executor();
  return ex;
}

// A group's own state. The group's count, its start and its end run on `strand`; each task runs on a
// strand of its own, so tasks run at the same time, and the cancellation of a task is sent on the
// task's strand (Asio's cancellation is not thread-safe: a signal must be emitted where its operation
// runs). The posted sends hold the state, so it outlives them.
struct GroupState {
  GroupState(asio::strand<asio::any_io_executor> s, std::size_t count)
      : strand(std::move(s)),
        signals(new asio::cancellation_signal[count]),
        finished(count, false),
        running(count) {}

  asio::strand<asio::any_io_executor> strand;
  std::vector<asio::strand<asio::any_io_executor>> task_strands;
  std::unique_ptr<asio::cancellation_signal[]> signals;
  std::vector<bool> finished;
  std::size_t running;
  bool started = false;
  asio::cancellation_type pending_cancel = asio::cancellation_type::none;
  std::exception_ptr error;
  std::move_only_function<void()> done;
};

// On the group's strand. A cancellation that comes before the tasks have started reaches them as they
// start.
void cancel_unfinished(const std::shared_ptr<GroupState>& state, asio::cancellation_type type) {
  if (!state->started) {
    state->pending_cancel = state->pending_cancel | type;
    return;
  }
  for (std::size_t i = 0; i < state->finished.size(); ++i) {
    if (state->finished[i]) continue;
    asio::post(state->task_strands[i], [state, i, type] { state->signals[i].emit(type); });
  }
}

// The end of one task.
class TaskDone {
 public:
  TaskDone(std::shared_ptr<GroupState> state, std::size_t index) : state_(std::move(state)), index_(index) {}

  void operator()(std::exception_ptr error) {
    auto state = state_.take();
    state->finished[index_] = true;
    --state->running;
    if (error && !state->error) {
      state->error = error;
      cancel_unfinished(state, asio::cancellation_type::terminal);
    }
    if (state->running == 0) {
      auto done = std::move(state->done);
      if (done) done();
    }
  }

 private:
  detail::CallerHandle<GroupState> state_;
  std::size_t index_;
};

// Starts every task, each on a strand of its own.
struct Starter {
  Starter(std::shared_ptr<GroupState> s, std::vector<asio::awaitable<void>> t)
      : state(std::move(s)), tasks(std::move(t)) {}

  void operator()() {
    auto s = state.take();
    for (std::size_t i = 0; i < tasks.size(); ++i)
      s->task_strands.push_back(asio::make_strand(s->strand.get_inner_executor()));
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      asio::co_spawn(
          s->task_strands[i], std::move(tasks[i]),
          asio::bind_cancellation_slot(s->signals[i].slot(), asio::bind_executor(s->strand, TaskDone(s, i))));
    }
    s->started = true;
    if (s->pending_cancel != asio::cancellation_type::none) cancel_unfinished(s, s->pending_cancel);
  }

  detail::CallerHandle<GroupState> state;
  std::vector<asio::awaitable<void>> tasks;
};

}  // namespace

asio::awaitable<void> when_all(std::vector<asio::awaitable<void>> tasks) {
  if (tasks.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<GroupState>(asio::make_strand(base_of(ex)), tasks.size());
  auto initiate = [&state, &tasks](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto hex = asio::get_associated_executor(handler);
    state->done = [h = std::move(handler), hex]() mutable {
      asio::post(hex, [h = std::move(h)]() mutable { std::move(h)(); });
    };
    // Tied to the caller's cancellation before any task starts, so no task can end before the tie.
    if (slot.is_connected()) {
      slot.assign([s = state](asio::cancellation_type type) {
        asio::post(s->strand, [s, type] { cancel_unfinished(s, type); });
      });
    }
    asio::post(state->strand, Starter{state, std::move(tasks)});
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
  if (state->error) std::rethrow_exception(state->error);
}

}  // namespace quillpost_platform
