#pragma once
// The reader of the JMAP push channel's body: an event stream (text/event-stream) of StateChange events
// (RFC 8620 section 7.3), read chunk by chunk as it arrives. A "state" event that names mail data of one of
// the session's accounts is a change signal; anything that breaks the stream's rules ends it.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quillpost_contracts/provider/provider_error.hpp"

namespace quillpost_jmap::push {

using quillpost_contracts::provider::ProviderError;

/// The most bytes held of lines not yet complete together with a new chunk, and the most data of one event.
inline constexpr std::size_t kPushLineLimit = 65536;
inline constexpr std::size_t kPushEventLimit = 65536;

/// What one chunk brought: the change signals of its complete events, and the failure that ends the stream
/// after them (Protocol "Mail push stream is not UTF-8", "Mail push line exceeds its size limit", "Mail push
/// event exceeds its size limit" or "Malformed mail push event").
struct PushChunk {
  std::size_t signals = 0;
  std::optional<ProviderError> failure;
};

class EventStreamReader {
 public:
  /// `accounts`: the JMAP account ids of the session the channel was opened for.
  explicit EventStreamReader(std::set<std::string> accounts) : accounts_(std::move(accounts)) {}

  /// Reads the next chunk of the body. After a failure the reader takes nothing more.
  PushChunk feed(std::string_view chunk);

 private:
  std::optional<ProviderError> line(std::string_view text, std::size_t& signals);
  std::optional<ProviderError> dispatch(std::size_t& signals);

  std::set<std::string> accounts_;
  std::string pending_;
  std::string event_type_;
  std::string data_;
  bool failed_ = false;
};

}  // namespace quillpost_jmap::push
