// The JMAP push channel's event-stream reader.

#include "push_reader.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "protocol_errors.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_jmap::push {

using quillpost_jmap::errors::protocol;

// Signals counted before a failure stay in the returned chunk, so changes already read still reach
// the caller. Because the held bytes and the new chunk must fit kPushLineLimit together, pending_
// stays within that limit and the unsigned subtraction below cannot wrap.
PushChunk EventStreamReader::feed(std::string_view chunk) {
  PushChunk out;
  if (failed_) return out;
  const auto fail = [&](ProviderError error) {
    failed_ = true;
    pending_.clear();
    data_.clear();
    out.failure = std::move(error);
    return out;
  };
  // The bytes held and the new chunk must fit the buffer together; a chunk that does not is refused whole,
  // whatever lines it holds.
  if (chunk.size() > kPushLineLimit - pending_.size())
    return fail(protocol("Mail push line exceeds its size limit"));
  while (!chunk.empty()) {
    const std::size_t end = chunk.find('\n');
    const std::size_t taken = end == std::string_view::npos ? chunk.size() : end + 1;
    // The tail without a newline waits for later chunks: "data: {" followed by "}" and a newline
    // is read as the one line "data: {}".
    if (end == std::string_view::npos) {
      pending_.append(chunk);
      break;
    }
    std::string joined;
    std::string_view text = chunk.substr(0, taken);
    if (!pending_.empty()) {
      joined = std::exchange(pending_, std::string());
      joined.append(text);
      text = joined;
    }
    chunk.remove_prefix(taken);
    if (auto error = line(text, out.signals)) return fail(std::move(*error));
  }
  return out;
}

std::optional<ProviderError> EventStreamReader::line(std::string_view text, std::size_t& signals) {
  // The check needs a complete line: a character whose bytes are split between two chunks has been
  // joined again by the time it gets here.
  if (!quillpost_platform::unicode::is_utf8(text)) return protocol("Mail push stream is not UTF-8");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return dispatch(signals);
  if (text.front() == ':') return std::nullopt;
  // A line without a colon is a field name with an empty value. With a colon, one space after it
  // is dropped and further spaces stay in the value.
  const std::size_t colon = text.find(':');
  const std::string_view field = text.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "data") {
    if (data_.size() + value.size() + 1 > kPushEventLimit)
      return protocol("Mail push event exceeds its size limit");
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    event_type_ = value;
  }
  return std::nullopt;
}

std::optional<ProviderError> EventStreamReader::dispatch(std::size_t& signals) {
  // Both fields are emptied before any early return, so nothing of an ignored event is carried
  // into the next one.
  const std::string type = std::exchange(event_type_, std::string());
  const std::string data = std::exchange(data_, std::string());
  // Pings, events of other types and events without data say nothing about mail.
  if (type != "state" || data.empty()) return std::nullopt;
  const nlohmann::json value = quillpost_contracts::json::parse_limited_or_discarded(data);
  if (value.is_discarded()) return protocol("Malformed mail push event");
  if (!value.is_object()) return std::nullopt;
  const auto changed = value.find("changed");
  if (changed == value.end() || !changed->is_object()) return std::nullopt;
  // An event adds at most one signal: a change in two known accounts counts once, and an account
  // outside accounts_ is passed over.
  for (const auto& [account, types] : changed->items()) {
    if (!accounts_.contains(account) || !types.is_object()) continue;
    if (types.contains("Email") || types.contains("Mailbox") || types.contains("Thread")) {
      ++signals;
      break;
    }
  }
  return std::nullopt;
}

}  // namespace quillpost_jmap::push
