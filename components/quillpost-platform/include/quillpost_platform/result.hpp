#pragma once
// The project's one error-propagation helper (STYLE.md item 8).
//
//   auto v = QP_TRY(parse(bytes));        // in a normal function returning std::expected<U, E2>
//   QP_TRY(write_file(path));              // void expected: use as a statement
//   auto r = co_await op();                // in a coroutine: await first, then unwrap
//   auto v = QP_CO_TRY(std::move(r));
//
// Both evaluate `expr` once. On error they return (co_return) `std::unexpected(error)`, which converts to
// any std::expected whose error type is constructible from the error. On success the macro's value is the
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

#define QP_TRY(expr)                                                                                    \
  __extension__({                                                                                       \
    auto&& qp_try_result_ = (expr);                                                                     \
    if (!qp_try_result_.has_value()) return ::std::unexpected(::std::move(qp_try_result_.error()));     \
    ::quillpost_platform::detail::take_value(::std::forward<decltype(qp_try_result_)>(qp_try_result_)); \
  })

#define QP_CO_TRY(expr)                                                                                 \
  __extension__({                                                                                       \
    auto&& qp_try_result_ = (expr);                                                                     \
    if (!qp_try_result_.has_value()) co_return ::std::unexpected(::std::move(qp_try_result_.error()));  \
    ::quillpost_platform::detail::take_value(::std::forward<decltype(qp_try_result_)>(qp_try_result_)); \
  })
