#pragma once
// Whether text of an HTML message can be seen by its reader: the presentation that an element's own
// attributes and inline style give the text inside it, followed down the tree.

#include <cstdint>
#include <optional>
#include <vector>

namespace quillpost_mime::html {
struct Node;
}

namespace quillpost_mime::detail {

/// A colour with its opacity (0 transparent to 255 opaque).
struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
};

/// What the text at one place of the tree looks like, as far as it decides whether it shows.
struct TextPaint {
  /// The text colour; nothing once a colour could not be read.
  std::optional<Rgba> colour = Rgba{0, 0, 0, 255};
  /// The background behind the text (the page is white); nothing once a background could not be read
  /// (a picture, a gradient, an unknown colour), after which no colour hides text.
  std::optional<Rgba> background = Rgba{255, 255, 255, 255};
  /// The product of the opacities on the way down, 0 to 1.
  double opacity = 1.0;
  /// The font is too small to read (a size of zero or next to it).
  bool tiny_font = false;
  /// `visibility: hidden` or `collapse` holds here.
  bool invisible = false;
};

/// The style sheets of a document (its `style` elements, `@media` groups included), read for the rules
/// that decide whether text shows. A rule applies to every element that its selectors' last compound
/// selector (element name, classes, id) names, whatever the rest of the selector says: a rule may seem
/// to hide more than it does, never less. Rules apply in document order, an inline style after them.
class TextStyles {
 public:
  /// One rule: the compound selectors it names and its declaration block.
  struct Rule;

  TextStyles();
  explicit TextStyles(html::Node& document);
  TextStyles(TextStyles&&) noexcept;
  TextStyles& operator=(TextStyles&&) noexcept;
  ~TextStyles();

  /// Whether the element and all it holds are out of sight whatever their children say: `hidden`,
  /// `display: none`, a box of no height or width that hides what overflows it, or text moved far
  /// off to the side.
  bool hides_subtree(const html::Node& element) const;

  /// The paint inside `element`, given the paint around it.
  TextPaint paint_inside(const html::Node& element, const TextPaint& around) const;

 private:
  std::vector<Rule> rules_;
};

/// Whether text painted so can be seen: not invisible, not transparent, not tiny, and a colour that
/// stands out from its background.
bool paint_shows_text(const TextPaint& paint);

}  // namespace quillpost_mime::detail
