/*
 * Builds an XML document as a string through chained calls that append straight to the output, and
 * supplies the UTF-8 and character checks the writer relies on. A start tag stays open after
 * start() so that namespaces and attributes can follow; the next start(), non-empty text() or
 * end() completes it and checks its prefixes. The first error is kept while later calls carry on,
 * and finish() hands back either that error or the text.
 */
#include "quillpost_net/xml/xml_writer.hpp"

#include <algorithm>
#include <cstdint>

#include "xml/xml_internal.hpp"

namespace quillpost_net::xml {

namespace {

using detail::allowed_code_point;
using detail::decode_utf8;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Copies `s` into `out`, replacing forbidden characters, and hands each allowed ASCII byte to `ascii`
// (which appends it, escaped or not).
template <typename Ascii>
void write_escaped(std::string& out, std::string_view s, Ascii ascii) {
  // A lower bound, since escapes and replacements can make the output longer than the input.
  out.reserve(out.size() + s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    // Undecodable input is skipped one byte at a time, so decoding resumes at the next byte. A
    // three-byte sequence cut to E2 82 therefore gives two replacement characters.
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // The bytes decode but the character is not permitted in XML, such as U+0001 or U+FFFE. The
    // whole sequence becomes one replacement, even when it is three bytes long.
    if (!allowed_code_point(cp)) {
      out.append(kReplacement);
    } else if (len == 1) {
      ascii(out, s[i]);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

// Accepts every byte from 0x80 up, because a single byte cannot show whether a sequence is valid;
// valid_ncname decodes it afterwards.
bool name_start_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}

bool name_byte(unsigned char c) {
  return name_start_byte(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A name without colon (NCName), limited to ASCII name characters plus valid non-ASCII characters.
bool valid_ncname(std::string_view s) {
  if (s.empty() || !name_start_byte(static_cast<unsigned char>(s[0]))) return false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!name_byte(c)) return false;
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0 || !allowed_code_point(cp)) return false;
    i += len;
  }
  return true;
}

// Splits at the first colon. "a:b:c" fails because the rest, "b:c", still has a colon, which
// name_byte refuses; ":a" and "a:" fail on their empty half.
bool valid_qname(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return valid_ncname(s);
  return valid_ncname(s.substr(0, colon)) && valid_ncname(s.substr(colon + 1));
}

// Empty when the name has no colon, which callers take to mean that there is no prefix to check.
std::string_view prefix_of(std::string_view qname) {
  const auto colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view{} : qname.substr(0, colon);
}

// ` name="value"`, escaped so that the value reads back unchanged: TAB, LF and CR become character
// references, which attribute-value normalisation would otherwise turn into spaces.
void append_attribute(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(' ');
  out.append(name);
  out.append("=\"");
  write_escaped(out, value, [](std::string& o, char c) {
    switch (c) {
      case '"':
        o.append("&quot;");
        break;
      case '&':
        o.append("&amp;");
        break;
      case '<':
        o.append("&lt;");
        break;
      case '>':
        o.append("&gt;");
        break;
      case '\t':
        o.append("&#9;");
        break;
      case '\n':
        o.append("&#10;");
        break;
      case '\r':
        o.append("&#13;");
        break;
      default:
        o.push_back(c);
    }
  });
  out.push_back('"');
}

}  // namespace

namespace detail {

bool allowed_code_point(std::uint32_t cp) {
  if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
  if (cp <= 0xD7FF) return true;
  if (cp < 0xE000) return false;  // surrogates
  if (cp <= 0xFFFD) return true;
  if (cp < 0x10000) return false;  // U+FFFE, U+FFFF
  return cp <= 0x10FFFF;
}

// Decodes the character starting at s[i] and returns its length in bytes, or 0 if it is malformed.
// The caller must ensure i < s.size(). On 0, cp may hold a partial value and must not be used. For
// C3 A9 the lead byte gives 3, and (3 << 6) | 0x29 is 0xE9 with length 2.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  // The smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  std::uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Checks both steps because decode_utf8 accepts well-formed characters that XML forbids, such as
// U+0001. An empty string passes.
bool is_xml_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0 || !allowed_code_point(cp)) return false;
    i += len;
  }
  return true;
}

// Turns CR LF pairs and lone CRs into LF, so "a\r\nb\rc" becomes "a\nb\nc". Strings without a CR
// are left untouched and cost no allocation.
void normalise_line_ends(std::string& s) {
  if (s.find('\r') == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  s = std::move(out);
}

}  // namespace detail

