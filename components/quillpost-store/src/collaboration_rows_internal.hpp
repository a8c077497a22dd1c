#pragma once
// What the stored appointment, contact and task rows share: whether an account takes local changes of
// collaboration items, and the blob parameter of a revision.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/provider/local_storage.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_store/parts/blobs.hpp"
#include "quillpost_store/parts/statement.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_error.hpp"

namespace quillpost_store::collaboration_rows {

/// Whether items of an account of the stored kind `kind` may be changed here (the kind's record says);
/// an unknown stored kind may not.
inline bool takes_local_changes(std::string_view kind) {
  const auto known = quillpost_contracts::model::account_kind_from_store_text(kind);
  return known && quillpost_contracts::provider::behaviour_of(*known).takes_local_item_changes;
}

/// The condition that keeps rows of an account being removed out of a query joined with `accounts`.
inline constexpr std::string_view kNotRemoved =
    "NOT EXISTS(SELECT 1 FROM settings WHERE key='internal.account_removal.'||accounts.id)";

inline BlobParam revision_param(const quillpost_contracts::identity::Fingerprint& f) {
  return BlobParam{std::span<const std::uint8_t>(f.bytes)};
}

/// Stores `text` as a blob and hands it to `write` (returning the Local Folders item it wrote or kept);
/// the blob's reference goes back when the write fails or keeps the stored item.
template <class Write>
std::expected<quillpost_contracts::provider::LocalItemWritten, StoreError> write_with_item_blob(
    const Store& store, std::string_view text, Write&& write) {
  const auto bytes =
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto blob = QP_TRY(blobs::put_blob(store, bytes));
  auto result = write(blob);
  if (!result || !result->written) {
    QP_CHECK(blobs::release_blob(store, blob));
  }
  return result;
}

}  // namespace quillpost_store::collaboration_rows
