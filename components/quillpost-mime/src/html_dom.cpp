// gumbo parse into an owned tree, HTML serialisation, and the allow-list cleaner.

#include <gumbo.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "html_dom_internal.hpp"

namespace quillpost_mime::html {
namespace {

// Deeper elements are replaced by their contents; keeps every later walk's recursion bounded.
constexpr std::size_t kMaxDepth = 200;

// gumbo allocates and frees a block for nearly every token, attribute and text of a document (tens of
// millions for a 50 MB message), and freeing its tree visits every block again. Its blocks come from a pool
// of their own instead: small ones in size classes carved out of large mapped regions and reused when gumbo
// frees them, large ones from malloc, linked so that none is lost. The pool goes as a whole once the tree
// has been copied, without a walk, and its regions go back to the system at once rather than staying with
// the allocator.
class GumboPool {
 public:
  GumboPool() = default;
  // The regions and large blocks have one owner: a copy would unmap and free them a second time.
  GumboPool(const GumboPool&) = delete;
  GumboPool& operator=(const GumboPool&) = delete;
  // Small blocks are not visited, as they go with their regions; the list of large blocks is
  // walked, because malloc gave each separately.
  ~GumboPool() {
    for (Large* large = large_; large != nullptr;) {
      Large* next = large->next;
      std::free(large);
      large = next;
    }
    for (void* region : regions_) ::munmap(region, kRegionBytes);
  }

  static void* allocate(void* pool, std::size_t size) { return static_cast<GumboPool*>(pool)->take(size); }
  static void deallocate(void* pool, void* block) {
    if (block != nullptr) static_cast<GumboPool*>(pool)->give_back(block);
  }

 private:
  // Every block starts with its size class in the word before the pointer gumbo gets (gumbo's records
  // need no more than the alignment of a pointer). Small blocks come in steps of 16 bytes, header
  // included, up to kSmallBytes.
  static constexpr std::size_t kHeader = sizeof(std::size_t);
  static constexpr std::size_t kStep = 16;
  static constexpr std::size_t kSmallBytes = 1024;
  // 64 classes, with indexes 0 to 63 for blocks of 16 to 1024 bytes; the index 64 marks a block
  // from malloc.
  static constexpr std::size_t kClasses = kSmallBytes / kStep;
  static constexpr std::size_t kLargeClass = kClasses;
  static constexpr std::size_t kRegionBytes = std::size_t{8} << 20;
  struct Large {
    Large* prev;
    Large* next;
    // Must stay the last field: the pointer gumbo gets follows right after this record, and
    // class_of reads the word before that pointer.
    std::size_t size_class;
  };
  // Laid over the payload of a freed block. The header in front stays intact, so a reused block
  // needs no new size class.
  struct Free {
    Free* next;
  };

  static std::size_t& class_of(void* block) { return *(static_cast<std::size_t*>(block) - 1); }

  // Tries the free list of the size class, then the rest of the current region, then a new region.
  // Returns null when the system maps no more memory.
  void* take(std::size_t size) {
    if (size > kSmallBytes - kHeader) return take_large(size);
    // With an 8-byte header, 20 bytes make 28 and round up to a 32-byte block: (20 + 8 + 15) / 16
    // - 1 = 1. A size of 0 gives index 0.
    const std::size_t index = (size + kHeader + kStep - 1) / kStep - 1;
    if (Free* reused = free_[index]) {
      free_[index] = reused->next;
      return reused;
    }
    const std::size_t bytes = (index + 1) * kStep;
    // Both pointers start as null, so the first small block maps a region. A later change of
    // region leaves the tail of the old one unused, which is less than one block of the size asked
    // for.
    if (static_cast<std::size_t>(end_ - next_) < bytes) {
      void* region =
          ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (region == MAP_FAILED) return nullptr;
      // A parse fills its regions at once: large pages spare most of the faults of touching them.
      ::madvise(region, kRegionBytes, MADV_HUGEPAGE);
      regions_.push_back(region);
      next_ = static_cast<char*>(region);
      end_ = next_ + kRegionBytes;
    }
    void* block = next_ + kHeader;
    next_ += bytes;
    class_of(block) = index;
    return block;
  }

  void* take_large(std::size_t size) {
    // Without this test the sum below could wrap round and give a block smaller than asked for.
    if (size > SIZE_MAX - sizeof(Large)) return nullptr;
    auto* large = static_cast<Large*>(std::malloc(sizeof(Large) + size));
    if (large == nullptr) return nullptr;
    large->prev = nullptr;
    large->next = large_;
    large->size_class = kLargeClass;
    if (large_ != nullptr) large_->prev = large;
    large_ = large;
    return large + 1;
  }

