#include "quillpost_agents/transport/jsonrpc.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_core/object/core_error_json.hpp"

namespace quillpost_agents::transport {

namespace {

using nlohmann::json;

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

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
  return quillpost_contracts::json::parse_limited(body, kMaxMessageNesting, kMaxMessageValues);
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
