/*
 * Turns a JSON value tree into compact text, appended to the caller's string in one recursive walk
 * that adds no whitespace. Numbers and strings go to the writer helpers, while arrays and objects
 * put down their brackets and commas here and recurse for each child.
 */
#include "quillpost_contracts/json/codec.hpp"

#include <fmt/format.h>

namespace quillpost_contracts::json::detail {

std::string array_of_length(std::size_t n) { return fmt::format("an array of length {}", n); }

void write_json_value(std::string& out, const model::JsonValue& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        // The branches compare exact types, so a bool is not taken for a number. The last else
        // takes whatever remains, which is the object; an alternative added to the variant would
        // land there too.
        if constexpr (std::is_same_v<V, model::JsonValue::Null>) {
          out.append("null");
        } else if constexpr (std::is_same_v<V, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<V, model::JsonNumber>) {
          if (v.is_unsigned()) {
            write_unsigned(out, v.as_unsigned());
          } else if (v.is_negative_integer()) {
            write_signed(out, v.as_negative_integer());
          } else {
            write_fraction(out, v.as_float());
          }
        } else if constexpr (std::is_same_v<V, std::string>) {
          write_string(out, v);
        } else if constexpr (std::is_same_v<V, model::JsonValue::Array>) {
          out.push_back('[');
          bool first = true;
          for (const auto& item : v) {
            // The comma goes before each item but the first, so two items get one comma and an
            // empty array none.
            if (!first) out.push_back(',');
            first = false;
            write_json_value(out, item);
          }
          out.push_back(']');
        } else {
          out.push_back('{');
          bool first = true;
          for (const auto& [key, item] : v) {
            if (!first) out.push_back(',');
            first = false;
            write_string(out, key);
            out.push_back(':');
            write_json_value(out, item);
          }
          out.push_back('}');
        }
      },
      value.value);
}

}  // namespace quillpost_contracts::json::detail