  void give_back(void* block) {
    const std::size_t index = class_of(block);
    if (index == kLargeClass) {
      // Steps back from the payload to its record, the reverse of large + 1 in take_large. The
      // prev link takes the block out of the list without a search; at the head, large_ itself
      // moves on.
      Large* large = static_cast<Large*>(block) - 1;
      (large->prev != nullptr ? large->prev->next : large_) = large->next;
      if (large->next != nullptr) large->next->prev = large->prev;
      std::free(large);
      return;
    }
    auto* freed = static_cast<Free*>(block);
    freed->next = free_[index];
    free_[index] = freed;
  }

  std::vector<void*> regions_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::array<Free*, kClasses> free_{};
  Large* large_ = nullptr;
};

// A parse and the pool that holds it; gumbo's own freeing is not needed (the pool goes whole).
struct GumboParse {
  // Held by pointer, so that the pool keeps its address when a GumboParse is moved. The output
  // tree lies in the pool and must not be used once this object is gone.
  std::unique_ptr<GumboPool> pool = std::make_unique<GumboPool>();
  GumboOutput* output = nullptr;
  explicit operator bool() const { return output != nullptr; }
  GumboOutput* operator->() const { return output; }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string element_name(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  // gumbo has no table entry for such a tag, so its name is cut out of the source text, which must
  // still exist at this point.
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  return lower(std::string_view(piece.data, piece.length));
}

// The text below a gumbo node, gathered without recursion.
std::string gumbo_text(const GumboNode* node) {
  std::string out;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
    } else if ((n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) &&
               n->v.element.tag != GUMBO_TAG_SCRIPT && n->v.element.tag != GUMBO_TAG_STYLE) {
      const GumboVector& kids = n->v.element.children;
      // Pushed in reverse, so that the stack gives them back in document order.
      for (unsigned i = kids.length; i > 0; --i)
        stack.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
    }
  }
  return out;
}

// Converts gumbo's children of `from` into `to` without recursion.
void convert_children(const GumboNode* from, Node& to) {
  struct Item {
    const GumboNode* source;
    Node* target;
    std::size_t depth;
  };
  std::vector<Item> stack;
  std::vector<Item> pending;
  stack.push_back({from, &to, 0});
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    const GumboVector* kids = nullptr;
    if (item.source->type == GUMBO_NODE_DOCUMENT) {
      kids = &item.source->v.document.children;
    } else {
      kids = &item.source->v.element.children;
    }
    // Reserve first so pointers into the target's children stay valid.
    item.target->children.reserve(item.target->children.size() + kids->length);
    pending.clear();
    for (unsigned i = 0; i < kids->length; ++i) {
      const auto* child = static_cast<const GumboNode*>(kids->data[i]);
      switch (child->type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          const GumboElement& e = child->v.element;
          // Children of the starting node are level 1. Elements are kept down to level 200; one
          // that would be level 201 becomes a single text node, without its tags, comments, and
          // script or style text.
          if (item.depth >= kMaxDepth) {
            // Too deep to keep as an element: its text takes its place.
            Node n;
            n.type = Node::Type::Text;
            n.text = gumbo_text(child);
            item.target->children.push_back(std::move(n));
            break;
          }
          Node n;
          n.type = Node::Type::Element;
          n.name = element_name(e);
          // True for SVG and MathML, whose elements are exempt from the HTML rules on void tags
          // and raw text and are unwrapped by clean_into.
          n.foreign = e.tag_namespace != GUMBO_NAMESPACE_HTML;
          n.attributes.reserve(e.attributes.length);
          for (unsigned a = 0; a < e.attributes.length; ++a) {
            const auto* attr = static_cast<const GumboAttribute*>(e.attributes.data[a]);
            std::string attr_name = attr->name;
            // gumbo stores such a name without its prefix; left so, it would pass for a plain href
            // in later lookups.
            if (attr->attr_namespace == GUMBO_ATTR_NAMESPACE_XLINK) attr_name = "xlink:" + attr_name;
            n.attributes.emplace_back(std::move(attr_name), attr->value);
          }
          item.target->children.push_back(std::move(n));
          // The child's own children wait until this level is complete. The pointer holds because
          // push_back stays within the reserved space.
          pending.push_back({child, &item.target->children.back(), item.depth + 1});
          break;
        }
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA: {
          Node n;
          n.type = Node::Type::Text;
          n.text = child->v.text.text;
          item.target->children.push_back(std::move(n));
          break;
        }
        case GUMBO_NODE_COMMENT: {
          Node n;
          n.type = Node::Type::Comment;
          n.text = child->v.text.text;
          item.target->children.push_back(std::move(n));
          break;
        }
        case GUMBO_NODE_DOCUMENT:
          break;
      }
    }
    // This order affects the walk and not the result: the nodes already stand in place, and just
    // their children are filled in later.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) stack.push_back(*it);
  }
}

