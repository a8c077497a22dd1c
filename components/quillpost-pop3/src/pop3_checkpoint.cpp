#include "quillpost_pop3/pop3_checkpoint.hpp"

#include <array>

#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/json/error.hpp"
#include "quillpost_contracts/json/strict_tree.hpp"
#include "quillpost_contracts/json/writer.hpp"

namespace quillpost_pop3 {

using JsonValue = quillpost_contracts::json::StrictTree;
using quillpost_contracts::DateTime;

namespace {

void write_optional_string(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    quillpost_contracts::json::write_string(out, *value);
  } else {
    out += "null";
  }
}

std::optional<std::string> read_string(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::String) return std::nullopt;
  return v.text;
}

// Fills one of the five values; a value of the wrong type fails the whole text.
bool read_value(Checkpoint& out, std::size_t index, const JsonValue& v) {
  const bool null = v.kind == JsonValue::Kind::Null;
  switch (index) {
    case 0:
    case 1: {
      auto s = read_string(v);
      if (!s) return false;
      (index == 0 ? out.folder : out.signature) = std::move(*s);
      return true;
    }
    case 2:
      if (null) return true;
      out.after = read_string(v);
      return out.after.has_value();
    case 3: {
      if (null) return true;
      auto n = v.as_uint(65'535);
      if (!n) return false;
      out.days = static_cast<std::uint16_t>(*n);
      return true;
    }
    case 4: {
      if (null) return true;
      if (v.kind != JsonValue::Kind::String) return false;
      auto t = quillpost_contracts::json::parse_date_time(v.text);
      if (!t) return false;
      out.cutoff = *t;
      return true;
    }
    default:
      return false;
  }
}

constexpr std::array<std::string_view, 5> kKeys{"folder", "signature", "after", "days", "cutoff"};

}  // namespace

std::string encode_checkpoint(const Checkpoint& c) {
  std::string out = "{\"folder\":";
  quillpost_contracts::json::write_string(out, c.folder);
  out += ",\"signature\":";
  quillpost_contracts::json::write_string(out, c.signature);
  out += ",\"after\":";
  write_optional_string(out, c.after);
  out += ",\"days\":";
  out += c.days ? std::to_string(*c.days) : "null";
  out += ",\"cutoff\":";
  if (c.cutoff) {
    out += '"';
    quillpost_contracts::json::write_date_time(out, *c.cutoff);
    out += '"';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::optional<Checkpoint> decode_checkpoint(std::string_view text) {
  if (text.size() > kMaxCheckpointLength) return std::nullopt;
  // Members other than the five are skipped whatever their values, within the nesting every JSON text of
  // the program may have.
  auto value = quillpost_contracts::json::parse_strict_tree(
      text, static_cast<std::size_t>(quillpost_contracts::json::kMaxDepth));
  if (!value) return std::nullopt;
  Checkpoint out;
  if (value->kind == JsonValue::Kind::Array) {
    if (value->items.size() != kKeys.size()) return std::nullopt;
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (!read_value(out, i, value->items[i])) return std::nullopt;
    return out;
  }
  if (value->kind != JsonValue::Kind::Object) return std::nullopt;
  std::array<bool, 5> seen{};
  for (std::size_t m = 0; m < value->keys.size(); ++m) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (value->keys[m] != kKeys[i]) continue;
      if (seen[i] || !read_value(out, i, value->values[m])) return std::nullopt;
      seen[i] = true;
    }
  }
  if (!seen[0] || !seen[1]) return std::nullopt;
  return out;
}

bool checkpoint_conflicts(const std::optional<Checkpoint>& checkpoint,
                          const std::optional<quillpost_contracts::support::SyncBound>& bound) {
  if (!checkpoint) return false;
  if (checkpoint->folder != "INBOX") return true;
  const std::optional<std::uint16_t> days = bound ? std::optional(bound->days) : std::nullopt;
  const std::optional<DateTime> cutoff = bound ? std::optional(bound->cutoff) : std::nullopt;
  if (checkpoint->days != days) return true;
  if (checkpoint->cutoff.has_value() != cutoff.has_value()) return true;
  return checkpoint->cutoff && *checkpoint->cutoff > *cutoff;
}

bool unique_id_after(std::string_view a, std::string_view b) {
  // std::string_view compares bytes as unsigned characters, a prefix before its extensions.
  return a.compare(b) > 0;
}

std::string encode_inventory_cursor(const InventoryCursor& cursor) {
  std::string out = "[";
  quillpost_contracts::json::write_string(out, cursor.folder);
  out += ',';
  quillpost_contracts::json::write_string(out, cursor.signature);
  out += ',';
  quillpost_contracts::json::write_string(out, cursor.after);
  out += ']';
  return out;
}

std::optional<InventoryCursor> decode_inventory_cursor(std::string_view text) {
  // Members other than the five are skipped whatever their values, within the nesting every JSON text of
  // the program may have.
  auto value = quillpost_contracts::json::parse_strict_tree(
      text, static_cast<std::size_t>(quillpost_contracts::json::kMaxDepth));
  if (!value || value->kind != JsonValue::Kind::Array || value->items.size() != 3) return std::nullopt;
  InventoryCursor cursor;
  std::string* fields[] = {&cursor.folder, &cursor.signature, &cursor.after};
  for (std::size_t i = 0; i < 3; ++i) {
    auto s = read_string(value->items[i]);
    if (!s) return std::nullopt;
    *fields[i] = std::move(*s);
  }
  return cursor;
}

}  // namespace quillpost_pop3
