#include "quillpost_desktop/page_call.hpp"

#include <nlohmann/json.hpp>

#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_desktop/window_set.hpp"

namespace quillpost_desktop {

namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto read = quillpost_contracts::json::parse_limited(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}
}  // namespace

std::optional<PageCallSender> page_call_sender(std::string_view message_json) {
  const auto message = parse_json(message_json);
  if (!message || !message->is_object()) return std::nullopt;
  const auto from = message->find("from");
  if (from == message->end() || !from->is_object()) return std::nullopt;
  const auto top = from->find("top");
  const auto url = from->find("url");
  if (top == from->end() || !top->is_boolean() || url == from->end() || !url->is_string())
    return std::nullopt;
  return PageCallSender{top->get<bool>(), url->get<std::string>()};
}

bool from_app_top_frame(std::string_view message_json) {
  const auto sender = page_call_sender(message_json);
  return sender && sender->top && is_app_uri(sender->url);
}

std::expected<PageCall, std::string> parse_page_call(std::string_view message_json) {
  const auto message = parse_json(message_json);
  if (!message || !message->is_object()) return std::unexpected("Malformed command call");
  const auto cmd = message->find("cmd");
  if (cmd == message->end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return std::unexpected("Malformed command call");
  }
  PageCall call;
  call.command = cmd->get<std::string>();
  const auto args = message->find("args");
  if (args == message->end() || args->is_null()) {
    call.args_json = "{}";
  } else if (args->is_object()) {
    call.args_json = args->dump(-1, ' ', false, kReplace);
  } else {
    return std::unexpected("Malformed command call");
  }
  return call;
}

std::string ok_reply(std::string_view result_json) {
  // The result is the program's own text: it is checked to be one JSON value and passed on as it is,
  // without a value tree, so that no cap on what the page sends applies to an answer however large.
  // The check reads without recursion and builds nothing.
  const std::string_view result = result_json.empty() ? std::string_view("null") : result_json;
  if (!nlohmann::json::accept(result)) return error_text_reply("Malformed command result");
  std::string reply = R"({"ok":true,"result":)";
  reply.reserve(reply.size() + result.size() + 1);
  reply.append(result);
  reply.push_back('}');
  return reply;
}

std::string error_reply(std::string_view error_json) {
  const auto error = parse_json(error_json);
  nlohmann::ordered_json reply;
  reply["ok"] = false;
  reply["error"] = error ? *error : nlohmann::json(std::string(error_json));
  return reply.dump(-1, ' ', false, kReplace);
}

std::string error_text_reply(std::string_view text) {
  nlohmann::ordered_json reply;
  reply["ok"] = false;
  reply["error"] = std::string(text);
  return reply.dump(-1, ' ', false, kReplace);
}

}  // namespace quillpost_desktop
