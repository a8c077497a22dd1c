#pragma once
// The one error value of the XML reader and writer. Callers map the kind to their own texts (the
// Exchange, DAV and autoconfiguration readers each have their own wording for the same classes).

#include <cstddef>
#include <string>
#include <string_view>

namespace quillpost_net::xml {

enum class XmlErrorKind {
  Malformed,  // not well-formed: broken tags, mismatched end tag, bad UTF-8, stray "&", text after the root
  DoctypeForbidden,  // the document has a document type declaration (never read, never processed)
  UnboundPrefix,     // an element name uses a prefix that no namespace declaration in scope binds
  LimitExceeded,     // more elements than allowed, or an element nested deeper than allowed
  InvalidAttribute,  // malformed attribute syntax: missing quote or value, duplicate name, "<" in a value
  InvalidAttributeValue,  // an attribute value holding an unknown entity or a bad character reference
  InvalidReference,       // an unknown entity or a bad character reference in text
  UnmatchedEndTag,        // an end tag after the document element was closed
  Incomplete,             // no document element, several, or input ending between tags with elements open
  InvalidName,            // writer: a name that is not an XML name, or an end without a matching start
};

struct XmlError {
  XmlErrorKind kind = XmlErrorKind::Malformed;
  std::string message;  // detail for logs (libxml2's own wording where it comes from the parser)
  int line = 0;         // 1-based position of the failure when known, else 0
  int column = 0;

  friend bool operator==(const XmlError&, const XmlError&) = default;
};

// A short stable name of the kind ("malformed", "doctype_forbidden", ...), for logs and test output.
std::string_view to_string(XmlErrorKind kind) noexcept;

}  // namespace quillpost_net::xml
