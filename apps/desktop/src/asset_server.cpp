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

}  // namespace

AssetResponse serve_asset(std::string_view uri, const AssetLookup& lookup) {
  AssetResponse response;
  response.headers = {{"Content-Security-Policy", std::string(kContentSecurityPolicy)},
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
