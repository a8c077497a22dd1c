/*
 * Builds the request text sent to Exchange and turns its replies into element trees, ids or typed
 * provider errors. A reply takes one of two paths: parse_soap_response builds a tree that
 * find_child, require_child and collect_descendants search, while response_messages and the two id
 * readers stream over the text and keep a few values. On the tree path a SOAP fault becomes an
 * error at once, but the code of an ordinary answer waits for a separate call of
 * check_response_code. The fragment builders use the prefix t, which soap_envelope binds, so their
 * output belongs inside its body.
 */
#include "quillpost_ews/xml.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <limits>
#include <span>

#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_net/xml/xml_reader.hpp"
#include "quillpost_net/xml/xml_writer.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_ews::xml {

namespace net = quillpost_net::xml;
using quillpost_contracts::Duration;
using quillpost_contracts::provider::ServerThrottle;
using quillpost_contracts::provider::Throttle;

namespace {

// Used when a throttling answer has no readable wait of its own; the result is then marked as not
// coming from the server.
constexpr std::uint64_t kDefaultBackOffMillis = 30000;
constexpr std::uint64_t kMinBackOffMillis = 100;
// This is 4294967295 seconds in milliseconds, so after the clamp the whole seconds still fit an
// unsigned 32-bit number.
constexpr std::uint64_t kMaxBackOffMillis = 4294967295000ULL;
constexpr std::size_t kMaxResponseCodeLength = 96;

// The three namespaces count as one: a caller that asks for a name gets it from whichever of them
// the server used. ERRORS_NS is not among them, which is why collect_fault_details moves its
// copies to TYPES_NS before anything searches them.
bool in_ews_namespace(const XmlElement& element) {
  return element.namespace_uri == SOAP_NS || element.namespace_uri == MESSAGES_NS ||
         element.namespace_uri == TYPES_NS;
}

// The texts are fixed and hold nothing from the reply. With no default label a compiler can warn
// when a kind is added and not listed; until it is, that kind falls through to the general text at
// the end, as Malformed and InvalidName do.
std::string reader_error_text(net::XmlErrorKind kind) {
  switch (kind) {
    case net::XmlErrorKind::DoctypeForbidden:
      return "EWS DTD is forbidden";
    case net::XmlErrorKind::UnboundPrefix:
      return "Unbound EWS XML namespace";
    case net::XmlErrorKind::LimitExceeded:
      return "EWS XML exceeds limits";
    case net::XmlErrorKind::InvalidAttribute:
      return "Invalid EWS attribute";
    case net::XmlErrorKind::InvalidAttributeValue:
      return "Invalid EWS attribute value";
    case net::XmlErrorKind::InvalidReference:
      return "Invalid EWS entity";
    case net::XmlErrorKind::UnmatchedEndTag:
      return "Invalid EWS nesting";
    case net::XmlErrorKind::Incomplete:
      return "Incomplete EWS XML";
    case net::XmlErrorKind::Malformed:
    case net::XmlErrorKind::InvalidName:
      break;
  }
  return "Malformed EWS XML";
}

// Compares ASCII ranges itself, so the result does not change with the locale and a byte of a
// multi-byte character is refused.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

ProviderError rejected(std::string_view what) {
  return ProviderError::protocol(fmt::format("EWS rejected the operation: {}", what));
}

// Throttling answers carry the wait the server asks for as a "BackOffMilliseconds" value.
ProviderError throttled_by_code(const XmlElement& message) {
  std::uint64_t millis = kDefaultBackOffMillis;
  bool from_server = false;
  for (const XmlElement* value : collect_descendants(message, "Value")) {
    // The first value of this name decides, whether or not it can be read, because the break below
    // ends the search either way. A text such as "soon" leaves the default of 30000 and
    // from_server false.
    if (value->attribute("Name") != std::optional<std::string_view>("BackOffMilliseconds")) continue;
    if (auto parsed = parse_unsigned(value->text)) {
      millis = *parsed;
      from_server = true;
    }
    break;
  }
  // Clamping comes before the split into seconds and nanoseconds. A wait of 1500 gives 1 second
  // and 500000000 nanoseconds; a wait of 0 is raised to 100 and gives 0 seconds and 100000000. The
  // remainder is at most 999, so the product stays below one thousand million and fits 32 bits.
  millis = std::clamp(millis, kMinBackOffMillis, kMaxBackOffMillis);
  Throttle throttle;
  throttle.retry_after = Duration{millis / 1000, static_cast<std::uint32_t>((millis % 1000) * 1'000'000)};
  throttle.server = ServerThrottle{.host = std::nullopt, .status = std::nullopt, .server_delay = from_server};
  return ProviderError::throttled(std::move(throttle));
}

// Gathers the codes and values of a fault, however deep they lie, as direct children of one
// container, in document order. The container then has the shape of an ordinary response message,
// so check_response_code can judge a fault by the same rules, including the search for the wait.
void collect_fault_details(const XmlElement& element, XmlElement& container) {
  if ((element.name == "ResponseCode" || element.name == "Value") &&
      (element.namespace_uri == TYPES_NS || element.namespace_uri == MESSAGES_NS ||
       element.namespace_uri == ERRORS_NS)) {
    XmlElement copy = element;
    // Without the change of namespace, find_child and collect_descendants would pass over an
    // element that came from ERRORS_NS.
    copy.namespace_uri = std::string(TYPES_NS);
    container.children.push_back(std::move(copy));
  }
  for (const XmlElement& child : element.children) collect_fault_details(child, container);
}

// Looks for a code in two places: first a ResponseCode element anywhere in the fault, then the
// text of faultcode. The result is an error in every case, even when the code found is "NoError",
// since check_response_code then succeeds and control reaches the general text at the end.
ProviderError fault_error(const XmlElement& fault) {
  XmlElement container;
  container.namespace_uri = std::string(TYPES_NS);
  container.name = "FaultDetails";
  collect_fault_details(fault, container);
  if (find_child(container, "ResponseCode") == nullptr) {
    for (const XmlElement& child : fault.children) {
      if (child.name != "faultcode" || !(child.namespace_uri.empty() || child.namespace_uri == SOAP_NS))
        continue;
      // The text is a qualified name: "a:ErrorServerBusy" gives "ErrorServerBusy" and is then
      // treated as throttling, while "s:Client" gives "Client", which lacks the "Error" start and
      // is dropped. The first faultcode is the one that counts, used or not.
      std::string_view code = local_name(child.text);
      if (code.size() >= 5 && code.size() <= kMaxResponseCodeLength && code.starts_with("Error") &&
          std::ranges::all_of(code, is_alnum)) {
        XmlElement made;
        made.namespace_uri = std::string(TYPES_NS);
        made.name = "ResponseCode";
        made.text = std::string(code);
        container.children.push_back(std::move(made));
      }
      break;
    }
  }
  if (find_child(container, "ResponseCode") != nullptr) {
    if (auto checked = check_response_code(container); !checked) return checked.error();
  }
  return ProviderError::protocol("Exchange returned a SOAP fault without a response code");
}

}  // namespace

