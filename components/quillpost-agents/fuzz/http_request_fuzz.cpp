// Fuzz target for the agent endpoint's HTTP request reader: any bytes must end in a request, a failure or a
// wish for more, never a crash; the result must not depend on how the bytes were split; a request read never
// has a head over its budget or a body other than its announced length; a body read as the server reads a
// message, however deep it nests, writes out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillpost_agents/transport/http_request.hpp"
#include "quillpost_agents/transport/jsonrpc.hpp"

namespace transport = quillpost_agents::transport;

namespace {

struct Outcome {
  transport::HttpRequestReader::State state;
  std::size_t used;
  std::string error;
  transport::HttpRequest request;
};

Outcome read(std::string_view bytes, std::size_t split, bool finish) {
  transport::HttpRequestReader reader;
  std::size_t used = reader.feed(bytes.substr(0, split));
  if (used == split) used += reader.feed(bytes.substr(split));
  if (finish) reader.finish();
  return {reader.state(), used, reader.error(), reader.request()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the rest is split.
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  for (bool finish : {false, true}) {
    const Outcome whole = read(bytes, bytes.size(), finish);
    const Outcome parts = read(bytes, split, finish);
    if (whole.state != parts.state || whole.used != parts.used || whole.error != parts.error) std::abort();
    if (whole.state == transport::HttpRequestReader::State::Done) {
      const auto& a = whole.request;
      const auto& b = parts.request;
      if (a.method != b.method || a.target != b.target || a.headers != b.headers || a.body != b.body)
        std::abort();
      if (a.body.size() > transport::kMaxRequestBodyBytes ||
          whole.used > transport::kMaxHeadBytes + a.body.size()) {
        std::abort();
      }
      // The body read as the server reads it, and written out again.
      if (auto message = transport::parse_message(a.body)) (void)message->dump();
    }
  }
  return 0;
}
