#pragma once
// The XML side of the Exchange provider: the one SOAP request envelope, the reader of replies (on the
// hardened reader of quillpost-net: no document type declarations, no entities beyond the predefined
// ones, at most 500000 elements and 64 levels), lookups on the reply tree, and the mapping of Exchange
// response codes to provider errors.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/time.hpp"
#include "quillpost_net/xml/xml_tree.hpp"

namespace quillpost_ews::xml {

using quillpost_contracts::provider::ProviderError;
using XmlElement = quillpost_net::xml::XmlElement;

inline constexpr std::string_view SOAP_NS = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view MESSAGES_NS =
    "http://schemas.microsoft.com/exchange/services/2006/messages";
inline constexpr std::string_view TYPES_NS = "http://schemas.microsoft.com/exchange/services/2006/types";
inline constexpr std::string_view ERRORS_NS = "http://schemas.microsoft.com/exchange/services/2006/errors";

// Limits of one reply.
inline constexpr std::size_t kMaxReplyElements = 500000;
inline constexpr std::size_t kMaxReplyDepth = 64;

// The request document around one operation element (written with the prefixes "m:" and "t:").
std::string soap_envelope(std::string_view body);

// Reads a reply into its Envelope element. A SOAP Fault becomes the error its response code maps to.
std::expected<XmlElement, ProviderError> parse_soap_response(std::string_view reply);

// The first child named `name` in the SOAP, messages or types namespace.
const XmlElement* find_child(const XmlElement& element, std::string_view name);
// The element itself and its descendants, depth first, named `name` in one of those namespaces.
std::vector<const XmlElement*> collect_descendants(const XmlElement& element, std::string_view name);
// find_child, or Protocol "EWS response lacks {name}".
std::expected<const XmlElement*, ProviderError> require_child(const XmlElement& element,
                                                              std::string_view name);
// The first attribute written exactly `name`, or an empty text.
std::string attribute_or_empty(const XmlElement& element, std::string_view name);
// The text of the first child named `name` (find_child), or an empty text.
std::string child_text_or_empty(const XmlElement& element, std::string_view name);

// Maps the ResponseCode of one response message.
std::expected<void, ProviderError> check_response_code(const XmlElement& message);

// A streaming check of a reply that needs only its one response message named `message_name`.
std::expected<void, ProviderError> response_messages(std::string_view reply, std::string_view message_name);

// The id and change key of the folder a CreateFolder reply names: its one self-closing FolderId.
struct CreatedFolderId {
  std::string id;
  std::optional<std::string> change_key;
};
std::expected<CreatedFolderId, ProviderError> read_created_folder_id(std::string_view reply);
// The id and change key of the one item a write's reply names (its one self-closing ItemId), after its
// response message `message_name` is checked.
std::expected<CreatedFolderId, ProviderError> read_single_item_id(std::string_view reply,
                                                                  std::string_view message_name);

ProviderError invalid_response_error(std::string text);

// Escapes text for an element or attribute. Characters XML 1.0 forbids (C0 controls other than TAB,
// LF and CR, U+FFFE, U+FFFF, invalid UTF-8) become U+FFFD, so that no stored value can make a request
// ill-formed.
std::string escape_xml_text(std::string_view text);
// <t:name>value</t:name>, the value escaped.
std::string types_element(std::string_view name, std::string_view value);
// <t:Body BodyType="Text">text</t:Body>, the text escaped.
std::string text_body_element(std::string_view text);

// "2024-03-01T09:30:00+00:00", with ".250", ".000001" or nine digits when there is a fraction.
std::string format_ews_datetime(quillpost_contracts::DateTime value);
// An RFC 3339 date-time as Exchange writes it, in UTC.
std::optional<quillpost_contracts::DateTime> parse_ews_datetime(std::string_view text);

std::string distinguished_folder_id_xml(std::string_view name, std::string_view mailbox);
// <t:ItemId Id=".." ChangeKey=".."/> (the change key only when given).
std::string item_id_xml(std::string_view id, const std::optional<std::string>& change_key);

// The part after the last ":".
std::string_view local_name(std::string_view qualified_name);

// Nothing but Unicode white space (or nothing at all); text that is not UTF-8 is not blank.
bool is_blank(std::string_view text);

// An unsigned decimal with one optional leading "+"; none on anything else or overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// A paging attribute (IndexedPagingOffset): such a number of at most 4294967295; none otherwise.
std::optional<std::uint32_t> parse_paging_offset(std::string_view text);

}  // namespace quillpost_ews::xml
