/*
 * Parses JSON text into a tree while capping how deeply it nests and how many values it holds. The
 * parser's events pass through DepthLimit, which checks them before handing them to a library tree
 * builder, so a refused value never reaches the tree. read_with runs the parse and sorts failures
 * by cause; parse_limited returns that cause, while parse_limited_or_discarded folds every cause
 * into the library's discarded value.
 */
#include "quillpost_contracts/json/limited_parse.hpp"

#include <string>

namespace quillpost_contracts::json {

namespace {

using Json = nlohmann::json;

// Passes every event of the library's event reader on to one of its tree builders, and stops the reading
// at the first array or object past the depth limit and at the first value past the count limit.
template <typename Builder>
class DepthLimit {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  DepthLimit(Builder& builder, std::size_t max_depth, std::size_t max_values)
      : builder_(builder), max_depth_(max_depth), max_values_(max_values) {}

  // Each scalar is counted before it is forwarded, and a false return makes the library stop
  // reading.
  bool null() { return count() && builder_.null(); }
  bool boolean(bool value) { return count() && builder_.boolean(value); }
  bool number_integer(number_integer_t value) { return count() && builder_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return count() && builder_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) {
    return count() && builder_.number_float(value, text);
  }
  bool string(string_t& value) { return count() && builder_.string(value); }
  bool binary(binary_t& value) { return count() && builder_.binary(value); }
  bool start_object(std::size_t size) { return open() && builder_.start_object(size); }
  // Keys are not counted, only the values that follow them.
  bool key(string_t& name) { return builder_.key(name); }
  bool end_object() {
    // An end event follows only a start that open() accepted, so the depth cannot drop below zero.
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t size) { return open() && builder_.start_array(size); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
    return builder_.parse_error(position, token, error);
  }

  [[nodiscard]] bool too_deep() const { return too_deep_; }
  [[nodiscard]] bool too_many() const { return too_many_; }

 private:
  bool count() {
    // Tested before the increment, so exactly max_values_ values pass: with a limit of 3 the
    // fourth is refused, and with 0 the first.
    if (values_ >= max_values_) {
      too_many_ = true;
      return false;
    }
    ++values_;
    return true;
  }
  // A container counts as a value as well as a level: [[1]] needs a depth of 2 and a count of 3.
  // The depth rises only when both tests pass.
  bool open() {
    if (depth_ >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    if (!count()) return false;
    ++depth_;
    return true;
  }

  Builder& builder_;
  std::size_t max_depth_;
  std::size_t max_values_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  bool too_deep_ = false;
  bool too_many_ = false;
};

template <typename Builder>
std::expected<Json, ParseRefusal> read_with(std::string_view text, Builder& builder, Json& result,
                                            std::size_t max_depth, std::size_t max_values) {
  DepthLimit<Builder> limit(builder, max_depth, max_values);
  bool read = false;
  try {
    read = Json::sax_parse(text, &limit, Json::input_format_t::json, /*strict=*/true);
  } catch (const Json::exception&) {
    read = false;
  }
  // The limit flags are looked at before the general result, because a stop by the limiter also
  // makes sax_parse return false and would otherwise pass for malformed text.
  if (limit.too_deep()) return std::unexpected(ParseRefusal::TooDeep);
  if (limit.too_many()) return std::unexpected(ParseRefusal::TooManyValues);
  if (!read || builder.is_errored()) return std::unexpected(ParseRefusal::NotJson);
  return std::move(result);
}

}  // namespace

std::expected<Json, ParseRefusal> parse_limited(std::string_view text, std::size_t max_depth,
                                                std::size_t max_values) {
  Json result;
  nlohmann::detail::json_sax_dom_parser<Json> builder(result, /*allow_exceptions_=*/false);
  return read_with(text, builder, result, max_depth, max_values);
}

std::expected<Json, ParseRefusal> parse_limited(std::string_view text,
                                                const Json::parser_callback_t& callback,
                                                std::size_t max_depth, std::size_t max_values) {
  Json result;
  nlohmann::detail::json_sax_dom_callback_parser<Json> builder(result, callback, /*allow_exceptions_=*/false);
  auto read = read_with(text, builder, result, max_depth, max_values);
  // The callback can reject the root itself, which leaves a discarded value. It becomes null, so
  // that success is not mistaken for the discarded value that parse_limited_or_discarded returns
  // on failure.
  if (read && read->is_discarded()) *read = nullptr;
  return read;
}

Json parse_limited_or_discarded(std::string_view text, std::size_t max_depth, std::size_t max_values) {
  auto read = parse_limited(text, max_depth, max_values);
  if (!read) return Json(Json::value_t::discarded);
  return std::move(*read);
}

Json parse_limited_or_discarded(std::string_view text, const Json::parser_callback_t& callback,
                                std::size_t max_depth, std::size_t max_values) {
  auto read = parse_limited(text, callback, max_depth, max_values);
  if (!read) return Json(Json::value_t::discarded);
  return std::move(*read);
}

}  // namespace quillpost_contracts::json
