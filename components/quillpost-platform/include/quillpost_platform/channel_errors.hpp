#pragma once
// Error values of the channels (broadcast, mpsc, oneshot, watch).

#include <cstdint>
#include <utility>

namespace quillpost_platform {

// Why a receive gave no value.
struct RecvError {
  enum class Kind {
    Lagged,     // broadcast only: the receiver fell more than `capacity` behind and lost `missed` values;
                // the next receive continues from the oldest value still retained
    Closed,     // every sender is gone and nothing is left to receive
    Empty,      // try_recv only: nothing to receive now
    Cancelled,  // the awaiting receive was cancelled; nothing was consumed
  };
  Kind kind = Kind::Closed;
  std::uint64_t missed = 0;  // Lagged only

  static RecvError lagged(std::uint64_t missed) { return {Kind::Lagged, missed}; }
  static RecvError closed() { return {Kind::Closed, 0}; }
  static RecvError empty() { return {Kind::Empty, 0}; }
  static RecvError cancelled() { return {Kind::Cancelled, 0}; }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

// A send that could not deliver gives its value back.
template <typename T>
struct SendError {
  enum class Kind {
    Closed,     // no receiver (broadcast: none subscribed; mpsc, oneshot: receiver gone)
    Full,       // try_send only: the bounded channel is full
    Cancelled,  // the awaiting send was cancelled before a slot was free
  };
  Kind kind = Kind::Closed;
  T value;
};

}  // namespace quillpost_platform
