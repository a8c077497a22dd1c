#include "quillpost_desktop/app_route.hpp"

#include <charconv>
#include <cstdint>

namespace quillpost_desktop {

std::optional<AppRoute> parse_app_route(std::string_view link) {
  constexpr std::string_view prefix = "quillpost://";
  if (!link.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = link.substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view kind_word = rest.substr(0, slash);
  const std::string_view digits = rest.substr(slash + 1);
  AppRoute route;
  if (kind_word == "message") {
    route.kind = AppRoute::Kind::Message;
  } else if (kind_word == "event") {
    route.kind = AppRoute::Kind::Event;
  } else {
    return std::nullopt;
  }
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size() || value <= 0) return std::nullopt;
  route.id = quillpost_contracts::identity::LocalId::from_row(value);
  return route;
}

std::string_view route_kind_name(AppRoute::Kind kind) {
  return kind == AppRoute::Kind::Message ? "message" : "event";
}

}  // namespace quillpost_desktop
