#pragma once
// What the parts of the Local Folders provider share: the storage runner and the reference checks.

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/support/remote_folder.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_local/local_provider.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_local::detail {

/// Runs `work()` (returning std::expected<T, ProviderError>) as one task on the blocking pool and awaits
/// it; a task that does not complete answers Protocol "Local worker stopped". `work` is taken by
/// pointer and must outlive the await: pass a local of the calling coroutine.
template <class F>
auto run_local_storage(quillpost_platform::BlockingPool* pool, F* work)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  auto* task = work;
  auto result = co_await quillpost_platform::blocking(*pool, [task]() noexcept -> Result {
    try {
      return (*task)();
    } catch (...) {
      return std::unexpected(
          quillpost_contracts::provider::ProviderError::protocol(std::string(kLocalWorkerStopped)));
    }
  });
  co_return result;
}

/// A storage answer with its failure mapped by `local_storage_error`.
template <class T>
std::expected<T, quillpost_contracts::provider::ProviderError> mapped(
    quillpost_contracts::provider::LocalStorageResult<T> result) {
  if (!result) return std::unexpected(local_storage_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

inline quillpost_contracts::provider::ProviderError permission_denied() {
  return quillpost_contracts::provider::ProviderError::auth(
      quillpost_contracts::provider::AuthError::PermissionDenied);
}

/// Whether every reference names an item of `account`.
inline bool all_owned(const std::vector<quillpost_contracts::identity::RemoteRef>& refs,
                      quillpost_contracts::identity::LocalId account) {
  for (const auto& ref : refs) {
    if (ref.account_id != account) return false;
  }
  return true;
}

/// The provider-level record of a stored folder; `parent` is taken from the first folder of `folders`
/// with the parent's id, none when it is not there.
quillpost_contracts::support::RemoteFolder remote_folder_from_row(
    const quillpost_contracts::model::Folder& folder,
    const std::vector<quillpost_contracts::model::Folder>& folders);

/// The header record of a stored message, reported in `folder` (the caller's reference, unchanged).
quillpost_contracts::support::RemoteMessage message_header_from_row(
    const quillpost_contracts::model::Message& message,
    const quillpost_contracts::identity::RemoteRef& folder);

}  // namespace quillpost_local::detail
