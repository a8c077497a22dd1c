/*
 * Tests the macros that unwrap a std::expected or return its error from the enclosing function,
 * QP_TRY in plain functions and QP_CO_TRY in coroutines. Both are run through the same chain of
 * parse, check and make, where the error text names the step that failed, so the two are held to
 * the same results.
 */
#include "quillpost_platform/result.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

#include "quillpost_platform/runtime.hpp"

namespace qp = quillpost_platform;

namespace {

struct Err {
  std::string text;
};

std::expected<int, Err> parse(int x) {
  if (x < 0) return std::unexpected(Err{"negative"});
  return x * 2;
}
std::expected<void, Err> check(bool ok) {
  if (!ok) return std::unexpected(Err{"bad"});
  return {};
}
std::expected<std::unique_ptr<int>, Err> make(int x) {
  if (x == 0) return std::unexpected(Err{"zero"});
  return std::make_unique<int>(x);
}

// For 3 and true, parse gives 6, make boxes it and the result is 7. For 0, parse succeeds with 0
// and it is make that fails, with "zero".
std::expected<int, Err> twice(int x, bool ok) {
  auto v = QP_TRY(parse(x));
  QP_TRY(check(ok));
  auto p = QP_TRY(make(v));  // move-only value
  return *p + 1;
}

std::expected<int, Err> from_lvalue(const std::expected<int, Err>& in) {
  int v = QP_TRY(in);  // lvalue: copied
  return v;
}

boost::asio::awaitable<std::expected<int, Err>> async_parse(int x) { co_return parse(x); }
boost::asio::awaitable<std::expected<void, Err>> async_check(bool ok) { co_return check(ok); }

// Awaits each step into a local first, so the macro's operand contains no co_await.
boost::asio::awaitable<std::expected<int, Err>> co_twice(int x, bool ok) {
  auto r = co_await async_parse(x);
  auto v = QP_CO_TRY(std::move(r));
  auto c = co_await async_check(ok);
  QP_CO_TRY(std::move(c));
  auto m = make(v);
  auto p = QP_CO_TRY(std::move(m));
  co_return *p + 1;
}

}  // namespace

TEST(Result, TryUnwrapsValuesAndPropagatesErrors) {
  EXPECT_EQ(twice(3, true).value(), 7);
  EXPECT_EQ(twice(-1, true).error().text, "negative");
  EXPECT_EQ(twice(3, false).error().text, "bad");
  EXPECT_EQ(twice(0, true).error().text, "zero");
  std::expected<int, Err> in = 5;
  EXPECT_EQ(from_lvalue(in).value(), 5);
  EXPECT_EQ(in.value(), 5);
}

TEST(Result, CoTryInCoroutines) {
  qp::Runtime rt(qp::Runtime::Options{.io_threads = 2});
  EXPECT_EQ(rt.block_on(co_twice(3, true)).value(), 7);
  EXPECT_EQ(rt.block_on(co_twice(-1, true)).error().text, "negative");
  EXPECT_EQ(rt.block_on(co_twice(3, false)).error().text, "bad");
  EXPECT_EQ(rt.block_on(co_twice(0, true)).error().text, "zero");
}
