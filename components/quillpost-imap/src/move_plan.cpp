/*
 * Turns a move plan into JSON text and back. The writer produces an object with six named members;
 * the reader takes that form, or a bare array of the six values in key order. Both forms are
 * reduced to one array of pointers into the parsed tree, from which a single routine fills the
 * plan. A wrong count, kind or range anywhere yields nullopt, never a partly filled plan.
 */
#include "quillpost_imap/move_plan.hpp"

#include <array>

#include "quillpost_contracts/json/strict_tree.hpp"
#include "quillpost_contracts/json/writer.hpp"

namespace quillpost_imap {

namespace {

// The order is part of the format: read_values picks values by index, and the array form carries
// no names, so swapping two entries here would change what such a text means.
constexpr std::array<std::string_view, 6> kKeys = {"version", "source",    "target",
                                                   "trash",   "delimiter", "witnesses"};

// Reads one triple of old name, new name and UIDVALIDITY, such as ["Work","Archive/Work",17].
std::optional<MoveWitness> read_witness(const quillpost_contracts::json::StrictTree& v) {
  using Kind = quillpost_contracts::json::StrictTree::Kind;
  if (v.kind != Kind::Array || v.items.size() != 3) return std::nullopt;
  if (v.items[0].kind != Kind::String || v.items[1].kind != Kind::String) return std::nullopt;
  const auto validity = v.items[2].as_uint(0xFFFF'FFFFu);
  if (!validity) return std::nullopt;
  return MoveWitness{v.items[0].text, v.items[1].text, static_cast<std::uint32_t>(*validity)};
}

// The six values in key order.
std::optional<MovePlan> read_values(
    const std::array<const quillpost_contracts::json::StrictTree*, 6>& values) {
  using Kind = quillpost_contracts::json::StrictTree::Kind;
  MovePlan plan;
  // Bounded to one byte so the cast below keeps the value: 255 is read, 256 is refused. Whether
  // the version is a supported one is not decided here.
  const auto version = values[0]->as_uint(0xFF);
  if (!version) return std::nullopt;
  plan.version = static_cast<std::uint8_t>(*version);
  // The targets stand in key order, shifted by one for the version: texts[0] (source) takes
  // values[1] and texts[3] (delimiter) takes values[4].
  std::array<std::string*, 4> texts = {&plan.source, &plan.target, &plan.trash, &plan.delimiter};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (values[i + 1]->kind != Kind::String) return std::nullopt;
    *texts[i] = values[i + 1]->text;
  }
  if (values[5]->kind != Kind::Array) return std::nullopt;
  for (const auto& item : values[5]->items) {
    auto witness = read_witness(item);
    if (!witness) return std::nullopt;
    plan.witnesses.push_back(std::move(*witness));
  }
  return plan;
}

}  // namespace

std::string write_move_plan(const MovePlan& plan) {
  std::string out = "{\"version\":" + std::to_string(plan.version) + ",\"source\":";
  quillpost_contracts::json::write_string(out, plan.source);
  out += ",\"target\":";
  quillpost_contracts::json::write_string(out, plan.target);
  out += ",\"trash\":";
  quillpost_contracts::json::write_string(out, plan.trash);
  out += ",\"delimiter\":";
  quillpost_contracts::json::write_string(out, plan.delimiter);
  out += ",\"witnesses\":[";
  bool first = true;
  for (const auto& w : plan.witnesses) {
    if (!first) out += ',';
    first = false;
    out += '[';
    quillpost_contracts::json::write_string(out, w.old_name);
    out += ',';
    quillpost_contracts::json::write_string(out, w.new_name);
    out += ',' + std::to_string(w.uidvalidity) + ']';
  }
  out += "]}";
  return out;
}

std::optional<MovePlan> read_move_plan(std::string_view text) {
  using Kind = quillpost_contracts::json::StrictTree::Kind;
  const auto json = quillpost_contracts::json::parse_strict_tree(text);
  if (!json) return std::nullopt;
  // These pointers refer into `json`, which must stay alive until read_values has copied the texts
  // out.
  std::array<const quillpost_contracts::json::StrictTree*, 6> values{};
  if (json->kind == Kind::Array) {
    if (json->items.size() != values.size()) return std::nullopt;
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = &json->items[i];
    return read_values(values);
  }
  if (json->kind != Kind::Object || json->keys.size() != kKeys.size()) return std::nullopt;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    values[i] = json->member(kKeys[i]);
    if (values[i] == nullptr) return std::nullopt;  // missing, hence some other key is unknown
  }
  return read_values(values);
}

}  // namespace quillpost_imap