// Escapes both kinds of quote as well, unlike XmlWriter::text, so the result also fits inside a
// quoted attribute value. TAB, LF and CR pass through as they are.
std::string escape_xml_text(std::string_view text) {
  std::string out;
  write_escaped(out, text, [](std::string& o, char c) {
    switch (c) {
      case '"':
        o.append("&quot;");
        break;
      case '&':
        o.append("&amp;");
        break;
      case '\'':
        o.append("&apos;");
        break;
      case '<':
        o.append("&lt;");
        break;
      case '>':
        o.append("&gt;");
        break;
      default:
        o.push_back(c);
    }
  });
  return out;
}

std::string replace_forbidden_xml_chars(std::string_view text) {
  std::string out;
  write_escaped(out, text, [](std::string& o, char c) { o.push_back(c); });
  return out;
}

void XmlWriter::fail(XmlErrorKind kind, std::string message) {
  // The first error wins, so finish() reports the original cause and not a follow-on error from a
  // later call in the chain.
  if (failed_) return;
  failed_ = true;
  error_ = XmlError{kind, std::move(message), 0, 0};
}

bool XmlWriter::prefix_bound(std::string_view prefix) const {
  // The xml prefix is bound by the namespace standard without a declaration.
  if (prefix == "xml") return true;
  return std::any_of(bindings_.rbegin(), bindings_.rend(), [&](const auto& b) { return b.first == prefix; });
}

// Records a binding without writing an xmlns attribute, for prefixes declared outside this output.
// Called before the first start(), it lasts for the whole document; called inside an element, it
// is dropped when that element ends.
XmlWriter& XmlWriter::assume_bound(std::string_view prefix, std::string_view uri) {
  bindings_.emplace_back(std::string(prefix), std::string(uri));
  return *this;
}

// Runs when the start tag is complete, not as names arrive, so an attribute may use a prefix that
// is declared later in the same tag. It reads open_.back() and tag_attributes_, so both must still
// describe that tag.
void XmlWriter::check_start_tag() {
  const std::string& name = open_.back().qualified_name;
  if (auto p = prefix_of(name); !p.empty() && !prefix_bound(p)) {
    fail(XmlErrorKind::UnboundPrefix, "undeclared prefix on element " + name);
  }
  for (const auto& a : tag_attributes_) {
    if (auto p = prefix_of(a); !p.empty() && p != "xmlns" && !prefix_bound(p)) {
      fail(XmlErrorKind::UnboundPrefix, "undeclared prefix on attribute " + a);
    }
  }
}

void XmlWriter::close_start_tag() {
  if (!in_start_tag_) return;
  check_start_tag();
  in_start_tag_ = false;
  out_.push_back('>');
}

