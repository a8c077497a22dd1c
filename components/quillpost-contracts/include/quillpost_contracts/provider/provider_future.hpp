#pragma once
// The result type of the asynchronous provider operations.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_contracts::provider {

/// An asynchronous provider operation: a coroutine owned by the caller that completes once with
/// its result or a `ProviderError`; it starts when awaited, and destroying it unawaited abandons
/// the operation. Operations take their arguments by value, so that a coroutine never refers to
/// a caller's temporary after the call expression has ended.
template <class T>
using ProviderFuture = boost::asio::awaitable<std::expected<T, ProviderError>>;

}  // namespace quillpost_contracts::provider
