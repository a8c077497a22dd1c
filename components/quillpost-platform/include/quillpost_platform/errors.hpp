#pragma once
// Small error values shared by the runtime primitives.

namespace quillpost_platform {

// The awaiting operation was cancelled (Asio cancellation slot, with_timeout, with_cancellation) before it
// completed. A cancelled wait never consumes what it waited for (lock, permit, value).
struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) = default;
};

// with_timeout: the deadline passed before the operation completed.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

}  // namespace quillpost_platform
