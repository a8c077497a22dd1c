#pragma once
// What the offline body downloads (offline_bodies.cpp) and the downloads on demand (on_demand_download.cpp)
// share: the parse and commit of a fetched message (downloaded_messages.cpp).

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_store/folder_store.hpp"
#include "quillpost_store/mail_store.hpp"
#include "quillpost_sync/sync_error.hpp"

namespace quillpost_sync::mail {

template <class T>
using BodyResult = std::expected<T, SyncError>;

/// A fetched message parsed into what its body commit needs.
struct ParsedOfflineBody {
  quillpost_store::SearchDocument terms;
  std::optional<std::vector<quillpost_contracts::model::AttachmentMeta>> attachments;
  quillpost_contracts::identity::Fingerprint address;  // the SHA-256 of the raw bytes, from the parse
};

BodyResult<ParsedOfflineBody> parse_offline_body(const quillpost_contracts::model::Folder& folder,
                                                 const quillpost_store::message_rows::MessageRow& row,
                                                 const std::string& raw);

inline std::span<const std::uint8_t> offline_body_bytes(const std::string& raw) {
  return {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()};
}

}  // namespace quillpost_sync::mail
