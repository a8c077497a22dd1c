#pragma once
// What the stored appointment and contact rows share: the account kinds that take local changes of
// collaboration items, and the blob parameter of a revision.

#include <cstdint>
#include <span>
#include <string_view>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_store/statement.hpp"

namespace quillpost_store::collaboration_rows {

/// Local Folders, and the server kinds whose synchronisation replays queued item changes.
inline bool takes_local_changes(std::string_view kind) {
  return kind == "local" || kind == "corvane" || kind == "ews" || kind == "gmail" || kind == "caldav";
}

inline BlobParam revision_param(const quillpost_contracts::identity::Fingerprint& f) {
  return BlobParam{std::span<const std::uint8_t>(f.bytes)};
}

}  // namespace quillpost_store::collaboration_rows
