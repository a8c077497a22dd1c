#include "quillpost_contracts/json/tree.hpp"

namespace quillpost_contracts::json {

Number TreeReader::number_of(const nlohmann::json& value) {
  Number n;
  switch (value.type()) {
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Number::Kind::unsigned_integer;
      n.unsigned_value = value.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto v = value.get<std::int64_t>();
      if (v >= 0) {
        n.kind = Number::Kind::unsigned_integer;
        n.unsigned_value = static_cast<std::uint64_t>(v);
      } else {
        n.kind = Number::Kind::negative_integer;
        n.negative_value = v;
      }
      break;
    }
    default:
      n.kind = Number::Kind::fraction;
      n.fraction = value.get<double>();
      break;
  }
  return n;
}

std::string TreeReader::describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return found_bool(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return number_of(value).describe();
    case nlohmann::json::value_t::string:
      return found_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return found_sequence();
    case nlohmann::json::value_t::object:
      return found_map();
    default:
      return found_null();
  }
}

namespace {

bool build_tree(TextReader& reader, nlohmann::json& out) {
  ValueKind kind = ValueKind::null;
  if (!reader.peek(kind)) return false;
  switch (kind) {
    case ValueKind::null:
      out = nullptr;
      return reader.take_null();
    case ValueKind::boolean: {
      bool b = false;
      if (!reader.take_bool(b)) return false;
      out = b;
      return true;
    }
    case ValueKind::number: {
      Number n;
      if (!reader.take_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::unsigned_integer:
          out = n.unsigned_value;
          break;
        case Number::Kind::negative_integer:
          out = n.negative_value;
          break;
        case Number::Kind::fraction:
          out = n.fraction;
          break;
      }
      return true;
    }
    case ValueKind::string: {
      std::string_view s;
      if (!reader.take_string(s)) return false;
      out = std::string(s);
      return true;
    }
    case ValueKind::array: {
      out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      if (!reader.enter_array()) return false;
      for (;;) {
        bool more = false;
        if (!reader.next_element(more)) return false;
        if (!more) break;
        items.emplace_back();
        if (!build_tree(reader, items.back())) return false;
      }
      return reader.finish_array();
    }
    case ValueKind::object: {
      out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      if (!reader.enter_object()) return false;
      for (;;) {
        bool more = false;
        std::string_view key;
        if (!reader.next_key(more, key)) return false;
        if (!more) break;
        nlohmann::json& slot = members[std::string(key)];
        slot = nullptr;
        if (!build_tree(reader, slot)) return false;
      }
      return reader.finish_object();
    }
  }
  return false;
}

}  // namespace

std::expected<nlohmann::json, JsonError> parse_tree(std::string_view text) {
  TextReader reader(text);
  nlohmann::json tree;
  if (!build_tree(reader, tree) || !reader.finish()) return std::unexpected(reader.take_error());
  return tree;
}

void write_tree(std::string& out, const nlohmann::json& tree) {
  switch (tree.type()) {
    case nlohmann::json::value_t::boolean:
      out.append(tree.get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_unsigned:
      write_unsigned(out, tree.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_integer:
      write_signed(out, tree.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      write_fraction(out, tree.get<double>());
      return;
    case nlohmann::json::value_t::string:
      write_string(out, tree.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : tree.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_tree(out, item);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : tree.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_tree(out, item);
      }
      out.push_back('}');
      return;
    }
    default:
      out.append("null");
      return;
  }
}

std::string dump_tree(const nlohmann::json& tree) {
  std::string out;
  write_tree(out, tree);
  return out;
}

nlohmann::json json_value_to_tree(const model::JsonValue& value) { return detail::json_value_tree(value); }

nlohmann::json detail::json_value_tree(const model::JsonValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, model::JsonValue::Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v;
        } else if constexpr (std::is_same_v<V, model::JsonNumber>) {
          if (v.is_unsigned()) return v.as_unsigned();
          if (v.is_negative_integer()) {
            auto n = v.as_negative_integer();
            if (n >= 0) return static_cast<std::uint64_t>(n);
            return n;
          }
          double f = v.as_float();
          if (!(f - f == 0)) return nullptr;
          return f;
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, model::JsonValue::Array>) {
          nlohmann::json array = nlohmann::json::array();
          auto& items = array.get_ref<nlohmann::json::array_t&>();
          for (const auto& item : v) items.push_back(json_value_tree(item));
          return array;
        } else {
          nlohmann::json object = nlohmann::json::object();
          auto& members = object.get_ref<nlohmann::json::object_t&>();
          for (const auto& [key, item] : v) members.insert_or_assign(key, json_value_tree(item));
          return object;
        }
      },
      value.value);
}

}  // namespace quillpost_contracts::json
