// Fuzz target for the readers of what agents and the settings window send: the JSON-RPC envelope, the grant
// input and the grant journal text. Any bytes give a value or a refusal, never a crash (however deep they
// nest); a grant text that reads writes back to the same bytes' meaning (written again, it reads to the same
// grant).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "quillpost_agents/grant.hpp"
#include "quillpost_agents/transport/jsonrpc.hpp"

namespace agents = quillpost_agents;
namespace transport = quillpost_agents::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto message = transport::parse_message(text)) {
    auto read = transport::read_jsonrpc_request(*message);
    if (auto* request = std::get_if<transport::JsonRpcRequest>(&read)) {
      if (!request->params.is_object() || !(request->id.is_string() || request->id.is_number_integer()))
        std::abort();
      // What the server does next with a message it read: copy, compare and write it out.
      const nlohmann::json copy = request->params;
      if (copy != request->params) std::abort();
      (void)transport::tool_call_result(copy, false).dump();
    }
    if (auto input = agents::grant_input_from_value(*message)) (void)agents::validate_grant_input(*input);
  }
  if (auto grant = agents::read_grant_json(text)) {
    const std::string written = agents::write_grant_json(*grant);
    auto again = agents::read_grant_json(written);
    if (!again || !(*again == *grant) || agents::write_grant_json(*again) != written) std::abort();
  }
  return 0;
}
