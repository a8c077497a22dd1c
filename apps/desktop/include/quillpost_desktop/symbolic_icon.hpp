#pragma once
// A symbolic icon's outline read from its SVG text, for drawing it with cairo without an SVG library.

#include <optional>
#include <string_view>
#include <vector>

namespace quillpost_desktop {

/// One step of an outline, in the icon's own units, every point absolute.
struct OutlineStep {
  enum class Kind { move, line, curve, close };
  Kind kind = Kind::move;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0, x = 0, y = 0;  // a curve's two control points, then its end
};

/// A symbolic icon: the area of its view box and the outlines filled in the icon's colour.
struct SymbolicIcon {
  double x = 0, y = 0, width = 0, height = 0;
  std::vector<OutlineStep> steps;
};

/// The steps of an SVG path's data (`d`): move, line, horizontal, vertical, cubic and smooth cubic steps,
/// absolute or relative, and close. Nothing for any other step (arcs, quadratic curves) or for text that
/// is not path data.
std::optional<std::vector<OutlineStep>> parse_path_data(std::string_view data);

/// The icon of an SVG text that holds only `svg`, `g` and `path` elements without transforms, styles or
/// opacity, with a view box (or a width and height): every path filled in one colour, as a symbolic
/// icon is drawn. Nothing for any other text, which needs an SVG library to draw as its author meant.
std::optional<SymbolicIcon> read_symbolic_icon(std::string_view svg);

}  // namespace quillpost_desktop
