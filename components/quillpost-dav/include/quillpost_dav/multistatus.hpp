#pragma once
// The WebDAV XML of the DAV client: the fixed request bodies, and the one hardened reader of multistatus
// answers (no document type declarations, at most 100,000 elements nested at most 32 deep, at most 256
// attributes on one element and 100,000 in all) that turns
// each DAV response into its checked href and the properties reported with status 200.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_dav/exchange.hpp"
#include "quillpost_net/url/url.hpp"
#include "quillpost_net/xml/xml_tree.hpp"

namespace quillpost_dav {

inline constexpr std::string_view kDavNs = "DAV:";
inline constexpr std::string_view kCalDavNs = "urn:ietf:params:xml:ns:caldav";

/// One element of a parsed DAV document (namespace, local name, direct text, attributes, children).
using DavElement = quillpost_net::xml::XmlElement;

/// One DAV response of a multistatus: its href, resolved against the account's base address and accepted
/// by `resolve_server_href`, and an unnamed element holding the properties of every propstat with status
/// 200, in document order.
struct DavResponse {
  quillpost_net::url::Url href;
  DavElement props;
};

/// The PROPFIND body that asks for everything discovery needs (principal, calendar home set, resource type,
/// display name, privileges, supported components).
std::string_view propfind_body();

/// The REPORT body that lists the entity tags of every VEVENT resource of a calendar.
std::string_view calendar_query_body();

/// Reads a multistatus body. Errors (Protocol): "DAV DTDs are forbidden", "DAV XML exceeds limits",
/// "Invalid DAV XML", "Invalid DAV namespace", "Invalid DAV attribute", "Invalid DAV nesting",
/// "Incomplete DAV XML", "Expected DAV multistatus", "DAV response lacks href", and the errors of
/// `resolve_server_href` for a response's href.
DavResult<std::vector<DavResponse>> parse_multistatus(const quillpost_net::url::Url& base,
                                                      std::string_view body);

/// The body without the character data outside its document element (before it, after it, or between two
/// of them), which is no part of the answer; none when there is none but white space. A document type
/// declaration, a body that ends inside markup and every other fault are left for the reader to refuse.
std::optional<std::string> without_text_outside_elements(std::string_view body);

/// `parse_multistatus`, run off the io threads on the blocking pool of the caller's runtime: the largest
/// answers its limits let through take tens of milliseconds to read, which an io thread serving every
/// other connection of the program should not spend. Results and errors are its own.
boost::asio::awaitable<DavResult<std::vector<DavResponse>>> read_multistatus_off_io(
    quillpost_net::url::Url base, std::string body);

/// The trimmed text of the first child with this namespace and local name; none when there is none.
std::optional<std::string> child_text(const DavElement& element, std::string_view ns, std::string_view name);

/// Whether the element itself or any element below it has this namespace and local name.
bool contains_element(const DavElement& element, std::string_view ns, std::string_view name);

/// The first child with this namespace and local name, or nullptr.
const DavElement* first_child(const DavElement& element, std::string_view ns, std::string_view name);

/// PROPFIND with `propfind_body()` and the given depth ("0" or "1"); the answer read against the session's
/// base address. Errors: those of `send_request`, `read_response` and `parse_multistatus`.
boost::asio::awaitable<DavResult<std::vector<DavResponse>>> propfind(
    std::shared_ptr<const CalDavSession> session, quillpost_net::url::Url url, std::string depth);

}  // namespace quillpost_dav