// GUMBO_TAG_LAST as context means a whole document, another tag a fragment inside that element.
// The output refers to the source text, so `html` must stay alive while the tree is read.
GumboParse gumbo_parse_bytes(std::string_view html, GumboTag context) {
  GumboParse parse;
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  options.fragment_context = context;
  options.allocator = &GumboPool::allocate;
  options.deallocator = &GumboPool::deallocate;
  options.userdata = parse.pool.get();
  parse.output = gumbo_parse_with_options(&options, html.data(), html.size());
  return parse;
}

bool is_void(std::string_view name) {
  static constexpr std::string_view kVoid[] = {"area",  "base",  "basefont", "bgsound", "br",    "col",
                                               "embed", "frame", "hr",       "img",     "input", "keygen",
                                               "link",  "meta",  "param",    "source",  "track", "wbr"};
  return std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid);
}

// Parsers do not decode character references inside these, so serialize_into writes their text as
// it is; escaping would change the > in a style sheet's selector.
bool is_raw_text_parent(std::string_view name) {
  static constexpr std::string_view kRaw[] = {"style",   "script",   "xmp",      "iframe",
                                              "noembed", "noframes", "plaintext"};
  return std::find(std::begin(kRaw), std::end(kRaw), name) != std::end(kRaw);
}

// A parser drops the first line break after these start tags, so one that belongs to the text
// is written twice.
bool keeps_leading_newline(const Node& node) {
  // Example: a pre whose text is a line break and x is written with two breaks, and a parser then
  // gives back the same text.
  return !node.foreign && (node.name == "pre" || node.name == "textarea" || node.name == "listing") &&
         !node.children.empty() && node.children.front().type == Node::Type::Text &&
         node.children.front().text.starts_with('\n');
}

void escape_text(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // C2 A0 is the no-break space in UTF-8. Other characters that begin with C2, such as ©, pass
      // unchanged.
      case '\xC2':
        if (i + 1 < text.size() && text[i + 1] == '\xA0') {
          out += "&nbsp;";
          ++i;
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
    }
  }
}

// write_start_tag puts values between double quotes, so that quote must be escaped here, unlike in
// escape_text; a single quote may stay.
void escape_attribute(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\xC2':
        if (i + 1 < text.size() && text[i + 1] == '\xA0') {
          out += "&nbsp;";
          ++i;
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
    }
  }
}

void write_start_tag(std::string_view name, const std::vector<std::pair<std::string, std::string>>& attrs,
                     std::string& out) {
  out.push_back('<');
  out += name;
  for (const auto& [attr, value] : attrs) {
    out.push_back(' ');
    out += attr;
    out += "=\"";
    escape_attribute(value, out);
    out.push_back('"');
  }
  out.push_back('>');
}

// Recursive, which kMaxDepth keeps within bounds for parsed trees. raw_text tells about the parent
// of the node and matters for text nodes alone: an element works it out afresh for its own
// children.
void serialize_into(const Node& node, std::string& out, bool raw_text) {
  switch (node.type) {
    case Node::Type::Document:
      for (const Node& c : node.children) serialize_into(c, out, false);
      break;
    case Node::Type::Text:
      if (raw_text) {
        out += node.text;
      } else {
        escape_text(node.text, out);
      }
      break;
    case Node::Type::Comment:
      out += "<!--";
      out += node.text;
      out += "-->";
      break;
    case Node::Type::Element: {
      write_start_tag(node.name, node.attributes, out);
      // A foreign element can share a name with a void one and still have children, so it gets an
      // end tag.
      if (is_void(node.name) && !node.foreign) break;
      bool raw = !node.foreign && is_raw_text_parent(node.name);
      if (keeps_leading_newline(node)) out.push_back('\n');
      for (const Node& c : node.children) serialize_into(c, out, raw);
      out += "</";
      out += node.name;
      out.push_back('>');
      break;
    }
  }
}

