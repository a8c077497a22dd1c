/*
 * Reads JSON through the library's event interface and writes escaped JSON strings. The parser
 * calls StrictBuilder for each event; a handler that returns false ends the parse, and
 * parse_strict_json then answers none, so a partly built value is never handed out.
 */
#include "strict_json.hpp"

#include <string>
#include <vector>

#include "quillpost_contracts/json/limited_parse.hpp"

namespace quillpost_agents::detail {

namespace {

using nlohmann::json;

// Builds the value like the library's own reader, but stops at a repeated member name.
class StrictBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(number_integer_t v) { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
  bool number_float(number_float_t v, const string_t& /*text*/) { return put(json(v)); }
  bool string(string_t& v) { return put(json(std::move(v))); }
  bool binary(binary_t& /*v*/) { return false; }
  bool start_object(std::size_t /*size*/) { return open(json::object()); }
  bool key(string_t& k) {
    json& object = *stack_.back();
    // Checked when the name arrives, before its value could overwrite the earlier one.
    if (object.contains(k)) return false;
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) { return open(json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) {
    return false;
  }

  json take() { return std::move(root_); }

 private:
  // Stores a value where the parse stands and returns its address. One key_ suffices for all
  // levels, because a nested object is placed in its slot before its own names replace the key.
  json* place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json value) {
    // The stack size is the number of open containers, so at the limit another array or object is
    // refused while plain values still fit.
    if (stack_.size() >= quillpost_contracts::json::kMaxNesting) return false;
    stack_.push_back(place(std::move(value)));
    return true;
  }

  json root_;
  // Points into root_. A parent array gains elements only after its open child is popped, so
  // growth never leaves a stale pointer here.
  std::vector<json*> stack_;
  std::string key_;
};

}  // namespace

std::optional<json> parse_strict_json(std::string_view text) {
  StrictBuilder builder;
  try {
    // The final true makes the parser reject text after the value.
    if (!json::sax_parse(text, &builder, json::input_format_t::json, true)) return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return builder.take();
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall under the 0x20
    // test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Two hex digits suffice below 0x20: 0x1F gives 1 and f, completing 001f.
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace quillpost_agents::detail
