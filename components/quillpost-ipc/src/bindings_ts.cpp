#include "quillpost_ipc/bindings_ts.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "quillpost_contracts/reflect.hpp"

namespace quillpost_ipc {

namespace types = quillpost_contracts::types;

namespace {

using Substitution = std::map<std::string, const types::TypeDesc*>;

// The standard entries are always written in place; the result entry is unwrapped by the wrappers.
const std::set<std::string_view> kBuiltIn = {"std::string",
                                             "std::vector",
                                             "std::set",
                                             "std::map",
                                             "quillpost_contracts::DateTime",
                                             "quillpost_contracts::CalendarDate",
                                             kResultPath};

bool has_marker(const std::vector<types::Marker>& markers, std::string_view key) {
  return std::any_of(markers.begin(), markers.end(), [&](const types::Marker& m) { return m.key == key; });
}

std::string ts_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

/// "accounts.cancel_setup" -> "accountsCancelSetup"; "page_token" -> "pageToken".
std::string camel(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '.' || c == '_') {
      upper = true;
      continue;
    }
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = false;
    out.push_back(c);
  }
  return out;
}

bool is_identifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  });
}

std::string member_name(std::string_view name) {
  return is_identifier(name) ? std::string(name) : ts_string(name);
}

/// A documentation comment of `doc` (lines each beginning with their own blank, joined by line feeds)
/// indented by `indent`; nothing for no documentation.
std::string doc_comment(std::string_view doc, std::string_view indent) {
  if (doc.empty()) return {};
  std::string out(indent);
  out += "/**\n";
  std::size_t start = 0;
  for (;;) {
    const auto end = doc.find('\n', start);
    out += indent;
    out += " *";
    out += doc.substr(start, end == std::string_view::npos ? end : end - start);
    out += "\n";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += indent;
  out += " */\n";
  return out;
}

class Writer {
 public:
  explicit Writer(const types::TypeRegistry& registry) : registry_(registry) {}

  std::string type(const types::TypeDesc& desc, const Substitution& subst = {}) const {
    return std::visit([&](const auto& kind) { return render(kind, subst); }, desc.kind);
  }

  /// The declaration of one named type.
  std::string declaration(const types::Registration& entry) const {
    std::string out = doc_comment(entry.doc, "");
    const types::TypeDesc& desc = *entry.description;
    if (const auto* record = std::get_if<types::RecordDesc>(&desc.kind)) {
      if (has_marker(record->markers, kMarkerUndeclared)) {
        out += "/** Declared by name; its members are not part of this version of the bindings. */\n";
        out += "export type " + entry.name + " = unknown;\n";
        return out;
      }
      if (record->fields.kind == types::FieldsKind::named) {
        out += "export interface " + entry.name + " {\n";
        for (const auto& field : record->fields.fields) {
          out += doc_comment(field.doc, "  ");
          out += "  " + member_name(field.name) + ": " + type(*field.type) + ";\n";
        }
        out += "}\n";
        return out;
      }
    }
    out += "export type " + entry.name + " = " + type(desc) + ";\n";
    return out;
  }

 private:
  std::string render(const types::Primitive& primitive, const Substitution&) const {
    switch (primitive) {
      case types::Primitive::boolean:
        return "boolean";
      case types::Primitive::string:
        return "string";
      default:
        return "number";
    }
  }

  std::string render(const types::ListDesc& list, const Substitution& subst) const {
    std::string item = type(*list.item, subst);
    if (item.find(' ') != std::string::npos) item = "(" + item + ")";
    return item + "[]";
  }

  std::string render(const types::MapDesc& map, const Substitution& subst) const {
    // An index signature rather than Record<>, so that recursive types (JsonValue) stay legal.
    return "{ [key: string]: " + type(*map.value, subst) + " }";
  }

  std::string fields(const types::FieldList& list, const Substitution& subst) const {
    switch (list.kind) {
      case types::FieldsKind::unit:
        return "null";
      case types::FieldsKind::unnamed:
        if (list.fields.size() == 1) return type(*list.fields[0].type, subst);
        {
          std::string out = "[";
          for (std::size_t i = 0; i < list.fields.size(); ++i) {
            if (i) out += ", ";
            out += type(*list.fields[i].type, subst);
          }
          return out + "]";
        }
      case types::FieldsKind::named: {
        std::string out = "{ ";
        for (const auto& field : list.fields) {
          out += member_name(field.name) + ": " + type(*field.type, subst) + "; ";
        }
        return out + "}";
      }
    }
    return "unknown";
  }

  std::string render(const types::RecordDesc& record, const Substitution& subst) const {
    if (has_marker(record.markers, kMarkerTuple)) {
      if (record.fields.fields.empty()) return "null";
      std::string out = "[";
      for (std::size_t i = 0; i < record.fields.fields.size(); ++i) {
        if (i) out += ", ";
        out += type(*record.fields.fields[i].type, subst);
      }
      return out + "]";
    }
    if (has_marker(record.markers, kMarkerUndeclared)) return "unknown";
    return fields(record.fields, subst);
  }

  std::string render(const types::EnumDesc& e, const Substitution& subst) const {
    auto rule = quillpost_contracts::reflect::Rename::as_declared;
    for (const auto& marker : e.markers) {
      if (marker.key == types::kMarkerRenameWrite)
        rule = quillpost_contracts::reflect::rename_rule_from_name(marker.value);
    }
    const bool untagged = has_marker(e.markers, types::kMarkerUntagged);
    std::vector<std::string> alternatives;
    for (const auto& variant : e.variants) {
      if (variant.skip) continue;
      std::string name = quillpost_contracts::reflect::renamed_variant(variant.name, rule);
      if (untagged) {
        alternatives.push_back(fields(variant.fields, subst));
      } else if (variant.fields.kind == types::FieldsKind::unit) {
        alternatives.push_back(ts_string(name));
      } else {
        alternatives.push_back("{ " + member_name(name) + ": " + fields(variant.fields, subst) + " }");
      }
    }
    std::string out;
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
      if (i) out += " | ";
      out += alternatives[i];
    }
    return out.empty() ? "never" : out;
  }

  std::string render(const types::OptionalDesc& optional, const Substitution& subst) const {
    return type(*optional.inner, subst) + " | null";
  }

  std::string render(const types::ReferenceDesc& reference, const Substitution& subst) const {
    const types::Registration* entry = registry_.find(reference.path);
    if (!entry || !entry->description) return "unknown";
    if (reference.is_inline) {
      // The arguments are complete descriptions of the caller's context.
      Substitution arguments;
      for (const auto& arg : reference.generics) arguments[arg.name] = &*arg.desc;
      (void)subst;
      return type(*entry->description, arguments);
    }
    return entry->name;
  }

  std::string render(const types::GenericParam& param, const Substitution& subst) const {
    auto it = subst.find(param.name);
    return it == subst.end() ? "unknown" : type(*it->second);
  }

  const types::TypeRegistry& registry_;
};

}  // namespace

