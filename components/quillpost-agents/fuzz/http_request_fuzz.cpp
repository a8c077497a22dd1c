// Fuzz target for the agent endpoint's HTTP request reader: any bytes must end in a request, a failure or a
// wish for more, never a crash, and the reader keeps its contract whatever the split of the bytes:
// - while it wants more it has used every byte it was given, and once the input ended it wants no more;
// - once it read a request or failed it takes no further byte;
// - the outcome (the state, the failure text, the request) does not depend on where the bytes were split;
// - a request read used exactly its own bytes: the same count in every split, a head within its budget and
//   the announced body, and those bytes alone read the same request (what follows is the next request's).
//   After a failure the count is not looked at: the connection is answered once and closed.
// A body read as the server reads a message, however deep it nests, writes out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillpost_agents/transport/http_request.hpp"
#include "quillpost_agents/transport/jsonrpc.hpp"

namespace transport = quillpost_agents::transport;
using State = transport::HttpRequestReader::State;

namespace {

struct Outcome {
  State state;
  std::size_t used;
  std::string error;
  transport::HttpRequest request;
};

void check(bool holds) {
  if (!holds) std::abort();
}

Outcome read(std::string_view bytes, std::size_t split, bool finish) {
  transport::HttpRequestReader reader;
  std::size_t used = reader.feed(bytes.substr(0, split));
  if (reader.state() == State::NeedMore) {
    check(used == split);
    used += reader.feed(bytes.substr(split));
  }
  check(used <= bytes.size());
  if (reader.state() == State::NeedMore) {
    check(used == bytes.size());
  } else {
    const std::string error = reader.error();
    const State state = reader.state();
    check(reader.feed("GET / HTTP/1.1\r\n") == 0 && reader.state() == state && reader.error() == error);
  }
  if (finish) {
    reader.finish();
    check(reader.state() != State::NeedMore);
  }
  return {reader.state(), used, reader.error(), reader.request()};
}

bool same_request(const transport::HttpRequest& a, const transport::HttpRequest& b) {
  return a.method == b.method && a.target == b.target && a.headers == b.headers && a.body == b.body;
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
    check(whole.state == parts.state && whole.error == parts.error);
    if (whole.state != State::Done) continue;
    const auto& request = whole.request;
    check(whole.used == parts.used && same_request(request, parts.request));
    check(request.body.size() <= transport::kMaxRequestBodyBytes &&
          whole.used <= transport::kMaxHeadBytes + request.body.size());
    const Outcome own = read(bytes.substr(0, whole.used), whole.used, false);
    check(own.state == State::Done && own.used == whole.used && same_request(request, own.request));
    // The body read as the server reads it, and written out again.
    if (auto message = transport::parse_message(request.body)) (void)message->dump();
  }
  return 0;
}
