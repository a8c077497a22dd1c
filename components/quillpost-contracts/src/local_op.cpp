#include "quillpost_contracts/model/local_op.hpp"

#include <array>

namespace quillpost_contracts::model {
namespace {

constexpr std::array<std::string_view, 4> kStateTexts = {"pending", "inflight", "done", "failed"};

}  // namespace

std::string to_store_text(LocalOpKind kind) {
  constexpr auto d = reflect::description_of<LocalOpKind>;
  std::string text = "\"";
  text += reflect::declared_name(d, kind);
  text += '"';
  return text;
}

std::optional<LocalOpKind> local_op_kind_from_store_text(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  auto name = text.substr(1, text.size() - 2);
  constexpr auto d = reflect::description_of<LocalOpKind>;
  for (std::size_t i = 0; i < d.names.size(); ++i) {
    if (d.names[i] == name) return static_cast<LocalOpKind>(i);
  }
  return std::nullopt;
}

std::string_view to_store_text(LocalOpState state) { return kStateTexts[static_cast<std::size_t>(state)]; }

std::optional<LocalOpState> local_op_state_from_store_text(std::string_view text) {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
    if (kStateTexts[i] == text) return static_cast<LocalOpState>(i);
  }
  return std::nullopt;
}

}  // namespace quillpost_contracts::model
