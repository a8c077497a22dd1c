#include "quillpost_desktop/dropped_files.hpp"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

namespace quillpost_desktop {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char byte = static_cast<char>(high * 16 + low);
    if (byte == '\0') return std::nullopt;
    out.push_back(byte);
    i += 2;
  }
  return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(
      text.begin(), text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), prefix.begin(),
      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b; });
}

std::optional<std::filesystem::path> local_file_of(std::string_view uri) {
  constexpr std::string_view kScheme = "file:";
  if (!starts_with_ignoring_case(uri, kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  // Drops never carry a query or fragment; a '?' or '#' in a name is escaped.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    constexpr std::string_view kLocalhost = "localhost";
    if (!host.empty() && !(host.size() == kLocalhost.size() && starts_with_ignoring_case(host, kLocalhost))) {
      return std::nullopt;
    }
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  auto decoded = percent_decoded(rest);
  if (!decoded) return std::nullopt;
  std::filesystem::path path(*decoded);
  if (!path.is_absolute()) return std::nullopt;
  return path.lexically_normal();
}

}  // namespace

std::vector<std::filesystem::path> local_files_of(std::span<const std::string> uris) {
  std::vector<std::filesystem::path> paths;
  for (const std::string& uri : uris) {
    auto path = local_file_of(uri);
    if (path && std::find(paths.begin(), paths.end(), *path) == paths.end())
      paths.push_back(std::move(*path));
  }
  return paths;
}

std::string files_dropped_payload(const std::vector<std::filesystem::path>& paths, int x, int y) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& path : paths) list.push_back(path.string());
  const nlohmann::json payload{{"paths", std::move(list)}, {"x", x}, {"y", y}};
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quillpost_desktop
