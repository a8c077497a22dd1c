#include "call.hpp"

#include <set>
#include <string>
#include <utility>

#include "bridge_state.hpp"
#include "command_table.hpp"
#include "quillpost_contracts/json/writer.hpp"

namespace quillpost_ipc::commands {

namespace {

using quillpost_contracts::json::TextReader;
using quillpost_contracts::json::ValueKind;

// Reads over one value (already known to be well formed and within the nesting limit); `repeats` becomes
// true when an object in it gives a key twice.
bool walk_value(TextReader& reader, bool& repeats) {
  ValueKind kind{};
  if (!reader.peek(kind)) return false;
  if (kind == ValueKind::object) {
    if (!reader.enter_object()) return false;
    std::set<std::string, std::less<>> keys;
    for (;;) {
      bool more = false;
      std::string_view key;
      if (!reader.next_key(more, key)) return false;
      if (!more) break;
      if (!keys.emplace(key).second) repeats = true;
      if (!walk_value(reader, repeats)) return false;
    }
    return reader.finish_object();
  }
  if (kind == ValueKind::array) {
    if (!reader.enter_array()) return false;
    for (;;) {
      bool more = false;
      if (!reader.next_element(more)) return false;
      if (!more) break;
      if (!walk_value(reader, repeats)) return false;
    }
    return reader.finish_array();
  }
  return reader.skip_value();
}

}  // namespace

std::string camel_key(std::string_view snake) {
  std::string key;
  key.reserve(snake.size());
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = false;
    key.push_back(c);
  }
  return key;
}

std::string shown_command_name(std::string_view command) {
  if (command.find('.') == std::string_view::npos) return std::string(command);
  std::string shown;
  shown.reserve(command.size() + 2);
  shown.push_back('"');
  shown.append(command);
  shown.push_back('"');
  return shown;
}

std::string invalid_args_text(std::string_view key, std::string_view shown_command, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key);
  text.append("` for command `");
  text.append(shown_command);
  text.append("`: ");
  text.append(reason);
  return text;
}

std::string missing_key_text(std::string_view shown_command, std::string_view key) {
  std::string text = "command ";
  text.append(shown_command);
  text.append(" missing required key ");
  text.append(key);
  return text;
}

std::string bytes_payload_text(std::string_view shown_command, std::string_view key) {
  std::string text = "command ";
  text.append(shown_command);
  text.append(" expected a value for key ");
  text.append(key);
  text.append(" but the IPC call used a bytes payload");
  return text;
}

std::string missing_core_text(std::string_view command) {
  std::string text = "command ";
  text.append(command);
  text.append(" needs the shared state `core`, which is not registered yet");
  return text;
}

std::string missing_runtime_text(std::string_view command) {
  std::string text = "command ";
  text.append(command);
  text.append(" needs the shared state `runtime`, which is not registered yet");
  return text;
}

Call::Call(std::shared_ptr<BridgeState> state, const CommandEntry* entry, std::string window,
           std::string_view payload_text, Resolver resolve)
    : state_(std::move(state)), entry_(entry), window_(std::move(window)), resolve_(std::move(resolve)) {
  if (payload_text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    payload_.emplace(nullptr);
  } else if (auto tree = quillpost_contracts::json::parse_tree(payload_text)) {
    payload_.emplace(std::move(*tree));
    if (payload_->is_object()) note_repeated_keys(payload_text);
  }
}

void Call::note_repeated_keys(std::string_view payload_text) {
  TextReader reader(payload_text);
  ValueKind kind{};
  if (!reader.peek(kind) || kind != ValueKind::object || !reader.enter_object()) return;
  for (;;) {
    bool more = false;
    std::string_view read_key;
    if (!reader.next_key(more, read_key) || !more) return;
    std::string key(read_key);
    const std::size_t start = reader.position();
    bool repeats = false;
    if (!walk_value(reader, repeats)) return;
    if (repeats) {
      repeating_values_[key] = std::string(payload_text.substr(start, reader.position() - start));
    } else {
      repeating_values_.erase(key);  // the tree holds this later value
    }
  }
}

std::string_view Call::command() const { return entry_->name; }

std::string_view Call::param_name(std::size_t index) const {
  return index < entry_->param_count ? entry_->params[index] : std::string_view{};
}

std::optional<quillpost_core::Core> Call::core() {
  auto core = state_->core();
  if (!core) reject_text(missing_core_text(command()));
  return core;
}

Call::Lookup Call::lookup(std::string_view key, const nlohmann::json*& value) const {
  if (!payload_) return Lookup::bytes;
  if (!payload_->is_object()) return Lookup::absent;
  const auto& members = payload_->get_ref<const nlohmann::json::object_t&>();
  auto it = members.find(std::string(key));
  if (it == members.end()) return Lookup::absent;
  value = &it->second;
  return Lookup::present;
}

void Call::fail_arg(std::string_view key, std::string_view reason) {
  reject_text(invalid_args_text(key, shown_command_name(command()), reason));
}

void Call::resolve_json(std::string json) {
  if (answered_) return;
  answered_ = true;
  resolve_(Reply{true, std::move(json)});
}

void Call::reject_text(std::string_view text) {
  if (answered_) return;
  answered_ = true;
  std::string json;
  quillpost_contracts::json::write_string(json, text);
  resolve_(Reply{false, std::move(json)});
}

void Call::reject(const quillpost_core::CoreError& error) {
  if (answered_) return;
  answered_ = true;
  resolve_(Reply{false, quillpost_contracts::json::to_json_text(error)});
}

void Call::reject_unsupported() {
  std::string message = "Not supported: ";
  message.append(command());
  message.append(" is not available in Phase 0");
  reject(quillpost_core::core_error("Unsupported", message, false));
}

}  // namespace quillpost_ipc::commands
