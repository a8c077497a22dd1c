#include "quillpost_agents/transport/jsonrpc.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_core/object/core_error_json.hpp"

namespace quillpost_agents::transport {

namespace {

using nlohmann::json;

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

// What a message's tree cannot hold of its tool arguments, found in the message's text: among the members of
// the arguments, the whole numbers written beyond 64 bits (the tree holds them as fractions) and zeros
// written with a sign (the tree holds them as 0); and, inside a "draft" argument, a member name
// given twice in one object (the tree keeps one of them).
class ArgumentTextFacts {
 public:
  std::vector<json::json_pointer> wide_whole_numbers;
  std::vector<json::json_pointer> signed_zeros;
  bool draft_name_twice = false;

  bool null() { return value(); }
  bool boolean(bool /*value*/) { return value(); }
  bool number_integer(json::number_integer_t number) {
    // Only "-0" gives a negative-signed zero; the tree holds it as a plain 0.
    if (number == 0 && argument_member()) signed_zeros.push_back(pointer());
    return value();
  }
  bool number_unsigned(json::number_unsigned_t /*value*/) { return value(); }
  bool number_float(json::number_float_t /*value*/, const std::string& text) {
    const bool digits_only =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits_only && argument_member()) wide_whole_numbers.push_back(pointer());
    return value();
  }
  bool string(std::string& /*value*/) { return value(); }
  bool binary(json::binary_t& /*value*/) { return value(); }
  bool start_object(std::size_t /*size*/) {
    frames_.emplace_back().object = true;
    return true;
  }
  bool key(std::string& name) {
    Frame& top = frames_.back();
    top.name = name;
    if (within_draft() && !top.names.insert(name).second) draft_name_twice = true;
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return value();
  }
  bool start_array(std::size_t /*size*/) {
    frames_.emplace_back().object = false;
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return value();
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) {
    return false;
  }

 private:
  struct Frame {
    bool object = true;
    std::string name;             // of the member being read, in an object
    std::size_t index = 0;        // of the element being read, in an array
    std::set<std::string> names;  // every member name met so far, in an object of a draft
  };

  // A value ended: an array moves on to its next element.
  bool value() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }
  // Under {"params": {"arguments": ...}}, `depth` frames deep.
  bool under(std::size_t depth, std::string_view last) const {
    return frames_.size() >= depth && frames_[0].object && frames_[0].name == "params" && frames_[1].object &&
           frames_[1].name == "arguments" && (last.empty() || (frames_[2].object && frames_[2].name == last));
  }
  // A member of the arguments object itself.
  bool argument_member() const { return frames_.size() == 3 && frames_[2].object && under(3, {}); }
  bool within_draft() const { return under(4, "draft"); }
  json::json_pointer pointer() const {
    json::json_pointer at;
    for (const Frame& frame : frames_) at /= frame.object ? frame.name : std::to_string(frame.index);
    return at;
  }

  std::vector<Frame> frames_;
};

// Gives the tree what the text said. A whole number beyond 64 bits becomes NaN, which no JSON text can
// write, so that the argument rules tell it from a fraction or an exponent form; "-0" becomes the signed
// fraction it was written as, which no rule reads as an integer. A draft that names a member
// twice keeps its names but loses every value, so that its reader refuses it as it refuses any draft it
// cannot read.
void apply_argument_text_facts(std::string_view body, json& message) {
  ArgumentTextFacts facts;
  try {
    if (!json::sax_parse(body, &facts, json::input_format_t::json, /*strict=*/true)) return;
  } catch (const json::exception&) {
    return;
  }
  for (const auto& at : facts.wide_whole_numbers) {
    if (message.contains(at)) message[at] = std::numeric_limits<double>::quiet_NaN();
  }
  for (const auto& at : facts.signed_zeros) {
    if (message.contains(at)) message[at] = -0.0;
  }
  if (!facts.draft_name_twice) return;
  const json::json_pointer draft("/params/arguments/draft");
  if (!message.contains(draft)) return;
  for (auto& member : message[draft]) member = nullptr;
}

}  // namespace

json jsonrpc_error(json id, int code, std::string_view message) {
  return json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"error", {{"code", code}, {"message", message}}}};
}

json jsonrpc_result(json id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}};
}

