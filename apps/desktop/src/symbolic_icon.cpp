#include "quillpost_desktop/symbolic_icon.hpp"

#include <cctype>
#include <charconv>
#include <cstddef>
#include <system_error>

namespace quillpost_desktop {

namespace {

bool separator(char c) { return c == ',' || std::isspace(static_cast<unsigned char>(c)) != 0; }

class PathReader {
 public:
  explicit PathReader(std::string_view text) : text_(text) {}

  void skip() {
    while (at_ < text_.size() && separator(text_[at_])) ++at_;
  }
  bool done() {
    skip();
    return at_ >= text_.size();
  }
  // The next command letter, or 0 where a number (or the end) comes.
  char command() {
    skip();
    if (at_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[at_])) != 0) return text_[at_++];
    return 0;
  }
  bool number_next() {
    skip();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    return c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c)) != 0;
  }
  std::optional<double> number() {
    if (!number_next()) return std::nullopt;
    if (text_[at_] == '+') ++at_;
    const char* begin = text_.data() + at_;
    const char* end = text_.data() + text_.size();
    // from_chars takes no plus sign and no name of infinity here: only what an SVG number may be.
    if (begin == end ||
        (*begin != '-' && *begin != '.' && std::isdigit(static_cast<unsigned char>(*begin)) == 0))
      return std::nullopt;
    double value = 0;
    const auto [next, error] = std::from_chars(begin, end, value);
    if (error != std::errc{}) return std::nullopt;
    at_ += static_cast<std::size_t>(next - begin);
    return value;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::vector<OutlineStep>> parse_path_data(std::string_view data) {
  PathReader reader(data);
  std::vector<OutlineStep> steps;
  double cx = 0, cy = 0, sx = 0, sy = 0;
  double last_control_x = 0, last_control_y = 0;
  bool smooth = false;  // the step before was a cubic one: its second control point mirrors
  char command = reader.command();
  if (command != 'M' && command != 'm') return std::nullopt;
  while (command != 0) {
    const bool relative = std::islower(static_cast<unsigned char>(command)) != 0;
    const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(command)));
    const double ox = relative ? cx : 0, oy = relative ? cy : 0;
    auto next = [&]() { return reader.number(); };
    switch (kind) {
      case 'Z':
        steps.push_back({.kind = OutlineStep::Kind::close});
        cx = sx;
        cy = sy;
        smooth = false;
        break;
      case 'M':
      case 'L': {
        const auto x = next(), y = next();
        if (!x || !y) return std::nullopt;
        cx = ox + *x;
        cy = oy + *y;
        steps.push_back(
            {.kind = kind == 'M' ? OutlineStep::Kind::move : OutlineStep::Kind::line, .x = cx, .y = cy});
        if (kind == 'M') {
          sx = cx;
          sy = cy;
          // Further pairs after a move are lines.
          command = relative ? 'l' : 'L';
        }
        smooth = false;
        break;
      }
      case 'H':
      case 'V': {
        const auto v = next();
        if (!v) return std::nullopt;
        if (kind == 'H') {
          cx = ox + *v;
        } else {
          cy = oy + *v;
        }
        steps.push_back({.kind = OutlineStep::Kind::line, .x = cx, .y = cy});
        smooth = false;
        break;
      }
      case 'C':
      case 'S': {
        double x1 = 0, y1 = 0;
        if (kind == 'C') {
          const auto a = next(), b = next();
          if (!a || !b) return std::nullopt;
          x1 = ox + *a;
          y1 = oy + *b;
        } else {
          x1 = smooth ? 2 * cx - last_control_x : cx;
          y1 = smooth ? 2 * cy - last_control_y : cy;
        }
        const auto x2 = next(), y2 = next(), x = next(), y = next();
        if (!x2 || !y2 || !x || !y) return std::nullopt;
        steps.push_back({.kind = OutlineStep::Kind::curve,
                         .x1 = x1,
                         .y1 = y1,
                         .x2 = ox + *x2,
                         .y2 = oy + *y2,
                         .x = ox + *x,
                         .y = oy + *y});
        last_control_x = ox + *x2;
        last_control_y = oy + *y2;
        cx = ox + *x;
        cy = oy + *y;
        smooth = true;
        break;
      }
      default:
        return std::nullopt;
    }
    if (reader.done()) break;
    // A number goes on with the same command (close takes none).
    if (reader.number_next()) {
      if (kind == 'Z') return std::nullopt;
      continue;
    }
    command = reader.command();
    if (command == 0) return std::nullopt;
  }
  return steps;
}