XmlWriter& XmlWriter::declaration() {
  if (wrote_root_ || !out_.empty()) {
    fail(XmlErrorKind::InvalidName, "the XML declaration must come first");
  } else {
    out_.append("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  }
  return *this;
}

XmlWriter& XmlWriter::start(std::string_view qualified_name) {
  if (!valid_qname(qualified_name)) {
    fail(XmlErrorKind::InvalidName, "not an XML name: " + replace_forbidden_xml_chars(qualified_name));
    return *this;
  }
  if (open_.empty() && wrote_root_) {
    fail(XmlErrorKind::InvalidName, "a second document element");
    return *this;
  }
  // Must precede the changes to open_ and tag_attributes_ below, since it checks the parent's tag
  // against them.
  close_start_tag();
  wrote_root_ = true;
  // The mark is taken before this element declares anything, so end() can cut bindings_ back to
  // what the parent had in scope.
  open_.push_back(Frame{std::string(qualified_name), bindings_.size()});
  tag_attributes_.clear();
  out_.push_back('<');
  out_.append(qualified_name);
  in_start_tag_ = true;
  return *this;
}

XmlWriter& XmlWriter::declare_namespace(std::string_view prefix, std::string_view uri) {
  if (!in_start_tag_) {
    fail(XmlErrorKind::InvalidName, "a namespace declaration outside a start tag");
    return *this;
  }
  if (!prefix.empty() && !valid_ncname(prefix)) {
    fail(XmlErrorKind::InvalidName, "not a namespace prefix: " + replace_forbidden_xml_chars(prefix));
    return *this;
  }
  // Only the default namespace may be set to an empty URI, which removes it for this element and
  // its content.
  if (!prefix.empty() && uri.empty()) {
    fail(XmlErrorKind::InvalidAttribute, "an empty namespace for prefix " + std::string(prefix));
    return *this;
  }
  // The declaration is kept under its full attribute name in the same list as ordinary attributes,
  // so declaring prefix "p" twice in one tag is caught as a repeated "xmlns:p".
  std::string name = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  if (std::find(tag_attributes_.begin(), tag_attributes_.end(), name) != tag_attributes_.end()) {
    fail(XmlErrorKind::InvalidAttribute, "attribute written twice: " + name);
    return *this;
  }
  tag_attributes_.push_back(name);
  bindings_.emplace_back(std::string(prefix), std::string(uri));
  append_attribute(out_, name, uri);
  return *this;
}

XmlWriter& XmlWriter::attribute(std::string_view qualified_name, std::string_view value) {
  if (!in_start_tag_) {
    fail(XmlErrorKind::InvalidName,
         "an attribute outside a start tag: " + replace_forbidden_xml_chars(qualified_name));
    return *this;
  }
  // Namespace declarations are refused here because they must go through declare_namespace, which
  // also records the binding.
  if (!valid_qname(qualified_name) || qualified_name == "xmlns" || prefix_of(qualified_name) == "xmlns") {
    fail(XmlErrorKind::InvalidName, "not an attribute name: " + replace_forbidden_xml_chars(qualified_name));
    return *this;
  }
  if (std::find(tag_attributes_.begin(), tag_attributes_.end(), qualified_name) != tag_attributes_.end()) {
    fail(XmlErrorKind::InvalidAttribute, "attribute written twice: " + std::string(qualified_name));
    return *this;
  }
  tag_attributes_.emplace_back(qualified_name);
  append_attribute(out_, qualified_name, value);
  return *this;
}

XmlWriter& XmlWriter::text(std::string_view value) {
  if (open_.empty()) {
    fail(XmlErrorKind::InvalidName, "text outside an element");
    return *this;
  }
  // Returns before the start tag is closed, so an element given only empty text is still written
  // as <a/>.
  if (value.empty()) return *this;
  close_start_tag();
  write_escaped(out_, value, [](std::string& o, char c) {
    switch (c) {
      case '&':
        o.append("&amp;");
        break;
      case '<':
        o.append("&lt;");
        break;
      case '>':
        o.append("&gt;");
        break;
      // A raw CR would be read back as LF after line-end normalisation; the reference keeps it.
      // TAB and LF survive in element text and stay raw.
      case '\r':
        o.append("&#13;");
        break;
      default:
        o.push_back(c);
    }
  });
  return *this;
}

XmlWriter& XmlWriter::end() {
  if (open_.empty()) {
    fail(XmlErrorKind::InvalidName, "an end without an open element");
    return *this;
  }
  // Checked before the pop, as check_start_tag needs this element on top of open_. close_start_tag
  // is not used because it would write ">" where "/>" is wanted.
  if (in_start_tag_) check_start_tag();
  Frame frame = std::move(open_.back());
  open_.pop_back();
  if (in_start_tag_) {
    in_start_tag_ = false;
    out_.append("/>");
  } else {
    out_.append("</");
    out_.append(frame.qualified_name);
    out_.push_back('>');
  }
  // Drops the bindings made since this element started. With 1 binding before start() and 2
  // declared in the tag, the size goes from 3 back to 1.
  bindings_.resize(frame.bindings_mark);
  return *this;
}

XmlWriter& XmlWriter::element(std::string_view qualified_name, std::string_view value) {
  return start(qualified_name).text(value).end();
}

// An earlier error takes precedence over the completeness checks. A start tag still awaiting its
// ">" implies an open element, so it is reported as Incomplete. On success the text is moved out
// of the writer.
std::expected<std::string, XmlError> XmlWriter::finish() {
  if (!failed_ && !open_.empty())
    fail(XmlErrorKind::Incomplete, "element " + open_.back().qualified_name + " is still open");
  if (!failed_ && !wrote_root_) fail(XmlErrorKind::Incomplete, "no element written");
  if (failed_) return std::unexpected(error_);
  return std::move(out_);
}

}  // namespace quillpost_net::xml
