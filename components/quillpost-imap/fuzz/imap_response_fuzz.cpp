// libFuzzer target: the IMAP response parser and the SMTP reply parser on arbitrary bytes.
// Every input must end in NeedMore, responses or a ParseError, within the parser's limits. The input
// is parsed whole and again in chunks cut at points taken from its first byte, and both readings must
// agree, so that a reply split by the network never reads differently.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quillpost_connection/wire/smtp_reply.hpp"
#include "quillpost_imap/wire/response_parser.hpp"

using namespace quillpost_imap::wire;
using namespace quillpost_connection::wire;

namespace {

struct Outcome {
  std::vector<Response> responses;
  bool failed = false;
};

Outcome parse_stream(std::span<const std::byte> data, std::size_t chunk) {
  Outcome out;
  ResponseParserState state;
  state.limits.max_line = 4096;
  state.limits.max_literal = 8192;
  state.limits.max_response = 16384;
  std::size_t start = 0;  // first byte of the response being read
  std::size_t end = std::min(data.size(), chunk);
  for (;;) {
    auto step = parse_response(data.subspan(start, end - start), state);
    if (!step) {
      out.failed = true;
      return out;
    }
    if (auto* parsed = std::get_if<Parsed>(&*step)) {
      if (parsed->consumed == 0 || parsed->consumed > end - start) std::abort();
      for (const auto& name : capabilities_of(parsed->response)) (void)name;
      out.responses.push_back(std::move(parsed->response));
      start += parsed->consumed;
      continue;
    }
    if (end == data.size()) return out;
    end = std::min(data.size(), end + chunk);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const auto data = std::as_bytes(std::span(bytes, size));
  const std::size_t chunk = size == 0 ? 1 : (bytes[0] % 13) + 1;
  const Outcome whole = parse_stream(data, data.size() == 0 ? 1 : data.size());
  const Outcome pieces = parse_stream(data, chunk);
  // A split stream gives the same responses up to the first error.
  const std::size_t common = std::min(whole.responses.size(), pieces.responses.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (!(whole.responses[i] == pieces.responses[i])) std::abort();
  }
  if (!whole.failed && !pieces.failed && whole.responses.size() != pieces.responses.size()) std::abort();

  std::size_t pos = 0;
  while (pos < size) {
    auto reply = parse_smtp_reply(data.subspan(pos));
    if (!reply || std::holds_alternative<NeedMore>(*reply)) break;
    const auto& parsed = std::get<ParsedReply>(*reply);
    if (parsed.consumed == 0 || parsed.consumed > size - pos) std::abort();
    (void)ehlo_extensions(parsed.reply);
    pos += parsed.consumed;
  }
  return 0;
}
