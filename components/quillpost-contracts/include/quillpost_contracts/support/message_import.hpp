#pragma once
// The input of a message import.

#include <string>
#include <string_view>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/support/message_meta.hpp"
#include "quillpost_contracts/support/shared_bytes.hpp"

namespace quillpost_contracts::support {

/// A staged message to import into a folder. Passed by value; it has no JSON form (the raw bytes
/// need not be text).
struct MessageImport {
  /// The message's raw RFC 5322 bytes, held once and handed on without a copy (null reads as empty).
  SharedBytes raw;
  /// The SHA-256 digest of `raw`; the provider refuses the import when the bytes do not match.
  identity::Fingerprint fingerprint;
  /// Arrival time, flags and keywords to give the imported copy.
  MessageMeta meta;

  /// Whether `fingerprint` is the digest of `raw`.
  bool fingerprint_matches() const { return identity::fingerprint_of(bytes()) == fingerprint; }
  /// The bytes of `raw`, empty when it is null.
  std::string_view bytes() const { return raw ? std::string_view(*raw) : std::string_view(); }

  /// The bytes of `raw` are compared, not the buffers.
  friend bool operator==(const MessageImport& a, const MessageImport& b) {
    return a.bytes() == b.bytes() && a.fingerprint == b.fingerprint && a.meta == b.meta;
  }
};

}  // namespace quillpost_contracts::support