// The body goes in as it stands, so it must already be well-formed XML with its values escaped. It
// may use the prefixes s, m and t, which are bound here on the envelope.
std::string soap_envelope(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 400);
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<s:Envelope xmlns:s=\"";
  out += SOAP_NS;
  out += "\"\n xmlns:m=\"";
  out += MESSAGES_NS;
  out += "\"\n xmlns:t=\"";
  out += TYPES_NS;
  out += "\">\n<s:Header><t:RequestServerVersion Version=\"Exchange2013_SP1\"/></s:Header><s:Body>";
  out += body;
  out += "</s:Body></s:Envelope>";
  return out;
}

// Success means that the reply is an envelope without a fault, no more: the body may be missing,
// and response codes inside it have not been looked at. Callers go on with require_child and
// check_response_code.
std::expected<XmlElement, ProviderError> parse_soap_response(std::string_view reply) {
  auto parsed = net::parse_document(reply, net::ReaderLimits{kMaxReplyElements, kMaxReplyDepth});
  if (!parsed) return std::unexpected(ProviderError::protocol(reader_error_text(parsed.error().kind)));
  XmlElement& envelope = *parsed;
  if (envelope.name != "Envelope" || envelope.namespace_uri != SOAP_NS) {
    return std::unexpected(invalid_response_error("Expected EWS SOAP envelope"));
  }
  if (const XmlElement* body = find_child(envelope, "Body")) {
    if (const XmlElement* fault = find_child(*body, "Fault")) return std::unexpected(fault_error(*fault));
  }
  // The name envelope is a reference into the parsed result, so a plain return would copy the
  // whole tree; the move hands it over.
  return std::move(envelope);
}

