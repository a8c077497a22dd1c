#include "quillpost_desktop/deep_links.hpp"

namespace quillpost_desktop {

namespace {

// The scheme of a URI (RFC 3986: a letter, then letters, digits, "+", "-", "."), or nothing.
std::optional<std::string_view> uri_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return std::nullopt;
  for (const char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return scheme;
}

}  // namespace

LinkAction apply_link(std::string_view link, std::string_view identifier_scheme, PendingRoute& pending) {
  LinkAction action;
  action.link = std::string(link);
  if (uri_scheme(link) == identifier_scheme) {
    action.kind = LinkAction::Kind::DriveSignIn;
    return action;
  }
  if (auto route = parse_app_route(link)) {
    pending.set(*route);
    action.kind = LinkAction::Kind::Route;
    action.route = route;
  }
  return action;
}

std::vector<std::string> links_in_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> links;
  for (const auto& argument : arguments) {
    if (argument.starts_with("-")) continue;
    const auto scheme = uri_scheme(argument);
    // One-letter schemes are drive letters of paths, not links.
    if (scheme && scheme->size() > 1) links.push_back(argument);
  }
  return links;
}

}  // namespace quillpost_desktop
