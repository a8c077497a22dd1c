#pragma once
// XmlReader: a namespace-aware pull reader over one in-memory document, on libxml2's xmlTextReader,
// hardened for documents from servers:
//   - a document type declaration is refused before libxml2 sees it; no DTD is ever loaded and no
//     entity is ever defined, so nothing can expand or reach a file or the network;
//   - only the five predefined entities and character references are resolved; any other reference
//     is an error;
//   - the number of elements and their nesting are capped per reader, and so are the attributes of one
//     element and of the whole document, and the namespace declarations of one element and of those in
//     scope at once (ReaderLimits): they are counted over the whole document before libxml2 reads any of
//     it, since libxml2 checks each attribute of an element against every one before it (tens of
//     thousands on one element take it minutes) and walks every declaration in scope for each element,
//     comparing prefixes as text (thousands in scope over a few hundred thousand elements take it a
//     minute, long prefixes that share their first bytes seconds), so the bytes of the prefixes in scope
//     are capped as well;
//   - libxml2's diagnostics are captured per reader and returned as XmlError, never printed.
// Input is UTF-8 whatever the XML declaration says (a leading byte order mark is skipped).
//
//   auto reader = QP_TRY(XmlReader::create(body));
//   for (;;) {
//     auto ev = QP_TRY(reader.next());
//     if (ev.kind == XmlEventKind::EndOfDocument) break;
//     if (ev.kind == XmlEventKind::StartElement && ev.local_name == "Subject") subject =
//     QP_TRY(reader.read_text());
//   }

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quillpost_net/xml/xml_error.hpp"

namespace quillpost_net::xml {

// Caps on what one document may hold. The defaults are the Exchange reply limits; the DAV reader uses
// 100000 elements, 32 levels and 100000 attributes.
struct ReaderLimits {
  std::size_t max_elements = 500000;         // start and empty-element tags together
  std::size_t max_depth = 64;                // the document element is level 1
  std::size_t max_element_attributes = 256;  // on one start tag, namespace declarations included
  std::size_t max_attributes = 1000000;      // in the whole document
  std::size_t max_element_namespaces = 64;   // namespace declarations on one start tag
  // Namespace declarations in scope at any point of the document: on one element and the elements open
  // around it. libxml2 walks them all for every element it reads.
  std::size_t max_namespaces_in_scope = 128;
  // The bytes of the prefixes of those declarations ("xmlns:t" counts 1, a default declaration 0).
  // libxml2 compares an element's prefix with each of them as text.
  std::size_t max_namespace_prefix_bytes_in_scope = 1024;
};

struct XmlAttribute {
  std::string name;           // qualified name as written (namespace declarations included: "xmlns:t")
  std::string local_name;     // after the first ":" (the whole name when it has none)
  std::string namespace_uri;  // the prefix's namespace; empty for unprefixed names and for xmlns declarations
  std::string value;          // references resolved, TAB/LF/CR normalised to spaces as XML requires
};

enum class XmlEventKind { StartElement, EndElement, Text, EndOfDocument };

// One event. The views and the attribute span stay valid until the next call on the reader.
struct XmlEvent {
  XmlEventKind kind = XmlEventKind::EndOfDocument;
  std::string_view namespace_uri;   // StartElement/EndElement: empty when the element is in no namespace
  std::string_view local_name;      // StartElement/EndElement
  std::string_view qualified_name;  // StartElement/EndElement: as written
  std::span<const XmlAttribute> attributes;  // StartElement: in document order, xmlns declarations first
  bool self_closing = false;  // StartElement written as <x/>; an EndElement event follows at once
  std::string_view text;      // Text: character data with references resolved and line ends as LF
  bool cdata = false;         // Text: from a CDATA section
  std::size_t depth = 0;      // StartElement/EndElement: level of the element (document element 1);
                              // Text: level of the element holding it (0 outside the document element)
};

class XmlReader {
 public:
  // Starts reading `document`, which must stay alive and unchanged while the reader is used.
  // Errors: DoctypeForbidden, Malformed (text that cannot be UTF-8 XML, e.g. UTF-16), Incomplete (no
  // markup at all), LimitExceeded (more attributes on one element or in the document, more namespace
  // declarations on one element or in scope, or more bytes of prefixes in scope, than allowed).
  static std::expected<XmlReader, XmlError> create(std::string_view document, ReaderLimits limits = {});

  XmlReader(XmlReader&&) noexcept;
  XmlReader& operator=(XmlReader&&) noexcept;
  ~XmlReader();

  // The next event. Text may come in several consecutive events (text, then CDATA, ...). Comments,
  // processing instructions and the XML declaration are skipped. EndOfDocument comes once, after the
  // document element has been closed; calling again after it or after an error repeats that result.
  // Errors: every XmlErrorKind except InvalidName; the first error ends the reader.
  std::expected<XmlEvent, XmlError> next();

  // Called right after a StartElement: reads up to and including the element's end and returns the
  // character data directly inside it (text and CDATA, in order; the text of child elements is not
  // included, child subtrees are skipped). Errors: those of next().
  std::expected<std::string, XmlError> read_text();

  // Called right after a StartElement: reads up to and including the element's end, ignoring its
  // content (which is still checked for well-formedness and limits). Errors: those of next().
  std::expected<void, XmlError> skip();

  // The current nesting level (number of open elements).
  std::size_t depth() const noexcept;

 private:
  struct Impl;
  explicit XmlReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillpost_net::xml