// Looks at direct children and returns the first match, or null. The pointer goes into the
// element's own list of children, so it must not be used after the tree is changed or destroyed.
const XmlElement* find_child(const XmlElement& element, std::string_view name) {
  for (const XmlElement& child : element.children) {
    if (child.name == name && in_ews_namespace(child)) return &child;
  }
  return nullptr;
}

namespace {
// Visits an element before its children, so matches come out in document order. The starting
// element is tested too, and the search goes on below a match, so nested elements of the same name
// are each listed.
void collect_into(const XmlElement& element, std::string_view name, std::vector<const XmlElement*>& out) {
  if (element.name == name && in_ews_namespace(element)) out.push_back(&element);
  for (const XmlElement& child : element.children) collect_into(child, name, out);
}
}  // namespace

std::vector<const XmlElement*> collect_descendants(const XmlElement& element, std::string_view name) {
  std::vector<const XmlElement*> out;
  collect_into(element, name, out);
  return out;
}

// On success the pointer is never null, so callers need not test it again; like that of find_child
// it belongs to the tree.
std::expected<const XmlElement*, ProviderError> require_child(const XmlElement& element,
                                                              std::string_view name) {
  if (const XmlElement* child = find_child(element, name)) return child;
  return std::unexpected(ProviderError::protocol(fmt::format("EWS response lacks {}", name)));
}

// An attribute that is missing and one that is empty give the same result; code that must tell
// them apart has to ask the element itself.
std::string attribute_or_empty(const XmlElement& element, std::string_view name) {
  return std::string(element.attribute(name).value_or(""));
}

std::string child_text_or_empty(const XmlElement& element, std::string_view name) {
  const XmlElement* child = find_child(element, name);
  return child == nullptr ? std::string() : child->text;
}

// The value is escaped but the name is not, so the name must be a fixed, valid element name and
// never text from a user or a server.
std::string types_element(std::string_view name, std::string_view value) {
  return fmt::format("<t:{}>{}</t:{}>", name, escape_xml_text(value), name);
}

std::string text_body_element(std::string_view text) {
  return fmt::format("<t:Body BodyType=\"Text\">{}</t:Body>", escape_xml_text(text));
}

// Expects the element that directly holds ResponseCode. The whole message is passed on for
// throttling codes because the wait lies elsewhere in it.
std::expected<void, ProviderError> check_response_code(const XmlElement& message) {
  const XmlElement* code_element = find_child(message, "ResponseCode");
  if (code_element == nullptr || code_element->text.empty()) {
    return std::unexpected(rejected("missing response code"));
  }
  const std::string& code = code_element->text;
  if (code == "NoError") return {};
  if (code == "ErrorServerBusy" || code == "ErrorExceededConnectionCount" ||
      code == "ErrorInternalServerTransientError") {
    return std::unexpected(throttled_by_code(message));
  }
  if (code == "ErrorItemNotFound" || code == "ErrorFolderNotFound") {
    return std::unexpected(ProviderError::not_found());
  }
  if (code == "ErrorAccessDenied" || code == "ErrorNonExistentMailbox") {
    return std::unexpected(ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied));
  }
  if (code == "ErrorInvalidChangeKey" || code == "ErrorIrresolvableConflict" ||
      code == "ErrorInvalidSyncStateData" || code == "ErrorChangeKeyRequiredForWriteOperations") {
    return std::unexpected(ProviderError::conflict());
  }
  // An unknown code is quoted in the error text, so it is first held to 96 ASCII letters and
  // digits; anything else gives a fixed text in its place.
  if (code.size() > kMaxResponseCodeLength || !std::ranges::all_of(code, is_alnum)) {
    return std::unexpected(rejected("invalid response code"));
  }
  return std::unexpected(rejected(code));
}

