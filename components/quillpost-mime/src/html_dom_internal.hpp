#pragma once
// A small owned HTML tree built from gumbo's parse, an HTML serialiser for it, and the
// allow-list sanitiser that the display, quoted-message and editor cleaners configure.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillpost_mime::html {

struct Node {
  enum class Type { Document, Element, Text, Comment } type = Type::Element;
  /// Lower-case tag name for elements.
  std::string name;
  /// Elements outside the HTML namespace (inside svg or math).
  bool foreign = false;
  std::vector<std::pair<std::string, std::string>> attributes;
  /// Text and comment data.
  std::string text;
  std::vector<Node> children;

  const std::string* attribute(std::string_view attr) const;
  void set_attribute(std::string_view attr, std::string value);
  void remove_attribute(std::string_view attr);
};

/// Parses a whole document the way a browser does. Elements nested deeper than a fixed limit
/// are replaced by their contents, so that later walks stay shallow.
Node parse_document(std::string_view html);
/// Parses `html` as the contents of a `body` element; the result is a Document node whose
/// children are the fragment's top-level nodes.
Node parse_body_fragment(std::string_view html);

/// Serialises the children of `node` as HTML.
std::string serialize_children(const Node& node);
void serialize_node(const Node& node, std::string& out);

/// The first element with this name in document order, or nullptr.
Node* find_first(Node& root, std::string_view name);
const Node* find_first(const Node& root, std::string_view name);
/// All elements in document order for which `match` holds (not descending into matches when
/// `skip_inside_matches` is set).
std::vector<Node*> find_all(Node& root, const std::function<bool(const Node&)>& match,
                            bool skip_inside_matches = false);

std::string text_content(const Node& node);

/// What survives a cleaning pass.
struct Policy {
  std::set<std::string, std::less<>> elements;
  std::set<std::string, std::less<>> generic_attributes;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> element_attributes;
  std::set<std::string, std::less<>> url_schemes;
  /// Value forced on the `target` of every `a`, when set.
  std::optional<std::string> forced_link_target;
  /// Value of `rel` put on every link.
  std::optional<std::string> link_rel;
  /// Decides on every attribute that passed the lists: keep (the same value), replace (a new
  /// value) or remove (nothing).
  std::function<std::optional<std::string>(std::string_view element, std::string_view attribute,
                                           std::string_view value)>
      filter;
};

/// Parses `html` as a body fragment and serialises what the policy keeps: elements outside the
/// list give way to their contents, `script` and `style` go with their contents, comments go.
std::string clean_fragment(std::string_view html, const Policy& policy);
/// Cleans the children of an already parsed node.
std::string clean_children(const Node& node, const Policy& policy);

/// The lower-case scheme of a URL after browser-style trimming, or nothing for a relative one.
std::optional<std::string> url_scheme(std::string_view url);

/// The 76 elements that the display and quoted-message cleaners keep.
std::set<std::string, std::less<>> rich_elements();
/// Per-element attributes shared by the display and quoted-message cleaners (without `a`).
std::map<std::string, std::set<std::string, std::less<>>, std::less<>> rich_element_attributes();

}  // namespace quillpost_mime::html
