#pragma once
// The steps an appointment, contact or task change shares: the item's text stored as a blob before its
// row, and a sync request for the account afterwards.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_core::collaboration_items {

/// Stores `text` as a blob and hands its fingerprint to `save` (a store write returning the saved row);
/// the blob's reference goes back when the save fails. Errors: the store's, converted.
template <class Save>
auto store_blob_then_save(const quillpost_store::Store& store, std::string_view text, Save&& save)
    -> std::expected<
        typename std::invoke_result_t<Save, const quillpost_contracts::identity::Fingerprint&>::value_type,
        CoreError> {
  const auto bytes =
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto blob = quillpost_store::blobs::put_blob(store, bytes);
  if (!blob) return std::unexpected(storage_error_to_core(blob.error()));
  auto saved = std::forward<Save>(save)(*blob);
  if (!saved) {
    (void)quillpost_store::blobs::release_blob(store, *blob);
    return std::unexpected(storage_error_to_core(saved.error()));
  }
  return std::move(*saved);
}

/// Asks for a sync of `account` after one of its items changed; nothing for Local Folders. The change
/// waits in the store as a pending operation, so a failed request only delays its replay.
boost::asio::awaitable<void> sync_after_change(Core core, quillpost_contracts::identity::LocalId account);

}  // namespace quillpost_core::collaboration_items