namespace {

// The reply with a document type declaration of its prolog blanked out (an internal subset included), so
// that it is skipped like any other markup the check does not use; the reply itself when it has none.
// A declaration that does not end is left for the reader to refuse.
std::string_view without_document_type(std::string_view reply, std::string& copy) {
  // A byte order mark takes three bytes and may stand before the prolog; without this step the
  // first comparison would fail and a declaration behind it would go unnoticed.
  std::size_t i = reply.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const auto skip_to = [&](std::size_t from, std::string_view end) {
    // An ending that is not found gives the end of the reply. The loop below then sees an empty
    // rest and returns the reply unchanged, so it cannot run on.
    const auto at = reply.find(end, from);
    return at == std::string_view::npos ? reply.size() : at + end.size();
  };
  for (;;) {
    while (i < reply.size() && (reply[i] == ' ' || reply[i] == '\t' || reply[i] == '\r' || reply[i] == '\n'))
      ++i;
    const std::string_view rest = reply.substr(i);
    if (rest.starts_with("<?")) {
      i = skip_to(i + 2, "?>");
    } else if (rest.starts_with("<!--")) {
      i = skip_to(i + 4, "-->");
    } else if (rest.starts_with("<!DOCTYPE")) {
      break;
    } else {
      return reply;
    }
  }
  // A closing bracket ends the declaration when it is outside quotes and outside the internal
  // subset. An entity value that contains "]>" therefore does not end it early. Comments and
  // processing instructions in the subset are stepped over whole, as a single apostrophe in one
  // would otherwise open a quotation.
  char quote = 0;
  int subset = 0;
  for (std::size_t j = i + 9; j < reply.size(); ++j) {
    const char c = reply[j];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (subset > 0 && reply.substr(j).starts_with("<!--")) {
      // One less than the position after the ending, because the loop adds one before it reads the
      // next character.
      j = skip_to(j + 4, "-->") - 1;
    } else if (subset > 0 && reply.substr(j).starts_with("<?")) {
      j = skip_to(j + 2, "?>") - 1;
    } else if (c == '[') {
      ++subset;
    } else if (c == ']') {
      --subset;
    } else if (c == '>' && subset <= 0) {
      // Spaces keep the length and are allowed between the parts of a prolog. The view returned
      // here points into copy, so the caller must keep that string alive for as long as it reads
      // the document.
      copy.assign(reply);
      std::fill(copy.begin() + static_cast<std::ptrdiff_t>(i),
                copy.begin() + static_cast<std::ptrdiff_t>(j) + 1, ' ');
      return copy;
    }
  }
  return reply;
}

}  // namespace

