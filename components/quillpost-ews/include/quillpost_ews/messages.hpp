#pragma once
// Exchange message items as the program's mail records: the item shape that asks for the metadata the
// program uses, the kind test, the readers of state and metadata, and the MIME content of an item.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_contracts/support/remote_message.hpp"
#include "quillpost_ews/xml.hpp"

namespace quillpost_ews::xml {

struct MessageState {
  quillpost_contracts::DateTime received_at;
  quillpost_contracts::model::Flags flags;
  std::vector<std::string> keywords;
};

// The content of an ItemShape element asking for a message's metadata, never its body or MIME.
std::string message_metadata_shape();

bool is_message_item_kind(std::string_view local_name);

// Errors: Protocol "EWS message has no valid received date".
std::expected<MessageState, ProviderError> read_message_state(const XmlElement& item);

// Errors: those of read_message_state and of the item's ItemId.
std::expected<quillpost_contracts::support::RemoteMessage, ProviderError> read_message_meta(
    quillpost_contracts::identity::LocalId account, const quillpost_contracts::identity::RemoteRef& folder,
    const XmlElement& item);

std::vector<quillpost_contracts::model::Address> read_address_list(const XmlElement& item,
                                                                   std::string_view child);

std::string_view trim_angle_brackets(std::string_view text);

// The ItemId of an item, or of the one item of a response message's Items, as a reference of `account`;
// an empty ChangeKey gives no revision. Errors: Protocol "Expected one EWS response item" (Items holding
// no item or several), Protocol "EWS response lacks ItemId", Protocol "Expected one EWS item reference"
// (no Id, or an empty one).
std::expected<quillpost_contracts::identity::RemoteRef, ProviderError> single_response_item(
    quillpost_contracts::identity::LocalId account, const XmlElement& element);

// The decoded MimeContent of an item fetched with its MIME. Errors: Protocol "EWS item has no MIME
// content", Protocol "Invalid EWS MIME encoding".
std::expected<std::string, ProviderError> read_item_mime(const XmlElement& item);

// The decoded MimeContent of a GetItem reply, which must hold exactly one. Errors: those of
// provider::check_operation_response for "GetItem", Protocol "EWS item has no unique MIME content",
// Protocol "EWS item has no MIME content", Protocol "Invalid EWS MIME encoding".
std::expected<std::string, ProviderError> read_mime_content(std::string_view reply);

// Errors: Protocol "EWS item id is empty".
std::expected<std::string, ProviderError> get_item_mime_request(std::string_view id);

}  // namespace quillpost_ews::xml
