#include "quillpost_net/xml/xml_reader.hpp"
#include "quillpost_platform/result.hpp"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "xml/xml_internal.hpp"

namespace quillpost_net::xml {

std::string_view to_string(XmlErrorKind kind) noexcept {
  switch (kind) {
    case XmlErrorKind::Malformed:
      return "malformed";
    case XmlErrorKind::DoctypeForbidden:
      return "doctype_forbidden";
    case XmlErrorKind::UnboundPrefix:
      return "unbound_prefix";
    case XmlErrorKind::LimitExceeded:
      return "limit_exceeded";
    case XmlErrorKind::InvalidAttribute:
      return "invalid_attribute";
    case XmlErrorKind::InvalidAttributeValue:
      return "invalid_attribute_value";
    case XmlErrorKind::InvalidReference:
      return "invalid_reference";
    case XmlErrorKind::UnmatchedEndTag:
      return "unmatched_end_tag";
    case XmlErrorKind::Incomplete:
      return "incomplete";
    case XmlErrorKind::InvalidName:
      return "invalid_name";
  }
  return "unknown";
}

namespace detail {

void init_libxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

namespace {
void drop_generic_error(void*, const char*, ...) {}
}  // namespace

QuietLibxml::QuietLibxml()
    : saved_func_(reinterpret_cast<void*>(xmlGenericError)), saved_ctx_(xmlGenericErrorContext) {
  xmlSetGenericErrorFunc(nullptr, drop_generic_error);
}

QuietLibxml::~QuietLibxml() {
  xmlSetGenericErrorFunc(saved_ctx_, reinterpret_cast<xmlGenericErrorFunc>(saved_func_));
}

}  // namespace detail

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Line and column (1-based, in bytes) of `offset` in `doc`.
std::pair<int, int> position_of(std::string_view doc, std::size_t offset) {
  int line = 1;
  int column = 1;
  for (std::size_t i = 0; i < offset && i < doc.size(); ++i) {
    if (doc[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Looks at the prolog ourselves, before libxml2 parses anything: a document type declaration can only
// stand there, and refusing it at this point means libxml2 never declares a single entity.
std::optional<XmlError> check_prolog(std::string_view doc) {
  auto error_at = [&](XmlErrorKind kind, std::string message, std::size_t offset) {
    auto [line, column] = position_of(doc, offset);
    return XmlError{kind, std::move(message), line, column};
  };
  if (doc.starts_with("\xFE\xFF") || doc.starts_with("\xFF\xFE") || (!doc.empty() && doc[0] == '\0')) {
    return error_at(XmlErrorKind::Malformed, "document is not UTF-8", 0);
  }
  std::size_t i = doc.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (;;) {
    while (i < doc.size() && is_space(doc[i])) ++i;
    std::string_view rest = doc.substr(i);
    std::size_t close = std::string_view::npos;
    if (rest.starts_with("<?")) {
      close = rest.find("?>", 2);
      if (close == std::string_view::npos) return std::nullopt;
      i += close + 2;
    } else if (rest.starts_with("<!--")) {
      close = rest.find("-->", 4);
      if (close == std::string_view::npos) return std::nullopt;
      i += close + 3;
    } else if (rest.starts_with("<!DOCTYPE")) {
      return error_at(XmlErrorKind::DoctypeForbidden, "document type declarations are not accepted", i);
    } else {
      if (i == doc.size()) return error_at(XmlErrorKind::Incomplete, "no document element", i);
      return std::nullopt;
    }
  }
}

// Counts the attributes and namespace declarations of every start tag, in one pass over the bytes, before
// libxml2 reads anything:
//   - libxml2 compares each attribute of an element with every one before it, so an element with tens of
//     thousands of attributes costs it minutes;
//   - it resolves each element's prefix by walking every namespace declaration in scope, so thousands of
//     declarations on the open elements cost it seconds to minutes over a few hundred thousand elements.
// Comments, CDATA sections, processing instructions and end tags hold none; quoted values may hold "=" and
// ">". A start tag's attributes are the "=" signs outside its quoted values, a declaration one whose name is
// "xmlns" or starts with "xmlns:"; a start tag not closed by "/>" keeps its declarations in scope until an
// end tag closes it (a document where these counts are wrong is not well-formed, and libxml2 refuses it
// anyway). The bytes of the prefixes in scope are capped too: libxml2 compares an element's prefix with
// each declared one as text, so long prefixes sharing their first bytes cost it the length of each
// declared prefix for every element (a few hundred bytes times 128 declarations over 300,000 elements
// took it five seconds more than the same bytes without the walk).
std::optional<XmlError> check_attributes(std::string_view doc, const ReaderLimits& limits) {
  auto refuse = [&](std::string message, std::size_t offset) {
    auto [line, column] = position_of(doc, offset);
    return XmlError{XmlErrorKind::LimitExceeded, std::move(message), line, column};
  };
  const auto skip_past = [&](std::size_t from, std::string_view end) {
    const auto at = doc.find(end, from);
    return at == std::string_view::npos ? doc.size() : at + end.size();
  };
  // The name before the "=" at `at`, within the tag that starts at `tag`; it never reaches back past
  // another "=", so each byte is looked at once however the tag is written.
  const auto name_before = [&](std::size_t tag, std::size_t at) {
    std::size_t end = at;
    while (end > tag && is_space(doc[end - 1])) --end;
    std::size_t start = end;
    while (start > tag && !is_space(doc[start - 1]) && doc[start - 1] != '"' && doc[start - 1] != '\'' &&
           doc[start - 1] != '=')
      --start;
    return doc.substr(start, end - start);
  };
  std::size_t total = 0;
  struct Declared {
    std::size_t count = 0;
    std::size_t prefix_bytes = 0;
  };
  std::vector<Declared> open_declarations;  // per open element
  std::size_t in_scope = 0;
  std::size_t prefix_bytes_in_scope = 0;
  std::size_t i = 0;
  while ((i = doc.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = doc.substr(i);
    if (rest.starts_with("<!--")) {
      i = skip_past(i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = skip_past(i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = skip_past(i + 2, "?>");
    } else if (rest.starts_with("</")) {
      if (!open_declarations.empty()) {
        in_scope -= open_declarations.back().count;
        prefix_bytes_in_scope -= open_declarations.back().prefix_bytes;
        open_declarations.pop_back();
      }
      i += 2;
    } else if (rest.starts_with("<!")) {
      i += 2;
    } else {
      const std::size_t tag = i;
      std::size_t here = 0;
      Declared declared;
      bool self_closing = false;
      char quote = 0;
      for (++i; i < doc.size(); ++i) {
        const char c = doc[i];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          if (++here > limits.max_element_attributes) {
            return refuse(
                "more than " + std::to_string(limits.max_element_attributes) + " attributes on one element",
                tag);
          }
          if (++total > limits.max_attributes) {
            return refuse("more than " + std::to_string(limits.max_attributes) + " attributes", tag);
          }
          const std::string_view name = name_before(tag, i);
          if (name == "xmlns" || name.starts_with("xmlns:")) {
            if (++declared.count > limits.max_element_namespaces) {
              return refuse("more than " + std::to_string(limits.max_element_namespaces) +
                                " namespace declarations on one element",
                            tag);
            }
            if (in_scope + declared.count > limits.max_namespaces_in_scope) {
              return refuse("more than " + std::to_string(limits.max_namespaces_in_scope) +
                                " namespace declarations in scope",
                            tag);
            }
            declared.prefix_bytes += name.size() - std::min<std::size_t>(name.size(), 6);
            if (prefix_bytes_in_scope + declared.prefix_bytes > limits.max_namespace_prefix_bytes_in_scope) {
              return refuse("more than " + std::to_string(limits.max_namespace_prefix_bytes_in_scope) +
                                " bytes of namespace prefixes in scope",
                            tag);
            }
          }
        } else if (c == '>' || c == '<') {
          self_closing = c == '>' && doc[i - 1] == '/';
          break;
        }
      }
      if (!self_closing) {
        open_declarations.push_back(declared);
        in_scope += declared.count;
        prefix_bytes_in_scope += declared.prefix_bytes;
      }
    }
  }
  return std::nullopt;
}

bool in_tag_state(int state) { return state == XML_PARSER_START_TAG || state == XML_PARSER_ATTRIBUTE_VALUE; }

// libxml2 reports an invalid character reference and an invalid UTF-8 byte with the same code; the
// reference has just been consumed when the error is raised, so the input before the cursor tells them apart.
bool just_read_char_ref(const xmlChar* base, const xmlChar* cur) {
  if (base == nullptr || cur == nullptr || cur <= base || cur[-1] != ';') return false;
  for (const xmlChar* p = cur - 1; p > base && cur - p < 16; --p) {
    if (p[-1] == '&') return p[0] == '#';
  }
  return false;
}

XmlErrorKind classify(const xmlError& e) {
  int state = XML_PARSER_CONTENT;
  const xmlChar* cur = nullptr;
  const xmlChar* end = nullptr;
  const xmlChar* base = nullptr;
  if (e.ctxt != nullptr) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(e.ctxt);
    state = ctxt->instate;
    if (ctxt->input != nullptr) {
      cur = ctxt->input->cur;
      end = ctxt->input->end;
      base = ctxt->input->base;
    }
  }
  const bool at_end = cur != nullptr && end != nullptr && cur >= end;
  const bool in_tag = in_tag_state(state);

  if (e.domain == XML_FROM_NAMESPACE) {
    return e.code == XML_NS_ERR_ATTRIBUTE_REDEFINED ? XmlErrorKind::InvalidAttribute
                                                    : XmlErrorKind::Malformed;
  }
  switch (e.code) {
    case XML_ERR_DOCUMENT_EMPTY:
      return XmlErrorKind::Incomplete;
    case XML_ERR_DOCUMENT_END:
      if (state == XML_PARSER_START || state == XML_PARSER_MISC || state == XML_PARSER_PROLOG ||
          state == XML_PARSER_CONTENT) {
        return XmlErrorKind::Incomplete;
      }
      if (state == XML_PARSER_EPILOG && cur != nullptr) {
        while (cur < end && is_space(static_cast<char>(*cur))) ++cur;
        if (end - cur >= 2 && cur[0] == '<' && cur[1] == '/') return XmlErrorKind::UnmatchedEndTag;
        if (end - cur >= 2 && cur[0] == '<' && cur[1] != '!' && cur[1] != '?')
          return XmlErrorKind::Incomplete;
      }
      return XmlErrorKind::Malformed;
    default:
      break;
  }
  if (in_tag && at_end) return XmlErrorKind::Malformed;  // the document ends inside a tag
  switch (e.code) {
    case XML_ERR_LT_IN_ATTRIBUTE:
    case XML_ERR_ATTRIBUTE_NOT_STARTED:
    case XML_ERR_ATTRIBUTE_NOT_FINISHED:
    case XML_ERR_ATTRIBUTE_WITHOUT_VALUE:
    case XML_ERR_ATTRIBUTE_REDEFINED:
      return XmlErrorKind::InvalidAttribute;
    case XML_ERR_UNDECLARED_ENTITY:
    case XML_WAR_UNDECLARED_ENTITY:
    case XML_ERR_INVALID_HEX_CHARREF:
    case XML_ERR_INVALID_DEC_CHARREF:
    case XML_ERR_INVALID_CHARREF:
      return in_tag ? XmlErrorKind::InvalidAttributeValue : XmlErrorKind::InvalidReference;
    case XML_ERR_INVALID_CHAR:
      if (!just_read_char_ref(base, cur)) return XmlErrorKind::Malformed;
      return in_tag ? XmlErrorKind::InvalidAttributeValue : XmlErrorKind::InvalidReference;
    case XML_ERR_NAME_REQUIRED:
    case XML_ERR_ENTITYREF_SEMICOL_MISSING:
      // An "&" that starts no complete reference: inside an attribute value it is a bad value.
      return state == XML_PARSER_ATTRIBUTE_VALUE ? XmlErrorKind::InvalidAttributeValue
                                                 : XmlErrorKind::Malformed;
    default:
      return XmlErrorKind::Malformed;
  }
}

std::string trimmed_message(const char* message) {
  std::string m = message != nullptr ? message : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

std::string_view view(const xmlChar* s) {
  return s == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(s));
}

}  // namespace

struct XmlReader::Impl {
  std::string_view doc;
  ReaderLimits limits;
  xmlTextReaderPtr reader = nullptr;

  std::optional<XmlError> captured;  // first error libxml2 reported
  bool captured_fatal = false;
  std::optional<XmlError> failed;  // sticky result once the reader stopped
  bool finished = false;

  std::size_t open = 0;
  std::size_t elements = 0;
  bool root_seen = false;
  bool end_pending = false;  // a self-closing start was returned; its end comes next

  // Behind the views of the last event. Names point into libxml2's name dictionary (alive as long as the
  // reader), text into the current node (alive until the next read); `text` holds a rewritten CDATA section.
  std::string_view ns, local, qname;
  std::string text;
  std::vector<XmlAttribute> attrs;
  std::size_t attr_count = 0;

  ~Impl() {
    if (reader != nullptr) xmlFreeTextReader(reader);
  }

  static void on_error(void* arg, xmlErrorPtr e) {
    auto* self = static_cast<Impl*>(arg);
    if (e == nullptr || e->level == XML_ERR_WARNING) return;
    // Unbound element prefixes are checked on the element itself; attribute prefixes are not resolved.
    if (e->domain == XML_FROM_NAMESPACE && e->code == XML_NS_ERR_UNDEFINED_NAMESPACE) return;
    if (self->captured.has_value()) return;
    self->captured = XmlError{classify(*e), trimmed_message(e->message), e->line, e->int2};
    self->captured_fatal = e->level == XML_ERR_FATAL;
  }

  std::unexpected<XmlError> fail(XmlError error) {
    failed = error;
    return std::unexpected(std::move(error));
  }

  std::unexpected<XmlError> fail_here(XmlErrorKind kind, std::string message) {
    int line = reader != nullptr ? xmlTextReaderGetParserLineNumber(reader) : 0;
    int column = reader != nullptr ? xmlTextReaderGetParserColumnNumber(reader) : 0;
    return fail(XmlError{kind, std::move(message), line, column});
  }

  XmlEvent end_event() {
    XmlEvent ev;
    ev.kind = XmlEventKind::EndElement;
    ev.namespace_uri = ns;
    ev.local_name = local;
    ev.qualified_name = qname;
    ev.depth = open;
    --open;
    return ev;
  }

  std::expected<XmlEvent, XmlError> start_event() {
    qname = view(xmlTextReaderConstName(reader));
    local = view(xmlTextReaderConstLocalName(reader));
    const xmlChar* uri = xmlTextReaderConstNamespaceUri(reader);
    ns = view(uri);
    if (uri == nullptr && qname.find(':') != std::string_view::npos) {
      return fail_here(XmlErrorKind::UnboundPrefix,
                       "undeclared namespace prefix on element " + std::string(qname));
    }
    if (++elements > limits.max_elements) {
      return fail_here(XmlErrorKind::LimitExceeded,
                       "more than " + std::to_string(limits.max_elements) + " elements");
    }
    if (open >= limits.max_depth) {
      return fail_here(XmlErrorKind::LimitExceeded,
                       "elements nested deeper than " + std::to_string(limits.max_depth));
    }
    attr_count = 0;
    if (xmlTextReaderHasAttributes(reader) == 1) {
      while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
        if (attr_count == attrs.size()) attrs.emplace_back();
        XmlAttribute& a = attrs[attr_count++];
        a.name.assign(view(xmlTextReaderConstName(reader)));
        a.local_name.assign(view(xmlTextReaderConstLocalName(reader)));
        if (a.name == "xmlns" || a.name.starts_with("xmlns:")) {
          a.namespace_uri.clear();
        } else {
          a.namespace_uri.assign(view(xmlTextReaderConstNamespaceUri(reader)));
        }
        a.value.assign(view(xmlTextReaderConstValue(reader)));
      }
      xmlTextReaderMoveToElement(reader);
    }
    const bool self_closing = xmlTextReaderIsEmptyElement(reader) == 1;
    root_seen = true;
    ++open;
    end_pending = self_closing;
    XmlEvent ev;
    ev.kind = XmlEventKind::StartElement;
    ev.namespace_uri = ns;
    ev.local_name = local;
    ev.qualified_name = qname;
    ev.attributes = std::span<const XmlAttribute>(attrs.data(), attr_count);
    ev.self_closing = self_closing;
    ev.depth = open;
    return ev;
  }

  std::expected<XmlEvent, XmlError> next() {
    if (failed.has_value()) return std::unexpected(*failed);
    if (finished) return XmlEvent{};
    if (end_pending) {
      end_pending = false;
      return end_event();
    }
    // Encoding failures are reported by libxml2 without the reader's context, through the thread's handler.
    detail::QuietLibxml quiet;
    for (;;) {
      // A non-fatal error (a namespace declaration libxml2 only complains about) stops us at once; a
      // fatal one is reported when libxml2 has handed out the nodes it read before it.
      if (captured.has_value() && !captured_fatal) return fail(*captured);
      const int r = xmlTextReaderRead(reader);
      if (r < 0) {
        if (captured.has_value()) return fail(*captured);
        return fail_here(XmlErrorKind::Malformed, "the XML reader failed");
      }
      if (r == 0) {
        if (captured.has_value()) return fail(*captured);
        if (!root_seen || open != 0) return fail_here(XmlErrorKind::Incomplete, "document ended early");
        finished = true;
        return XmlEvent{};
      }
      const int type = xmlTextReaderNodeType(reader);
      switch (type) {
        case XML_READER_TYPE_ELEMENT:
          return start_event();
        case XML_READER_TYPE_END_ELEMENT:
          qname = view(xmlTextReaderConstName(reader));
          local = view(xmlTextReaderConstLocalName(reader));
          ns = view(xmlTextReaderConstNamespaceUri(reader));
          if (open == 0) return fail_here(XmlErrorKind::UnmatchedEndTag, "end tag without an open element");
          return end_event();
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
          XmlEvent ev;
          ev.kind = XmlEventKind::Text;
          ev.cdata = type == XML_READER_TYPE_CDATA;
          ev.text = view(xmlTextReaderConstValue(reader));
          if (ev.cdata) {
            // libxml2's push parser hands CDATA sections over as raw bytes: line ends are not normalised
            // and overlong UTF-8 forms pass its check.
            if (!detail::is_xml_text(ev.text)) {
              return fail_here(XmlErrorKind::Malformed, "CDATA section is not valid UTF-8 XML text");
            }
            if (ev.text.find('\r') != std::string_view::npos) {
              text.assign(ev.text);
              detail::normalise_line_ends(text);
              ev.text = text;
            }
          }
          ev.depth = open;
          return ev;
        }
        case XML_READER_TYPE_DOCUMENT_TYPE:
          return fail_here(XmlErrorKind::DoctypeForbidden, "document type declarations are not accepted");
        case XML_READER_TYPE_ENTITY_REFERENCE:
        case XML_READER_TYPE_ENTITY:
          return fail_here(XmlErrorKind::InvalidReference, "entity references are not accepted");
        default:
          break;  // comments, processing instructions, the XML declaration
      }
    }
  }

  // Consumes up to the end of the element opened by the StartElement just returned.
  template <typename OnText>
  std::expected<void, XmlError> finish_element(OnText on_text) {
    const std::size_t level = open;
    for (;;) {
      auto ev = QP_TRY(next());
      switch (ev.kind) {
        case XmlEventKind::Text:
          if (ev.depth == level) on_text(ev.text);
          break;
        case XmlEventKind::EndElement:
          if (ev.depth == level) return {};
          break;
        case XmlEventKind::StartElement:
          break;
        case XmlEventKind::EndOfDocument:
          return fail_here(XmlErrorKind::Incomplete, "document ended early");
      }
    }
  }
};

XmlReader::XmlReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XmlReader::XmlReader(XmlReader&&) noexcept = default;
XmlReader& XmlReader::operator=(XmlReader&&) noexcept = default;
XmlReader::~XmlReader() = default;

std::expected<XmlReader, XmlError> XmlReader::create(std::string_view document, ReaderLimits limits) {
  if (auto refused = check_prolog(document)) return std::unexpected(std::move(*refused));
  if (document.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(XmlError{XmlErrorKind::LimitExceeded, "document too large", 0, 0});
  }
  if (auto refused = check_attributes(document, limits)) return std::unexpected(std::move(*refused));
  detail::init_libxml();
  detail::QuietLibxml quiet;
  auto impl = std::make_unique<Impl>();
  impl->doc = document;
  impl->limits = limits;
  // No NOENT (entities are never substituted), no DTDLOAD/DTDATTR/DTDVALID (no DTD is read), NONET (no
  // network even if something asked), IGNORE_ENC (the input is UTF-8 whatever it declares). HUGE lifts
  // libxml2's 10 MB cap on one text node: Exchange MIME content can be larger, and with DTDs refused above no
  // entity can amplify anything.
  const int options = XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_IGNORE_ENC;
  impl->reader =
      xmlReaderForMemory(document.data(), static_cast<int>(document.size()), nullptr, "UTF-8", options);
  if (impl->reader == nullptr) {
    return std::unexpected(XmlError{XmlErrorKind::Malformed, "the XML reader could not start", 0, 0});
  }
  xmlTextReaderSetStructuredErrorHandler(impl->reader, &Impl::on_error, impl.get());
  return XmlReader(std::move(impl));
}

std::expected<XmlEvent, XmlError> XmlReader::next() { return impl_->next(); }

std::expected<std::string, XmlError> XmlReader::read_text() {
  std::string out;
  QP_CHECK(impl_->finish_element([&](std::string_view t) { out.append(t); }));
  return out;
}

std::expected<void, XmlError> XmlReader::skip() {
  return impl_->finish_element([](std::string_view) {});
}

std::size_t XmlReader::depth() const noexcept { return impl_->open; }

}  // namespace quillpost_net::xml