std::expected<void, ProviderError> response_messages(std::string_view reply, std::string_view message_name) {
  auto fail = [&](std::string_view what) {
    return std::unexpected(ProviderError::protocol(fmt::format("EWS {} failed: {}", message_name, what)));
  };
  std::string copy;
  const std::string_view document = without_document_type(reply, copy);
  // No bound on the elements or their nesting: the check keeps a counter, two flags and the codes. The
  // reader's caps on the attributes of an element and on the namespace declarations in scope stay: the
  // XML library's time grows with their square, without bound within the reply's 128 MiB.
  net::ReaderLimits limits;
  limits.max_elements = std::numeric_limits<std::size_t>::max();
  limits.max_depth = std::numeric_limits<std::size_t>::max();
  auto reader = net::XmlReader::create(document, limits);
  if (!reader) return std::unexpected(ProviderError::protocol("Invalid EWS XML response"));
  std::size_t count = 0;
  bool inside = false;
  bool capturing = false;
  std::string codes;
  for (;;) {
    auto event = reader->next();
    if (!event) return std::unexpected(ProviderError::protocol("Invalid EWS XML response"));
    if (event->kind == net::XmlEventKind::EndOfDocument) break;
    if (event->kind == net::XmlEventKind::StartElement && event->self_closing) {
      // An empty element holds no response code; its end event follows at once.
      if (auto end = reader->next(); !end)
        return std::unexpected(ProviderError::protocol("Invalid EWS XML response"));
      continue;
    }
    if (event->kind == net::XmlEventKind::StartElement) {
      // Elements are matched by local name in any namespace, unlike in find_child. A code counts
      // while a message of the wanted name is open, so one elsewhere in the reply has no effect.
      if (event->local_name == message_name) {
        ++count;
        inside = true;
      } else if (inside && event->local_name == "ResponseCode") {
        capturing = true;
      }
    } else if (event->kind == net::XmlEventKind::EndElement) {
      if (event->local_name == "ResponseCode") capturing = false;
      if (event->local_name == message_name) inside = false;
    } else if (event->kind == net::XmlEventKind::Text && capturing) {
      // Text may arrive in several pieces, so it is appended. The codes of several messages run
      // together as well: two successes give "NoErrorNoError" with a count of 2, which is not
      // accepted as success below.
      codes += event->text;
    }
  }
  if (count == 1 && codes == "NoError") return {};
  if (codes == "ErrorAccessDenied") {
    return std::unexpected(ProviderError::auth(quillpost_contracts::provider::AuthError::PermissionDenied));
  }
  if (codes == "ErrorItemNotFound" || codes == "ErrorFolderNotFound") {
    return std::unexpected(ProviderError::not_found());
  }
  if (codes == "ErrorIrresolvableConflict" || codes == "ErrorChangeKeyRequiredForWriteOperations") {
    return std::unexpected(ProviderError::conflict());
  }
  // Other codes end as a protocol error that quotes them. Without any code, as when the wanted
  // message is absent or written as an empty element, the text is "missing response".
  return fail(codes.empty() ? std::string_view("missing response") : std::string_view(codes));
}

namespace {

// The self-closing elements named `element` of a reply, read as a stream: `take` is called with the
// attributes of each; a reader error gives `unreadable`, or for an attribute that cannot be read (its
// name, or its value's references) `bad_attribute` or `bad_value`.
template <class Take>
std::optional<ProviderError> each_self_closing(std::string_view reply, std::string_view element,
                                               std::string_view unreadable, std::string_view bad_attribute,
                                               std::string_view bad_value, Take take) {
  // Here the usual limits on elements and depth apply, and the reply is read as it came, not the
  // copy that response_messages may have made.
  auto reader = net::XmlReader::create(reply, net::ReaderLimits{kMaxReplyElements, kMaxReplyDepth});
  if (!reader) return ProviderError::protocol(std::string(unreadable));
  for (;;) {
    auto event = reader->next();
    if (!event) {
      if (event.error().kind == net::XmlErrorKind::InvalidAttribute)
        return ProviderError::protocol(std::string(bad_attribute));
      if (event.error().kind == net::XmlErrorKind::InvalidAttributeValue)
        return ProviderError::protocol(std::string(bad_value));
      return ProviderError::protocol(std::string(unreadable));
    }
    if (event->kind == net::XmlEventKind::EndOfDocument) return std::nullopt;
    // An element written with a separate end tag is passed over, even if it has no content. An
    // error from take ends the reading at once; otherwise it goes on to the end, so damage after
    // the wanted element still fails the whole call.
    if (event->kind == net::XmlEventKind::StartElement && event->self_closing &&
        event->local_name == element) {
      if (auto refused = take(event->attributes)) return refused;
    }
  }
}

}  // namespace

