#pragma once
// A message's current state on its server.

#include <string>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_contracts::support {

/// The answer of `refresh_message_state` and `find_messages`: the message's bytes with its flags,
/// keywords and arrival time as the server has them, and the folders that hold it. It has no
/// JSON form (the raw bytes need not be text).
struct MessageState {
  /// The message's raw RFC 5322 bytes; empty when the provider does not download them here.
  std::string raw;
  DateTime received_at;
  model::Flags flags;
  std::vector<std::string> keywords;
  /// The folders that hold the message, in the provider's order.
  std::vector<identity::RemoteRef> folders;

  friend bool operator==(const MessageState&, const MessageState&) = default;
};

}  // namespace quillpost_contracts::support
