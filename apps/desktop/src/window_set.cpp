#include "quillpost_desktop/window_set.hpp"

#include <nlohmann/json.hpp>

#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_desktop/app_identity.hpp"
#include "quillpost_desktop/app_route.hpp"

namespace quillpost_desktop {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool is_row_id(std::string_view digits) {
  return parse_app_route("quillpost://message/" + std::string(digits)).has_value();
}

// A query or page path may hold only characters that need no further quoting in a URL.
bool is_plain_url_text(std::string_view text) {
  for (const unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`' || c == '#') {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_valid_window_label(std::string_view label) {
  if (label == "main" || label == "accounts" || label == "settings") return true;
  if (label.starts_with("message-")) return is_row_id(label.substr(8));
  if (label.starts_with("compose-")) return is_uuid(label.substr(8));
  return false;
}

bool is_automation_driven_window(std::string_view label) { return label == "main" || label == "settings"; }

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_inert_frame_uri(std::string_view uri) {
  constexpr std::string_view kAbout = "about:";
  if (!uri.starts_with(kAbout)) return false;
  const std::string_view rest = uri.substr(kAbout.size());
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  return path == "blank" || path == "srcdoc";
}

std::expected<WindowSpec, std::string> parse_window_request(std::string_view args_json) {
  const std::string invalid = "Invalid window request";
  const nlohmann::json args = quillpost_contracts::json::parse_limited_or_discarded(args_json);
  if (!args.is_object()) return std::unexpected(invalid);
  auto text = [&args](const char* key) -> std::optional<std::string> {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto size = [&args](const char* key) -> std::optional<int> {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    if (!(value >= 200 && value <= 10000)) return std::nullopt;
    return static_cast<int>(value);
  };
  WindowSpec spec;
  const auto label = text("label");
  const auto url = text("url");
  const auto title = text("title");
  const auto width = size("width");
  const auto height = size("height");
  const auto min_width = size("minWidth");
  const auto min_height = size("minHeight");
  if (!label || !url || !title || !width || !height || !min_width || !min_height)
    return std::unexpected(invalid);
  if (!is_valid_window_label(*label) || *label == "main") return std::unexpected(invalid);
  if (*min_width > *width || *min_height > *height || title->size() > 1024) return std::unexpected(invalid);
  // The page's own address form, "index.html?view=…", resolved against the app origin; an absolute
  // address is accepted only under the app origin and with the same page.
  std::string page;
  const std::string absolute_prefix = std::string(kAppOrigin) + "/";
  if (url->starts_with(absolute_prefix)) {
    page = url->substr(absolute_prefix.size());
  } else {
    page = *url;
  }
  if (page.starts_with("./")) page = page.substr(2);
  if (!(page == "index.html" || page.starts_with("index.html?")) || !is_plain_url_text(page)) {
    return std::unexpected(invalid);
  }
  spec.label = *label;
  spec.url = absolute_prefix + page;
  spec.title = *title;
  spec.width = *width;
  spec.height = *height;
  spec.min_width = *min_width;
  spec.min_height = *min_height;
  return spec;
}

WindowSpec main_window_spec() {
  return WindowSpec{
      "main", std::string(kAppOrigin) + "/index.html", std::string(kProductName), 1440, 900, 900, 600};
}

namespace {

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' ||
                       byte == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace

WindowSpec tool_window_spec(bool accounts, std::string title) {
  WindowSpec spec;
  spec.label = accounts ? "accounts" : "settings";
  spec.url = std::string(kAppOrigin) + "/index.html?view=" + spec.label;
  spec.title = std::move(title);
  spec.width = accounts ? 860 : 960;
  spec.height = accounts ? 700 : 760;
  spec.min_width = accounts ? 660 : 680;
  spec.min_height = accounts ? 500 : 560;
  return spec;
}

WindowSpec message_window_spec(std::string_view message_id, std::string title, std::string_view theme) {
  WindowSpec spec;
  spec.label = "message-" + std::string(message_id);
  spec.url = std::string(kAppOrigin) + "/index.html?view=message&id=" + std::string(message_id) +
             "&theme=" + percent_encoded(theme);
  spec.title = std::move(title);
  spec.width = 840;
  spec.height = 720;
  spec.min_width = 480;
  spec.min_height = 420;
  return spec;
}

}  // namespace quillpost_desktop