std::expected<CreatedFolderId, ProviderError> read_created_folder_id(std::string_view reply) {
  // The response code is judged before the id is sought, so a refused request reports its own
  // reason and not a missing id.
  QP_CHECK(response_messages(reply, "CreateFolderResponseMessage"));
  std::optional<CreatedFolderId> found;
  auto refused =
      each_self_closing(reply, "FolderId", "Invalid EWS created folder response", "Invalid EWS XML attribute",
                        "Invalid EWS XML attribute value",
                        [&](std::span<const net::XmlAttribute> attributes) -> std::optional<ProviderError> {
                          const auto invalid = ProviderError::protocol("Invalid EWS created folder id");
                          // A second folder id makes the answer ambiguous and is refused, even if
                          // it equals the first.
                          if (found) return invalid;
                          // The first attribute of each name counts, by its local name.
                          std::optional<std::string> id;
                          CreatedFolderId folder;
                          for (const auto& attribute : attributes) {
                            if (attribute.local_name == "Id" && !id) id = attribute.value;
                            if (attribute.local_name == "ChangeKey" && !folder.change_key)
                              folder.change_key = attribute.value;
                          }
                          if (!id || id->empty()) return invalid;
                          folder.id = std::move(*id);
                          found = std::move(folder);
                          return std::nullopt;
                        });
  if (refused) return std::unexpected(std::move(*refused));
  if (!found) return std::unexpected(ProviderError::protocol("EWS did not return the new folder id"));
  return std::move(*found);
}

// Serves any operation whose answer holds one item, with the message name given by the caller. The
// result uses the folder id type, as both are an id with an optional change key.
std::expected<CreatedFolderId, ProviderError> read_single_item_id(std::string_view reply,
                                                                  std::string_view message_name) {
  QP_CHECK(response_messages(reply, message_name));
  std::optional<CreatedFolderId> found;
  auto refused = each_self_closing(
      reply, "ItemId", "Invalid EWS item response", "Invalid EWS item id", "Invalid EWS item id",
      [&](std::span<const net::XmlAttribute> attributes) -> std::optional<ProviderError> {
        if (found) return ProviderError::protocol("EWS returned multiple item ids");
        // A later attribute of a name replaces an earlier one.
        CreatedFolderId item;
        for (const auto& attribute : attributes) {
          if (attribute.local_name == "Id") item.id = attribute.value;
          if (attribute.local_name == "ChangeKey") item.change_key = attribute.value;
        }
        // An absent Id leaves the string empty, so a missing id and an empty one give the same
        // error.
        if (item.id.empty()) return ProviderError::protocol("EWS returned an empty item id");
        found = std::move(item);
        return std::nullopt;
      });
  if (refused) return std::unexpected(std::move(*refused));
  if (!found) return std::unexpected(ProviderError::protocol("EWS did not return the item id"));
  return std::move(*found);
}

ProviderError invalid_response_error(std::string text) { return ProviderError::protocol(std::move(text)); }

// Besides the five markup characters, a character XML 1.0 does not allow (a control character other than
// tab and the line ends, a lone surrogate, U+FFFE, U+FFFF, bytes that are not UTF-8) becomes U+FFFD: passed
// on, it makes the request a document no XML reader takes, and Exchange refuses it whole, so a stored text
// holding one (a subject or a card from elsewhere) could never be written.
std::string escape_xml_text(std::string_view text) { return net::escape_xml_text(text); }

// For example 11:00 on 20 May 2024 becomes "2024-05-20T11:00:00+00:00".
std::string format_ews_datetime(quillpost_contracts::DateTime value) {
  // The JSON form is the same instant with "Z"; Exchange is given the numeric offset.
  std::string text = quillpost_contracts::json::format_date_time(value);
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  text += "+00:00";
  return text;
}

