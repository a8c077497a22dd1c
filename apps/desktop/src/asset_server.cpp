#include "quillpost_desktop/asset_server.hpp"

#include "quillpost_desktop/app_identity.hpp"

namespace quillpost_desktop {

std::optional<std::string_view> content_type_for(std::string_view path) {
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},      {".json", "application/json"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".woff2", "font/woff2"},      {".ico", "image/x-icon"},
  };
  for (const auto& entry : kTypes) {
    if (path.ends_with(entry.extension)) return entry.type;
  }
  return std::nullopt;
}

namespace {

std::optional<std::string_view> request_path(std::string_view uri) {
  std::string expected_prefix;
  expected_prefix.append(kAppOrigin);
  if (!uri.starts_with(expected_prefix)) return std::nullopt;
  std::string_view rest = uri.substr(expected_prefix.size());
  // Exactly the origin: the next character starts the path, query or fragment (no port, no longer host).
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  const auto end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, end);
  if (path.empty() || path == "/") return std::string_view("/index.html");
  return path;
}

bool safe_path(std::string_view path) {
  return path.front() == '/' && path.find("..") == std::string_view::npos &&
         path.find("//") == std::string_view::npos && path.find('\\') == std::string_view::npos &&
         path.find('%') == std::string_view::npos && path.find('\0') == std::string_view::npos;
}

// Whether the query of `uri` names the settings view in any of its "view" parameters.
bool names_settings_view(std::string_view uri) {
  const auto question = uri.find('?');
  if (question == std::string_view::npos) return false;
  std::string_view query = uri.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    if (query.substr(0, amp) == "view=settings") return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

}  // namespace

AssetResponse serve_asset(std::string_view uri, const AssetLookup& lookup) {
  AssetResponse response;
  const std::string_view policy =
      names_settings_view(uri) ? kSettingsContentSecurityPolicy : kContentSecurityPolicy;
  response.headers = {{"Content-Security-Policy", std::string(policy)},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Cache-Control", "no-store"}};
  response.content_type = "text/plain";
  const auto path = request_path(uri);
  if (!path || !safe_path(*path)) return response;
  const auto type = content_type_for(*path);
  if (!type) return response;
  const auto data = lookup(*path);
  if (!data) return response;
  response.status = 200;
  response.content_type = std::string(*type);
  response.body.assign(data->begin(), data->end());
  return response;
}

}  // namespace quillpost_desktop