std::string render_bindings_ts(const BridgeRegistry& registry) {
  Writer writer(registry.types);
  std::string out;
  out +=
      "// Generated from the command bridge's type registry by scripts/gen-bindings. Do not edit: change "
      "the\n"
      "// C++ records or the command table and run the script again; the unit tests fail while this file is "
      "stale.\n"
      "//\n"
      "// Records use their JSON member names; row identifiers are strings of decimal digits; date-times "
      "are\n"
      "// RFC 3339 texts in UTC; an absent optional value is null.\n\n";
  out +=
      "/** An RFC 3339 date-time in UTC, e.g. \"2026-03-01T09:30:00Z\". */\nexport type DateTime = string;\n";

  std::vector<const types::Registration*> named;
  for (const auto& [path, entry] : registry.types.registrations()) {
    if (kBuiltIn.contains(path) || !entry.description) continue;
    named.push_back(&entry);
  }
  std::sort(named.begin(), named.end(),
            [](const types::Registration* a, const types::Registration* b) { return a->name < b->name; });
  for (const auto* entry : named) {
    out += "\n";
    out += writer.declaration(*entry);
  }

  out +=
      "\n// --- Commands "
      "---------------------------------------------------------------------------------\n\n";
  out +=
      "/** Arguments (lower camel case keys) and success value of every command. A failing command rejects "
      "with\n"
      " * the error record {code, message, retryable}, or with a text when the call itself was malformed. "
      "*/\n";
  out += "export interface Commands {\n";
  for (const auto& command : registry.commands) {
    out += "  " + ts_string(command.name) + ": { args: {";
    if (command.params.empty()) {
      out += "}";
    } else {
      out += " ";
      for (const auto& [name, desc] : command.params) {
        const bool optional = std::holds_alternative<types::OptionalDesc>(desc.kind);
        out += member_name(camel(name)) + (optional ? "?: " : ": ") + writer.type(desc) + "; ";
      }
      out += "}";
    }
    out += "; result: " + writer.type(command.ok) + " };\n";
  }
  out += "}\n\nexport type CommandName = keyof Commands;\n\n";
  out +=
      "/** Sends one command and resolves with its success value. */\n"
      "export type Invoke = <C extends CommandName>(command: C, args: Commands[C]['args']) => "
      "Promise<Commands[C]['result']>;\n\n";
  out += "/** One typed wrapper per command. */\nexport function commands(invoke: Invoke) {\n  return {\n";
  for (const auto& command : registry.commands) {
    out += "    " + camel(command.name) + ": (";
    if (!command.params.empty()) out += "args: Commands[" + ts_string(command.name) + "]['args']";
    out +=
        ") => invoke(" + ts_string(command.name) + ", " + (command.params.empty() ? "{}" : "args") + "),\n";
  }
  out += "  };\n}\n";

  out +=
      "\n// --- Events "
      "-----------------------------------------------------------------------------------\n\n";
  out += "export interface EventPayloads {\n";
  for (const auto& event : registry.events) {
    const types::Registration* payload = registry.types.find(event.payload_path);
    out += "  " + ts_string(event.name) + ": " + (payload ? payload->name : std::string("unknown")) + ";\n";
  }
  out += "}\n\nexport type EventName = keyof EventPayloads;\n\n";
  out += "export const eventNames: readonly EventName[] = [";
  for (std::size_t i = 0; i < registry.events.size(); ++i) {
    if (i) out += ", ";
    out += ts_string(registry.events[i].name);
  }
  out += "];\n";
  return out;
}

}  // namespace quillpost_ipc