namespace {

// The length is tested first, so a short text gives false and is not read past its end.
bool digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (text.size() < at + count) return false;
  return std::ranges::all_of(text.substr(at, count), [](char c) { return c >= '0' && c <= '9'; });
}

// The text in RFC 3339's date-time form, with "T" and "Z" for the separator and the zone letter it may
// write in another case or (the separator) as a space; nothing when it has another form.
std::optional<std::string> rfc3339_form(std::string_view text) {
  // The test for 19 characters stands before the first single-character access, which makes the
  // fixed positions valid. Only the shape is checked here: a month of 13 passes and is left to
  // parse_date_time.
  if (!digits_at(text, 0, 4) || text.size() < 19 || text[4] != '-' || !digits_at(text, 5, 2) ||
      text[7] != '-' || !digits_at(text, 8, 2) || !digits_at(text, 11, 2) || text[13] != ':' ||
      !digits_at(text, 14, 2) || text[16] != ':' || !digits_at(text, 17, 2)) {
    return std::nullopt;
  }
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    // A point must be followed by at least one digit, and the number of digits has no upper bound
    // here.
    const std::size_t first = ++at;
    while (digits_at(text, at, 1)) ++at;
    if (at == first) return std::nullopt;
  }
  std::string out(text);
  out[10] = 'T';
  const std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") {
    out.back() = 'Z';
    return out;
  }
  // An offset needs its colon: "+02:00" is accepted and "+0200" is not. A text without any zone,
  // such as "2024-05-06T09:00:00", gives nothing.
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits_at(zone, 1, 2) && zone[3] == ':' &&
      digits_at(zone, 4, 2)) {
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<quillpost_contracts::DateTime> parse_ews_datetime(std::string_view text) {
  auto form = rfc3339_form(text);
  if (!form) return std::nullopt;
  auto parsed = quillpost_contracts::json::parse_date_time(*form);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::string distinguished_folder_id_xml(std::string_view name, std::string_view mailbox) {
  return fmt::format(
      "<t:DistinguishedFolderId Id=\"{}\"><t:Mailbox><t:EmailAddress>{}</t:EmailAddress></t:Mailbox>"
      "</t:DistinguishedFolderId>",
      escape_xml_text(name), escape_xml_text(mailbox));
}

// Without a change key the attribute is left out altogether, not written empty.
std::string item_id_xml(std::string_view id, const std::optional<std::string>& change_key) {
  if (change_key) {
    return fmt::format("<t:ItemId Id=\"{}\" ChangeKey=\"{}\"/>", escape_xml_text(id),
                       escape_xml_text(*change_key));
  }
  return fmt::format("<t:ItemId Id=\"{}\"/>", escape_xml_text(id));
}

// Cuts after the last colon; a name without one comes back whole, and one that ends in a colon
// gives an empty view. The result points into the argument.
std::string_view local_name(std::string_view qualified_name) {
  auto colon = qualified_name.rfind(':');
  return colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
}

// Text that cannot be decoded as UTF-8 does not count as blank, so a caller does not mistake
// damaged text for an empty one.
bool is_blank(std::string_view text) {
  auto points = quillpost_platform::unicode::decode_utf8(text);
  return points && std::all_of(points->begin(), points->end(), quillpost_platform::unicode::is_white_space);
}

// 4294967295 is the largest offset accepted; 4294967296 gives nothing and is not cut down to 0.
std::optional<std::uint32_t> parse_paging_offset(std::string_view text) {
  auto value = parse_unsigned(text);
  if (!value || *value > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// One leading plus sign is allowed, since from_chars does not take it. Digits must make up the
// rest: "+5" gives 5, while "-1", " 5", "++5" and an empty text give nothing. A number above 64
// bits also gives nothing, through the error code of from_chars.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quillpost_ews::xml
