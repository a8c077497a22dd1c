#pragma once
// The input of a message import.

#include <string>

#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/support/message_meta.hpp"

namespace quillpost_contracts::support {

/// A staged message to import into a folder. Passed by value; it has no JSON form (the raw bytes
/// need not be text).
struct MessageImport {
  /// The message's raw RFC 5322 bytes.
  std::string raw;
  /// The SHA-256 digest of `raw`; the provider refuses the import when the bytes do not match.
  identity::Fingerprint fingerprint;
  /// Arrival time, flags and keywords to give the imported copy.
  MessageMeta meta;

  /// Whether `fingerprint` is the digest of `raw`.
  bool fingerprint_matches() const { return identity::fingerprint_of(raw) == fingerprint; }

  friend bool operator==(const MessageImport&, const MessageImport&) = default;
};

}  // namespace quillpost_contracts::support