namespace {

// The value of attribute `name` in one element's text (between `<` and `>`).
std::optional<std::string_view> attribute(std::string_view element, std::string_view name) {
  std::size_t at = 0;
  while ((at = element.find(name, at)) != std::string_view::npos) {
    const bool starts = at > 0 && separator(element[at - 1]);
    std::size_t after = at + name.size();
    while (after < element.size() && separator(element[after])) ++after;
    if (starts && after < element.size() && element[after] == '=') {
      ++after;
      while (after < element.size() && separator(element[after])) ++after;
      if (after >= element.size() || (element[after] != '"' && element[after] != '\'')) return std::nullopt;
      const char quote = element[after];
      const std::size_t end = element.find(quote, after + 1);
      if (end == std::string_view::npos) return std::nullopt;
      return element.substr(after + 1, end - after - 1);
    }
    at += name.size();
  }
  return std::nullopt;
}

std::optional<std::vector<double>> numbers(std::string_view text) {
  std::vector<double> out;
  std::size_t at = 0;
  while (at < text.size()) {
    if (separator(text[at])) {
      ++at;
      continue;
    }
    double value = 0;
    // Sizes in pixels ("16px") count as plain numbers.
    const auto [next, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc{}) return std::nullopt;
    at = static_cast<std::size_t>(next - text.data());
    if (text.substr(at).starts_with("px")) at += 2;
    out.push_back(value);
  }
  return out;
}

}  // namespace

std::optional<SymbolicIcon> read_symbolic_icon(std::string_view svg) {
  SymbolicIcon icon;
  bool sized = false;
  std::size_t at = 0;
  while ((at = svg.find('<', at)) != std::string_view::npos) {
    const std::size_t end = svg.find('>', at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view element = svg.substr(at + 1, end - at - 1);
    at = end + 1;
    if (element.starts_with('?') || element.starts_with('/') || element.starts_with("!--")) {
      if (element.starts_with("!--") && !element.ends_with("--")) return std::nullopt;
      continue;
    }
    if (element.ends_with('/')) element.remove_suffix(1);
    std::size_t name_end = 0;
    while (name_end < element.size() && !separator(element[name_end])) ++name_end;
    const std::string_view name = element.substr(0, name_end);
    // What would draw other than a plain fill of the outline.
    for (const std::string_view changes :
         {"transform", "style", "opacity", "fill-opacity", "class", "clip-path", "mask", "filter", "stroke",
          "fill-rule", "clip-rule"}) {
      if (attribute(element, changes)) return std::nullopt;
    }
    if (name == "svg") {
      if (const auto box = attribute(element, "viewBox")) {
        const auto values = numbers(*box);
        if (!values || values->size() != 4) return std::nullopt;
        icon.x = (*values)[0];
        icon.y = (*values)[1];
        icon.width = (*values)[2];
        icon.height = (*values)[3];
      } else {
        const auto width = attribute(element, "width"), height = attribute(element, "height");
        const auto w = width ? numbers(*width) : std::nullopt, h = height ? numbers(*height) : std::nullopt;
        if (!w || !h || w->size() != 1 || h->size() != 1) return std::nullopt;
        icon.width = w->front();
        icon.height = h->front();
      }
      sized = icon.width > 0 && icon.height > 0;
    } else if (name == "path") {
      const auto data = attribute(element, "d");
      if (!sized || !data) return std::nullopt;
      auto steps = parse_path_data(*data);
      if (!steps) return std::nullopt;
      icon.steps.insert(icon.steps.end(), steps->begin(), steps->end());
    } else if (name != "g") {
      return std::nullopt;
    }
  }
  if (!sized || icon.steps.empty()) return std::nullopt;
  return icon;
}

}  // namespace quillpost_desktop
