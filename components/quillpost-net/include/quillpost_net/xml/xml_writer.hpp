#pragma once
// XmlWriter: builds an XML document or fragment with every text and attribute value escaped. It never
// emits a character XML 1.0 forbids: C0 controls other than TAB, LF and CR, U+FFFE, U+FFFF, and
// anything that is not valid UTF-8 (lone surrogates, overlong forms, stray bytes) are each replaced by
// U+FFFD. Replacing rather than refusing keeps an item whose subject or note holds such a character
// (common in imported data) writable, at the cost of that one character.
//
//   XmlWriter w;
//   w.start("d:propfind").declare_namespace("d", "DAV:").start("d:prop").start("d:displayname").end()
//    .end().end();
//   std::string body = QP_TRY(w.finish());   // <d:propfind
//   xmlns:d="DAV:"><d:prop><d:displayname/></d:prop></d:propfind>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillpost_net/xml/xml_error.hpp"

namespace quillpost_net::xml {

// Escapes a value for element text or a double-quoted attribute: the five characters " & ' < > become
// &quot; &amp; &apos; &lt; &gt;, characters XML 1.0 forbids become U+FFFD, everything else (line ends
// included) is copied. Escaping an escaped text escapes its ampersands again.
std::string escape_xml_text(std::string_view text);

// Replaces every character XML 1.0 forbids (and every byte that is not part of valid UTF-8) by U+FFFD.
std::string replace_forbidden_xml_chars(std::string_view text);

class XmlWriter {
 public:
  XmlWriter() = default;

  // The prefix `prefix` is bound to `uri` by the document this output is inserted into (for fragments
  // such as an operation body inside an envelope written elsewhere).
  XmlWriter& assume_bound(std::string_view prefix, std::string_view uri);

  // <?xml version="1.0" encoding="utf-8"?> (only before the first element).
  XmlWriter& declaration();
  // Opens an element named `qualified_name` ("prefix:local" or "local").
  XmlWriter& start(std::string_view qualified_name);
  // xmlns:prefix="uri" (or xmlns="uri" for an empty prefix) on the element just opened.
  XmlWriter& declare_namespace(std::string_view prefix, std::string_view uri);
  // An attribute on the element just opened; TAB, LF and CR in the value are written as character
  // references so that a reader gets them back instead of spaces.
  XmlWriter& attribute(std::string_view qualified_name, std::string_view value);
  // Character data in the open element; CR is written as &#13; so that it survives line-end normalisation.
  XmlWriter& text(std::string_view value);
  // Closes the innermost open element (as <x/> when nothing was written inside).
  XmlWriter& end();
  // start, text, end.
  XmlWriter& element(std::string_view qualified_name, std::string_view value);

  // The output. Errors (the first mistake made while building; the output is then withheld):
  // InvalidName (a name that is not an XML name, an attribute after content, a second declaration, an end
  // with nothing open), InvalidAttribute (an attribute written twice, an empty namespace for a prefix),
  // UnboundPrefix (a prefix not declared in scope), Incomplete (elements still open, or none written).
  std::expected<std::string, XmlError> finish();

 private:
  struct Frame {
    std::string qualified_name;
    std::size_t bindings_mark = 0;
  };
  void fail(XmlErrorKind kind, std::string message);
  void close_start_tag();
  // Prefixes of the start tag just completed (element and attributes) against the bindings in scope.
  void check_start_tag();
  bool prefix_bound(std::string_view prefix) const;

  std::string out_;
  std::vector<Frame> open_;
  std::vector<std::pair<std::string, std::string>> bindings_;  // prefix -> uri, innermost last
  std::vector<std::string> tag_attributes_;                    // written names on the open start tag
  bool in_start_tag_ = false;
  bool wrote_root_ = false;
  bool failed_ = false;
  XmlError error_;
};

}  // namespace quillpost_net::xml