// Writes the cleaned children of the node, not the node itself. What is not allowed goes in one of
// three ways: script and style with their contents, comments whole, and other elements by losing
// just their tags.
void clean_into(const Node& node, const Policy& policy, std::string& out) {
  for (const Node& child : node.children) {
    if (child.type == Node::Type::Text) {
      escape_text(child.text, out);
      continue;
    }
    if (child.type != Node::Type::Element) continue;  // comments go
    // Tested before the policy and the foreign flag, so these go even if the policy lists them or
    // they sit inside SVG.
    if (child.name == "script" || child.name == "style") continue;
    // The contents are cleaned and take the element's place: if the policy lists b but not
    // section, a bold word inside a section stays bold.
    if (child.foreign || !policy.elements.contains(child.name)) {
      clean_into(child, policy, out);
      continue;
    }
    std::vector<std::pair<std::string, std::string>> kept;
    auto specific = policy.element_attributes.find(child.name);
    bool has_href = false;
    for (const auto& [attr, value] : child.attributes) {
      bool allowed = policy.generic_attributes.contains(attr) ||
                     (specific != policy.element_attributes.end() && specific->second.contains(attr));
      if (!allowed) continue;
      if (attr == "href" || attr == "src") {
        auto scheme = url_scheme(value);
        // url_scheme returns lower case, so the policy's schemes must be in lower case too. A
        // value without a scheme, such as a relative link, goes on to the filter.
        if (scheme && !policy.url_schemes.contains(*scheme)) continue;
      }
      // The filter sees just attributes that passed the tests above; it may change the value, or
      // return nullopt to drop the attribute.
      std::optional<std::string> result =
          policy.filter ? policy.filter(child.name, attr, value) : std::optional<std::string>(value);
      if (!result) continue;
      // Set once the attribute has survived, so that a link which lost its href gets no rel below.
      if (attr == "href") has_href = true;
      kept.emplace_back(attr, std::move(*result));
    }
    if (child.name == "a") {
      if (policy.forced_link_target) {
        // The old target goes first, as a start tag must not hold the same attribute twice. The
        // forced one is added even where the link had none.
        std::erase_if(kept, [](const auto& a) { return a.first == "target"; });
        kept.emplace_back("target", *policy.forced_link_target);
      }
      if (policy.link_rel && has_href) kept.emplace_back("rel", *policy.link_rel);
    }
    write_start_tag(child.name, kept, out);
    if (is_void(child.name)) continue;
    if (keeps_leading_newline(child)) out.push_back('\n');
    clean_into(child, policy, out);
    out += "</";
    out += child.name;
    out.push_back('>');
  }
}

}  // namespace

// The match is exact, case included. The pointer leads into the node, so adding or removing
// attributes can make it invalid.
const std::string* Node::attribute(std::string_view attr) const {
  for (const auto& [name_, value] : attributes) {
    if (name_ == attr) return &value;
  }
  return nullptr;
}

void Node::set_attribute(std::string_view attr, std::string value) {
  for (auto& [name_, v] : attributes) {
    if (name_ == attr) {
      v = std::move(value);
      return;
    }
  }
  attributes.emplace_back(std::string(attr), std::move(value));
}

void Node::remove_attribute(std::string_view attr) {
  std::erase_if(attributes, [&](const auto& a) { return a.first == attr; });
}

// The result owns its strings and outlives both the input and gumbo's tree, which is released on
// return. If gumbo gives no output, the document is empty. A doctype is not carried over, as gumbo
// keeps it outside the child list.
Node parse_document(std::string_view html) {
  Node doc;
  doc.type = Node::Type::Document;
  GumboParse out = gumbo_parse_bytes(html, GUMBO_TAG_LAST);
  if (out) convert_children(out->document, doc);
  return doc;
}

// gumbo puts the fragment's nodes under a root element of its own; that root is left out, and its
// children go straight into the returned document.
Node parse_body_fragment(std::string_view html) {
  Node doc;
  doc.type = Node::Type::Document;
  GumboParse out = gumbo_parse_bytes(html, GUMBO_TAG_BODY);
  if (out && out->root) convert_children(out->root, doc);
  return doc;
}

// Text directly below a style or script element comes out unescaped. The extra line break for a
// pre belongs to its start tag, so it is not added here.
std::string serialize_children(const Node& node) {
  std::string out;
  bool raw = node.type == Node::Type::Element && !node.foreign && is_raw_text_parent(node.name);
  for (const Node& c : node.children) serialize_into(c, out, raw);
  return out;
}

// A text node passed directly is escaped, since its parent is not known here.
void serialize_node(const Node& node, std::string& out) { serialize_into(node, out, false); }

// Searches in document order and can return the root itself. The pointer holds until a children
// vector on its path changes.
Node* find_first(Node& root, std::string_view name) {
  std::vector<Node*> stack{&root};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (n->type == Node::Type::Element && n->name == name && !n->foreign) return n;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(&*it);
  }
  return nullptr;
}

const Node* find_first(const Node& root, std::string_view name) {
  return find_first(const_cast<Node&>(root), name);
}

