/*
 * Checks the reading of simple SVG icons into a flat list of drawing steps. The path tests feed
 * path data straight to the parser and compare absolute coordinates, while the icon tests go
 * through a whole SVG document and also check its size and origin. Both readers return an
 * optional, and the refusal tests expect no value at all instead of a partial drawing. Accepted
 * outlines from either reader are compared by the same helper.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_desktop/symbolic_icon.hpp"

namespace quillpost_desktop {
namespace {

using Kind = OutlineStep::Kind;

// A step's kind and end point, with a curve's control points.
struct Expected {
  // The end point comes before the control points, unlike in path data, where it is last. The
  // curve "C 1 0 2 1 2 2" is therefore written here as 2, 2, 1, 0, 2, 1.
  Kind kind;
  double x, y;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// Compares a parsed outline step by step. The assertions on value and length come first because
// the loop dereferences the optional and indexes both lists with the same number.
void expect_steps(const std::optional<std::vector<OutlineStep>>& steps,
                  const std::vector<Expected>& expected) {
  ASSERT_TRUE(steps.has_value());
  ASSERT_EQ(steps->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const OutlineStep& step = (*steps)[i];
    EXPECT_EQ(step.kind, expected[i].kind);
    // A close has no end point of its own to compare, so the zeros given for it in the tables are
    // only filler.
    if (step.kind == Kind::close) continue;
    EXPECT_DOUBLE_EQ(step.x, expected[i].x);
    EXPECT_DOUBLE_EQ(step.y, expected[i].y);
    // Moves and lines end here; control points are compared for curves alone.
    if (step.kind != Kind::curve) continue;
    EXPECT_DOUBLE_EQ(step.x1, expected[i].x1);
    EXPECT_DOUBLE_EQ(step.y1, expected[i].y1);
    EXPECT_DOUBLE_EQ(step.x2, expected[i].x2);
    EXPECT_DOUBLE_EQ(step.y2, expected[i].y2);
  }
}

TEST(PathData, StepsBecomeAbsolute) {
  struct Case {
    const char* what;
    std::string_view data;
    std::vector<Expected> steps;
  };
  // In the smooth case the last control point is (2, 1) and the curve ends at (2, 2), so the
  // mirrored point is (2, 3); the relative "1 2 0 3" then gives (3, 4) and the end (2, 5). In the
  // run-together case "1-2.5.5 3" splits into 1, -2.5, 0.5 and 3, because a sign or a second
  // decimal point starts a new number. In the last case the point after "z" is (5, 5) again, so "m
  // 1 1" lands on (6, 6).
  const std::vector<Case> cases = {
      {"pairs after a move are lines, relative to the point before",
       "m 1 2 3 4 -1,-1",
       {{Kind::move, 1, 2}, {Kind::line, 4, 6}, {Kind::line, 3, 5}}},
      {"absolute pairs after a move", "M1 2 3 4", {{Kind::move, 1, 2}, {Kind::line, 3, 4}}},
      {"horizontal and vertical steps keep the other coordinate",
       "M 1 1 h 2 v 3 H 0 V 0",
       {{Kind::move, 1, 1}, {Kind::line, 3, 1}, {Kind::line, 3, 4}, {Kind::line, 0, 4}, {Kind::line, 0, 0}}},
      {"numbers run together as SVG writes them",
       "M1-2.5.5 3L1e1+2",
       {{Kind::move, 1, -2.5}, {Kind::line, 0.5, 3}, {Kind::line, 10, 2}}},
      {"a relative curve, repeated without its letter",
       "m 10 10 c 1 0 2 1 2 2 1 1 1 2 0 3",
       {{Kind::move, 10, 10}, {Kind::curve, 12, 12, 11, 10, 12, 11}, {Kind::curve, 12, 15, 13, 13, 13, 14}}},
      {"a smooth curve mirrors the control point before it",
       "M 0 0 C 1 0 2 1 2 2 s 1 2 0 3",
       {{Kind::move, 0, 0}, {Kind::curve, 2, 2, 1, 0, 2, 1}, {Kind::curve, 2, 5, 2, 3, 3, 4}}},
      {"a smooth curve after a line starts at the current point",
       "M 0 0 L 1 1 S 2 2 3 3",
       {{Kind::move, 0, 0}, {Kind::line, 1, 1}, {Kind::curve, 3, 3, 1, 1, 2, 2}}},
      {"close goes back to the start of the outline for what is relative after it",
       "m 5 5 l 1 0 z m 1 1 l 1 1",
       {{Kind::move, 5, 5}, {Kind::line, 6, 5}, {Kind::close, 0, 0}, {Kind::move, 6, 6}, {Kind::line, 7, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_steps(parse_path_data(c.data), c.steps);
  }
}

TEST(PathData, RefusesWhatItCannotDraw) {
  // Several of these begin with a good move, and some with more than that. The whole path is still
  // refused, so a caller does not get the steps read before the fault.
  for (const std::string_view data : {
           "",                       // nothing
           "L 1 1",                  // no move first
           "M 1",                    // a coordinate missing
           "M 1 1 A 1 1 0 0 1 2 2",  // an arc
           "M 1 1 Q 1 1 2 2",        // a quadratic curve
           "M 1 1 C 1 1 2 2",        // a curve missing its end
           "M 1 1 z 2",              // a number after close
           "M 1 1 L inf 2",          // no number
           "M 1 1 L 2 x",            // junk
       }) {
    SCOPED_TRACE(data);
    EXPECT_FALSE(parse_path_data(data).has_value());
  }
}

TEST(SymbolicIcon, ReadsPlainOutlines) {
  // The text mixes what a real file may hold: a declaration, a comment, a group around a path, a
  // fill colour, and both kinds of quotes around attributes. None of it may stop the outline from
  // being read.
  const auto icon = read_symbolic_icon(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- drawn by hand -->\n"
      "<svg height=\"16px\" viewBox=\"0 0 16 16\" width=\"16px\" xmlns=\"http://www.w3.org/2000/svg\">\n"
      "  <g><path d=\"m 1 1 h 2 z\" fill=\"#2e3436\"/></g>\n  <path d='M 4 4 l 1 1'/>\n</svg>\n");
  ASSERT_TRUE(icon.has_value());
  EXPECT_DOUBLE_EQ(icon->width, 16);
  EXPECT_DOUBLE_EQ(icon->height, 16);
  // The outlines of both paths end up in one list, in document order. "h 2" from (1, 1) gives (3,
  // 1), and "l 1 1" from (4, 4) gives (5, 5).
  expect_steps(
      icon->steps,
      {{Kind::move, 1, 1}, {Kind::line, 3, 1}, {Kind::close, 0, 0}, {Kind::move, 4, 4}, {Kind::line, 5, 5}});

  // Without a view box the size comes from width and height, with or without the "px" unit.
  const auto sized = read_symbolic_icon("<svg width=\"24px\" height=\"20\"><path d=\"M0 0L1 1\"/></svg>");
  ASSERT_TRUE(sized.has_value());
  EXPECT_DOUBLE_EQ(sized->width, 24);
  EXPECT_DOUBLE_EQ(sized->height, 20);
  // With a view box alone, its last two numbers give the size and its first two the origin, which
  // need not be zero. Commas and spaces both separate the numbers.
  const auto boxed = read_symbolic_icon("<svg viewBox=\"2,3 8 9\"><path d=\"M0 0L1 1\"/></svg>");
  ASSERT_TRUE(boxed.has_value());
  EXPECT_DOUBLE_EQ(boxed->x, 2);
  EXPECT_DOUBLE_EQ(boxed->y, 3);
  EXPECT_DOUBLE_EQ(boxed->width, 8);
}

TEST(SymbolicIcon, RefusesWhatAPlainFillWouldDrawWrong) {
  // The same outline is read without trouble in the test above, so a case that uses it is refused
  // for what surrounds it.
  const char* path = "<path d=\"M 0 0 L 1 1\"/>";
  struct Case {
    const char* what;
    // Owns its text, because several cases are joined from pieces. One operand of each join has to
    // be a std::string, as two character pointers cannot be added.
    std::string svg;
  };
  const std::vector<Case> cases = {
      {"no size", std::string("<svg>") + path + "</svg>"},
      {"a zero view box", std::string("<svg viewBox=\"0 0 0 16\">") + path + "</svg>"},
      {"no outline", "<svg viewBox=\"0 0 16 16\"></svg>"},
      {"a shape other than a path", "<svg viewBox=\"0 0 16 16\"><circle cx=\"8\" cy=\"8\" r=\"4\"/></svg>"},
      {"a transform",
       "<svg viewBox=\"0 0 16 16\"><g transform=\"rotate(45)\">" + std::string(path) + "</g></svg>"},
      {"an opacity", "<svg viewBox=\"0 0 16 16\"><path opacity=\"0.5\" d=\"M 0 0 L 1 1\"/></svg>"},
      {"a fill opacity", "<svg viewBox=\"0 0 16 16\"><path fill-opacity=\"0.5\" d=\"M 0 0 L 1 1\"/></svg>"},
      {"a style", "<svg viewBox=\"0 0 16 16\"><path style=\"fill:red\" d=\"M 0 0 L 1 1\"/></svg>"},
      {"a colour class", "<svg viewBox=\"0 0 16 16\"><path class=\"warning\" d=\"M 0 0 L 1 1\"/></svg>"},
      {"an even-odd fill",
       "<svg viewBox=\"0 0 16 16\"><path fill-rule=\"evenodd\" d=\"M 0 0 L 1 1\"/></svg>"},
      {"a stroke", "<svg viewBox=\"0 0 16 16\"><path stroke=\"#000\" d=\"M 0 0 L 1 1\"/></svg>"},
      {"an outline it cannot read", "<svg viewBox=\"0 0 16 16\"><path d=\"M 0 0 A 1 1 0 0 1 2 2\"/></svg>"},
      {"a path without data", "<svg viewBox=\"0 0 16 16\"><path/></svg>"},
      {"an element left open", std::string("<svg viewBox=\"0 0 16 16\">") + "<path d=\"M 0 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One unsupported element or attribute refuses the whole icon, even where the outline itself
    // could be read.
    EXPECT_FALSE(read_symbolic_icon(c.svg).has_value());
  }
}

}  // namespace
}  // namespace quillpost_desktop
