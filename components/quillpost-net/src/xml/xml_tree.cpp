/*
 * Turns the event stream of an XmlReader into a tree of XmlElement values by keeping the open
 * elements on a stack, and offers lookups on the finished tree. A start event pushes an element,
 * text goes to the top one, and an end event moves the top into its parent's children.
 */
#include "quillpost_net/xml/xml_tree.hpp"
#include "quillpost_platform/result.hpp"

#include <utility>

namespace quillpost_net::xml {

std::optional<std::string_view> XmlElement::attribute(std::string_view written_name) const {
  for (const auto& a : attributes) {
    if (a.name == written_name) return std::string_view(a.value);
  }
  return std::nullopt;
}

// Returns the first match in document order, or null. The pointer refers into children, so
// changing that vector can invalidate it.
const XmlElement* XmlElement::child(std::string_view ns, std::string_view local_name) const {
  for (const auto& c : children) {
    if (c.namespace_uri == ns && c.name == local_name) return &c;
  }
  return nullptr;
}

std::expected<XmlElement, XmlError> parse_document(std::string_view document, ReaderLimits limits) {
  auto reader = QP_TRY(XmlReader::create(document, limits));
  // The bottom entry holds the document element; the reader's depth limit bounds the stack.
  std::vector<XmlElement> stack(1);
  for (;;) {
    auto ev = QP_TRY(reader.next());
    switch (ev.kind) {
      case XmlEventKind::StartElement: {
        XmlElement e;
        e.namespace_uri.assign(ev.namespace_uri);
        e.name.assign(ev.local_name);
        e.qualified_name.assign(ev.qualified_name);
        e.attributes.assign(ev.attributes.begin(), ev.attributes.end());
        stack.push_back(std::move(e));
        break;
      }
      case XmlEventKind::EndElement: {
        XmlElement done = std::move(stack.back());
        stack.pop_back();
        stack.back().children.push_back(std::move(done));
        break;
      }
      case XmlEventKind::Text:
        // Runs of text are joined without their position among the children: a<b/>c gives "ac".
        stack.back().text.append(ev.text);
        break;
      case XmlEventKind::EndOfDocument: {
        // The reader has checked that exactly one document element was read and closed.
        return std::move(stack.front().children.front());
      }
    }
  }
}

}  // namespace quillpost_net::xml
