#pragma once
// A message's current state on its server.

#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/support/shared_bytes.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_contracts::support {

/// The answer of `refresh_message_state` and `find_messages`: the message's bytes with its flags,
/// keywords and arrival time as the server has them, and the folders that hold it. It has no
/// JSON form (the raw bytes need not be text).
struct MessageState {
  /// The message's raw RFC 5322 bytes, held once and handed on without a copy; null or empty when
  /// the provider does not download them here.
  SharedBytes raw;
  DateTime received_at;
  model::Flags flags;
  std::vector<std::string> keywords;
  /// The folders that hold the message, in the provider's order.
  std::vector<identity::RemoteRef> folders;

  /// The bytes of `raw`, empty when it is null.
  std::string_view bytes() const { return raw ? std::string_view(*raw) : std::string_view(); }

  /// The bytes of `raw` are compared, not the buffers.
  friend bool operator==(const MessageState& a, const MessageState& b) {
    return a.bytes() == b.bytes() && a.received_at == b.received_at && a.flags == b.flags &&
           a.keywords == b.keywords && a.folders == b.folders;
  }
};

}  // namespace quillpost_contracts::support