json tool_call_result(json value, bool is_error) {
  json structured = value.is_object() ? std::move(value) : json{{"data", std::move(value)}};
  std::string text = structured.dump(-1, ' ', false, json::error_handler_t::replace);
  return json{{"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})},
              {"structuredContent", std::move(structured)},
              {"isError", is_error}};
}

bool is_supported_protocol_version(std::string_view version) {
  return version == "2025-11-25" || version == "2025-06-18" || version == "2025-03-26" ||
         version == "2024-11-05";
}

bool is_notification(const json& message) {
  return message.is_object() && message.contains("jsonrpc") && message["jsonrpc"] == "2.0" &&
         !message.contains("id");
}

std::expected<json, quillpost_contracts::json::ParseRefusal> parse_message(std::string_view body) {
  auto message = quillpost_contracts::json::parse_limited(body, kMaxMessageNesting, kMaxMessageValues);
  if (message) apply_argument_text_facts(body, *message);
  return message;
}

std::variant<JsonRpcRequest, json> read_jsonrpc_request(const json& message) {
  if (!message.is_object() || !message.contains("jsonrpc") || message["jsonrpc"] != "2.0" ||
      !message.contains("id") || !valid_id(message["id"])) {
    return jsonrpc_error(nullptr, -32600, "Invalid JSON-RPC request");
  }
  JsonRpcRequest request{message["id"], {}, json::object()};
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string())
    return jsonrpc_error(request.id, -32600, "Missing method");
  request.method = method->get<std::string>();
  if (const auto p = message.find("params"); p != message.end()) {
    if (!p->is_object()) return jsonrpc_error(request.id, -32602, "Parameters must be an object");
    request.params = *p;
  }
  return request;
}

boost::asio::awaitable<json> handle_jsonrpc_message(json message, std::string token,
                                                    std::shared_ptr<AgentService> service) {
  auto read = read_jsonrpc_request(message);
  if (auto* refused = std::get_if<json>(&read)) co_return std::move(*refused);
  JsonRpcRequest& request = std::get<JsonRpcRequest>(read);
  json id = request.id;
  const std::string method = request.method;
  json params = std::move(request.params);

  if (method == "ping") co_return jsonrpc_result(id, json::object());
  if (method == "initialize") {
    const auto version = params.find("protocolVersion");
    if (version == params.end() || !version->is_string()) {
      co_return jsonrpc_error(id, -32602, "Missing protocol version");
    }
    const auto client = params.find("clientInfo");
    const auto capabilities = params.find("capabilities");
    if (client == params.end() || !client->is_object() || capabilities == params.end() ||
        !capabilities->is_object()) {
      co_return jsonrpc_error(id, -32602, "Missing client information or capabilities");
    }
    const std::string asked = version->get<std::string>();
    co_return jsonrpc_result(
        id, json{{"protocolVersion",
                  is_supported_protocol_version(asked) ? asked : std::string(kLatestProtocolVersion)},
                 {"capabilities", {{"tools", json::object()}}},
                 {"serverInfo", {{"name", "quillpost"}, {"version", "0.1.0"}}},
                 {"instructions", kServerInstructions}});
  }
  if (method == "tools/list") {
    if (params.contains("cursor"))
      co_return jsonrpc_error(id, -32602, "This tool catalog does not use cursors");
    auto listed = co_await service->list_tools(std::move(token));
    if (!listed) co_return jsonrpc_error(id, -32001, "Agent access was denied");
    co_return jsonrpc_result(id, std::move(*listed));
  }
  if (method == "tools/call") {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) co_return jsonrpc_error(id, -32602, "Missing tool name");
    json arguments = json::object();
    if (const auto a = params.find("arguments"); a != params.end()) arguments = *a;
    if (!arguments.is_object() || name->get_ref<const std::string&>().size() > 128) {
      co_return jsonrpc_error(id, -32602, "Invalid tool arguments");
    }
    auto outcome =
        co_await service->call_tool(std::move(token), name->get<std::string>(), std::move(arguments));
    if (outcome) co_return jsonrpc_result(id, tool_call_result(std::move(*outcome), false));
    co_return jsonrpc_result(
        id, tool_call_result(quillpost_core::core_error_to_json_value(std::move(outcome.error())), true));
  }
  co_return jsonrpc_error(id, -32601, "Method not found");
}

}  // namespace quillpost_agents::transport
