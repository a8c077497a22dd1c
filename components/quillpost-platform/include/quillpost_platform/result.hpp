#pragma once
// The project's one error-propagation helper (STYLE.md item 8).
//
//   auto v = QP_TRY(parse(bytes));        // in a normal function returning std::expected<U, E2>
//   QP_TRY(write_file(path));              // void expected: use as a statement
//   auto r = co_await op();                // in a coroutine: await first, then unwrap
//   auto v = QP_CO_TRY(std::move(r));
//
// Statement forms, for results whose value is not needed or that must be awaited first (a statement
// expression cannot hold co_await). Each keeps the whole result in a hidden variable until the end of
// the enclosing scope, exactly as a named local would, so a guard or permit it holds stays held:
//
//   QP_CHECK(lock_outbound_file(path));                // normal function
//   QP_CO_CHECK(scheduler.forget_account(id));         // coroutine, nothing to await
//   QP_CO_AWAIT_CHECK(take_work_permits(context));     // coroutine: awaits, then checks
//   QP_CO_LET(auto folder, load_folder(store, id));    // coroutine: awaits, declares `folder`
//
// They expand to more than one statement: use them only directly inside a block.
//
// All of them evaluate `expr` once. On error they return (co_return) `std::unexpected(error)`, which converts
// to any std::expected whose error type is constructible from the error. On success the macro's value is the
// contained value, moved out when `expr` is an rvalue and copied when it is an lvalue; for
// std::expected<void, E> the macro is a void expression.
//
// g++ 12 facts: a plain `({ ... })` fails under -Wpedantic -Werror, `__extension__ ({ ... })` passes;
// `co_await` inside a statement expression is an internal compiler error, hence "await first".

#include <expected>
#include <type_traits>
#include <utility>

namespace quillpost_platform::detail {

template <typename R>
decltype(auto) take_value(R&& r) {
  using Value = typename std::remove_cvref_t<R>::value_type;
  if constexpr (std::is_void_v<Value>) {
    return;
  } else if constexpr (std::is_lvalue_reference_v<R>) {
    return Value(*r);
  } else {
    return Value(std::move(*r));
  }
}

}  // namespace quillpost_platform::detail

#define QP_TRY(...)                                                                                     \
  __extension__({                                                                                       \
    auto&& qp_try_result_ = (__VA_ARGS__);                                                              \
    if (!qp_try_result_.has_value()) return ::std::unexpected(::std::move(qp_try_result_.error()));     \
    ::quillpost_platform::detail::take_value(::std::forward<decltype(qp_try_result_)>(qp_try_result_)); \
  })

#define QP_CO_TRY(...)                                                                                  \
  __extension__({                                                                                       \
    auto&& qp_try_result_ = (__VA_ARGS__);                                                              \
    if (!qp_try_result_.has_value()) co_return ::std::unexpected(::std::move(qp_try_result_.error()));  \
    ::quillpost_platform::detail::take_value(::std::forward<decltype(qp_try_result_)>(qp_try_result_)); \
  })

#define QP_DETAIL_CONCAT_(a, b) a##b
#define QP_DETAIL_CONCAT(a, b) QP_DETAIL_CONCAT_(a, b)
#define QP_DETAIL_CHECK(tmp, ret, ...) \
  auto tmp = (__VA_ARGS__);            \
  if (!tmp.has_value()) ret ::std::unexpected(::std::move(tmp.error()))
#define QP_DETAIL_CO_LET(tmp, decl, ...)                                       \
  auto tmp = co_await (__VA_ARGS__);                                           \
  if (!tmp.has_value()) co_return ::std::unexpected(::std::move(tmp.error())); \
  decl = ::quillpost_platform::detail::take_value(::std::move(tmp))

#define QP_CHECK(...) QP_DETAIL_CHECK(QP_DETAIL_CONCAT(qp_check_, __COUNTER__), return, __VA_ARGS__)
#define QP_CO_CHECK(...) QP_DETAIL_CHECK(QP_DETAIL_CONCAT(qp_check_, __COUNTER__), co_return, __VA_ARGS__)
#define QP_CO_AWAIT_CHECK(...) \
  QP_DETAIL_CHECK(QP_DETAIL_CONCAT(qp_check_, __COUNTER__), co_return, co_await (__VA_ARGS__))
#define QP_CO_LET(decl, ...) QP_DETAIL_CO_LET(QP_DETAIL_CONCAT(qp_co_let_, __COUNTER__), decl, __VA_ARGS__)
