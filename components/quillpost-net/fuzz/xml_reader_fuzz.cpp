// Fuzz target for the XML reader: any bytes must give events or an error, never a crash. A document that
// reads as a tree is written back with XmlWriter and must read again to the same tree; the pull API is
// also driven with small limits and with read_text/skip so their bookkeeping is exercised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillpost_net/xml/xml_reader.hpp"
#include "quillpost_net/xml/xml_tree.hpp"
#include "quillpost_net/xml/xml_writer.hpp"

namespace xml = quillpost_net::xml;

namespace {

void write(xml::XmlWriter& w, const xml::XmlElement& e) {
  w.start(e.qualified_name);
  for (const auto& a : e.attributes) {
    if (a.name == "xmlns") {
      w.declare_namespace("", a.value);
    } else if (a.name.starts_with("xmlns:")) {
      w.declare_namespace(std::string_view(a.name).substr(6), a.value);
    } else {
      w.attribute(a.name, a.value);
    }
  }
  w.text(e.text);
  for (const auto& c : e.children) write(w, c);
  w.end();
}

// libxml2 hands a namespace declaration whose value holds a reference back with the reference re-escaped
// ("&amp;" reads as "&#38;"), so such documents cannot round-trip; no server writes them.
bool escaped_namespace(const xml::XmlElement& e) {
  for (const auto& a : e.attributes) {
    if ((a.name == "xmlns" || a.name.starts_with("xmlns:")) && a.value.find('&') != std::string::npos)
      return true;
  }
  for (const auto& c : e.children) {
    if (escaped_namespace(c)) return true;
  }
  return false;
}

bool same(const xml::XmlElement& a, const xml::XmlElement& b) {
  if (a.namespace_uri != b.namespace_uri || a.name != b.name || a.qualified_name != b.qualified_name ||
      a.text != b.text || a.attributes.size() != b.attributes.size() ||
      a.children.size() != b.children.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.attributes.size(); ++i) {
    const auto& x = a.attributes[i];
    const auto& y = b.attributes[i];
    if (x.name != y.name || x.value != y.value || x.namespace_uri != y.namespace_uri) return false;
  }
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    if (!same(a.children[i], b.children[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);

  if (auto tree = xml::parse_document(doc); tree && !escaped_namespace(*tree)) {
    xml::XmlWriter w;
    write(w, *tree);
    auto out = w.finish();
    if (!out) {
      // The reader leaves attribute prefixes unresolved, the writer insists on them: the only refusal
      // allowed.
      if (out.error().kind != xml::XmlErrorKind::UnboundPrefix) std::abort();
    } else {
      auto again = xml::parse_document(*out);
      if (!again || !same(*tree, *again)) std::abort();
    }
  }

  // The pull API with tight limits: read the text of every second element, skip every third.
  if (auto reader = xml::XmlReader::create(doc, {64, 8})) {
    for (int n = 0;; ++n) {
      auto ev = reader->next();
      if (!ev || ev->kind == xml::XmlEventKind::EndOfDocument) break;
      if (ev->kind != xml::XmlEventKind::StartElement) continue;
      if (n % 3 == 0) {
        if (!reader->skip()) break;
      } else if (n % 2 == 0) {
        if (!reader->read_text()) break;
      }
    }
  }
  (void)xml::escape_xml_text(doc);
  return 0;
}
