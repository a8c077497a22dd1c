#pragma once
// What the stored appointment, contact and task rows share: the account kinds that take local changes of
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

/// The condition that keeps rows of an account being removed out of a query joined with `accounts`.
inline constexpr std::string_view kNotRemoved =
    "NOT EXISTS(SELECT 1 FROM settings WHERE key='internal.account_removal.'||accounts.id)";

inline BlobParam revision_param(const quillpost_contracts::identity::Fingerprint& f) {
  return BlobParam{std::span<const std::uint8_t>(f.bytes)};
}

}  // namespace quillpost_store::collaboration_rows
