#include "quillpost_store/parts/item_links.hpp"

#include "quillpost_contracts/identity/local_id.hpp"

namespace quillpost_store {

std::optional<std::pair<ItemLinkKind, quillpost_contracts::identity::LocalId>> parse_item_link(
    std::string_view link) {
  constexpr std::string_view prefix = "quillpost://";
  if (!link.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = link.substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view kind_word = rest.substr(0, slash);
  const std::string_view digits = rest.substr(slash + 1);
  ItemLinkKind kind = ItemLinkKind::Message;
  if (kind_word == "message") {
    kind = ItemLinkKind::Message;
  } else if (kind_word == "event") {
    kind = ItemLinkKind::Event;
  } else {
    return std::nullopt;
  }
  // No leading zero, so "0" and "042" are refused and an id has just one spelling.
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  // Signs, spaces and a further path part stop here: "42/1" fails at its slash.
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto id = quillpost_contracts::identity::parse_local_id(digits);
  if (!id) return std::nullopt;
  return std::pair{kind, *id};
}

}  // namespace quillpost_store
