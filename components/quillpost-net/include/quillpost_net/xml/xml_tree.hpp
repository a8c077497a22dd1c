#pragma once
// parse_document: the whole document as an element tree, through XmlReader with its limits and checks.
// For replies that are read as a tree (Exchange, DAV multistatus, autoconfiguration documents).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_net/xml/xml_error.hpp"
#include "quillpost_net/xml/xml_reader.hpp"

namespace quillpost_net::xml {

struct XmlElement {
  std::string namespace_uri;   // empty when the element is in no namespace
  std::string name;            // local name
  std::string qualified_name;  // as written
  std::string text;            // character data directly inside, in order (text and CDATA), untrimmed
  std::vector<XmlAttribute> attributes;  // as XmlReader reports them
  std::vector<XmlElement> children;

  // The value of the first attribute whose written name is exactly `written_name`.
  std::optional<std::string_view> attribute(std::string_view written_name) const;
  // The first child with this namespace and local name.
  const XmlElement* child(std::string_view namespace_uri, std::string_view local_name) const;
};

// Reads `document` completely and returns its document element. Errors: those of XmlReader::create and
// XmlReader::next; no partial tree is returned.
std::expected<XmlElement, XmlError> parse_document(std::string_view document, ReaderLimits limits = {});

}  // namespace quillpost_net::xml
