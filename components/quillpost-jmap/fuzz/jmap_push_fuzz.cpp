// Any bytes as the body of the JMAP push channel, cut into chunks as a connection might deliver it: the first
// byte of the input sets the chunk size (1 to 65536 bytes, on a logarithmic scale), the rest is the stream.
// A stream that fits the reader's buffer gives in chunks the signals and the failure it gives when read
// whole; a longer one may fail whole where its chunks fit beside the bytes held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "push_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = std::size_t{1} << (data[0] % 17);
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  quillpost_jmap::push::EventStreamReader whole({"u1", "u2"});
  const auto at_once = whole.feed(stream);
  quillpost_jmap::push::EventStreamReader reader({"u1", "u2"});
  std::size_t signals = 0;
  std::optional<quillpost_jmap::push::ProviderError> failure;
  while (!stream.empty()) {
    const auto piece = stream.substr(0, chunk);
    stream.remove_prefix(piece.size());
    auto read = reader.feed(piece);
    // A signal is one event, and every event ends with an empty line: at most one per two bytes read.
    if (read.signals > piece.size()) std::abort();
    signals += read.signals;
    if (read.failure) {
      failure = read.failure;
      if (reader.feed("event: state\ndata: {\"changed\":{\"u1\":{\"Email\":\"s\"}}}\n\n").signals != 0)
        std::abort();
      break;
    }
  }
  if (size - 1 > quillpost_jmap::push::kPushLineLimit) return 0;
  if (signals != at_once.signals) std::abort();
  if (failure != at_once.failure) std::abort();
  return 0;
}