// Matches come in document order, a parent before its descendants. With skip_inside_matches
// nothing below a hit is searched. Adding or removing children afterwards can move or destroy
// nodes that the list still points to.
std::vector<Node*> find_all(Node& root, const std::function<bool(const Node&)>& match,
                            bool skip_inside_matches) {
  std::vector<Node*> found;
  std::vector<Node*> stack{&root};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    bool hit = n->type == Node::Type::Element && match(*n);
    if (hit) found.push_back(n);
    if (hit && skip_inside_matches) continue;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(&*it);
  }
  return found;
}

// Unlike gumbo_text this takes in the text of script and style elements; comments are left out.
std::string text_content(const Node& node) {
  std::string out;
  std::vector<const Node*> stack{&node};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->type == Node::Type::Text) out += n->text;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(&*it);
  }
  return out;
}

std::string clean_fragment(std::string_view html, const Policy& policy) {
  Node fragment = parse_body_fragment(html);
  return clean_children(fragment, policy);
}

std::string clean_children(const Node& node, const Policy& policy) {
  std::string out;
  clean_into(node, policy, out);
  return out;
}

// Returns the scheme in lower case without its colon, or nullopt for a relative address:
// "MailTo:x" gives mailto, "page.html" gives nothing.
std::optional<std::string> url_scheme(std::string_view url) {
  // Browsers drop leading and trailing C0 controls and spaces, and every tab and line break.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string scheme;
  for (char c : url) {
    // Skipped wherever they stand, or a line break inside the scheme would hide it from the test
    // in clean_into.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') {
      if (scheme.empty()) return std::nullopt;
      return scheme;
    }
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter; later ones may also be digits, plus, minus or dot.
    // Anything else before a colon, such as the slash in a/b:c, means that there is no scheme.
    if (scheme.empty() ? !alpha : !(alpha || other)) return std::nullopt;
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  return std::nullopt;
}

// Element names in lower case, as the parser gives them. Under a policy with this set, tags
// outside it, such as section or form, are dropped and their cleaned contents kept.
std::set<std::string, std::less<>> rich_elements() {
  return {"a",        "abbr",       "acronym",    "area",    "article", "aside",  "b",       "bdi",
          "bdo",      "blockquote", "br",         "caption", "center",  "cite",   "code",    "col",
          "colgroup", "data",       "dd",         "del",     "details", "dfn",    "div",     "dl",
          "dt",       "em",         "figcaption", "figure",  "font",    "footer", "h1",      "h2",
          "h3",       "h4",         "h5",         "h6",      "header",  "hgroup", "hr",      "i",
          "img",      "ins",        "kbd",        "li",      "map",     "mark",   "nav",     "ol",
          "p",        "pre",        "q",          "rp",      "rt",      "rtc",    "ruby",    "s",
          "samp",     "small",      "span",       "strike",  "strong",  "sub",    "summary", "sup",
          "table",    "tbody",      "td",         "th",      "thead",   "time",   "tr",      "tt",
          "u",        "ul",         "var",        "wbr"};
}

// Attributes allowed per element, on top of a policy's generic ones. There is no entry for a, so
// href has to be allowed elsewhere in the policy.
std::map<std::string, std::set<std::string, std::less<>>, std::less<>> rich_element_attributes() {
  const std::set<std::string, std::less<>> table_set = {"width",  "height",      "bgcolor",    "valign",
                                                        "border", "cellpadding", "cellspacing"};
  auto with_table = [&](std::initializer_list<std::string> own) {
    std::set<std::string, std::less<>> s(own.begin(), own.end());
    s.insert(table_set.begin(), table_set.end());
    return s;
  };
  return {
      {"bdo", {"dir"}},
      {"blockquote", {"cite"}},
      {"q", {"cite"}},
      {"del", {"cite", "datetime"}},
      {"ins", {"cite", "datetime"}},
      {"font", {"color", "face", "size"}},
      {"hr", {"align", "size", "width"}},
      {"img", {"align", "alt", "height", "src", "width"}},
      {"ol", {"start"}},
      {"table", with_table({"align", "char", "charoff", "summary"})},
      {"col", with_table({"align", "char", "charoff", "span"})},
      {"colgroup", with_table({"align", "char", "charoff", "span"})},
      {"tbody", with_table({"align", "char", "charoff"})},
      {"thead", with_table({"align", "char", "charoff"})},
      {"tr", with_table({"align", "char", "charoff"})},
      {"td", with_table({"align", "char", "charoff", "colspan", "headers", "rowspan"})},
      {"th", with_table({"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"})},
  };
}

}  // namespace quillpost_mime::html
