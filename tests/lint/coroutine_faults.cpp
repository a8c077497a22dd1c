// What the clang-tidy step of scripts/lint must refuse: a coroutine lambda that captures by reference and
// a coroutine that takes its parameters by reference. Each line that must be reported ends in "FINDING:"
// and the check's name. This file is not built; tidy_catches_test.cmake analyses it.
#include <coroutine>
#include <string>
#include <string_view>
#include <utility>

struct Task {
  struct promise_type {
    Task get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}
  };
};

Task write_later(
    const std::string& text) {  // FINDING: cppcoreguidelines-avoid-reference-coroutine-parameters
  co_return;
}

void start(std::string text) {
  auto job = [&text]() -> Task {  // FINDING: cppcoreguidelines-avoid-capturing-lambda-coroutines
    co_return;
  };
  job();
  std::string moved = std::move(text);
  write_later(text);  // FINDING: bugprone-use-after-move
}

std::string_view label() {
  std::string_view view = std::string("temporary");  // FINDING: bugprone-dangling-handle
  return view;
}
