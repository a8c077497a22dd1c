// Any bytes as an Exchange SOAP reply: read as the provider reads one (the envelope and its response codes,
// the streaming checks, a SyncFolderItems page), then every item of the reply mapped as its kind is (message
// metadata, state and MIME, contact to vCard, task to iCalendar), and the same bytes as the provider's
// checkpoints. A checkpoint that reads is written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillpost_ews/calendar_xml.hpp"
#include "quillpost_ews/contact_xml.hpp"
#include "quillpost_ews/messages.hpp"
#include "quillpost_ews/provider.hpp"
#include "quillpost_ews/xml.hpp"

namespace {

namespace xml = quillpost_ews::xml;

void read_items(const xml::XmlElement& element) {
  static const quillpost_contracts::identity::RemoteRef folder{
      quillpost_contracts::identity::LocalId::from_row(7), "inbox-id", std::nullopt};
  if (xml::is_message_item_kind(element.name)) {
    (void)xml::read_message_meta(folder.account_id, folder, element);
    (void)xml::read_item_mime(element);
  } else if (element.name == "Contact") {
    (void)xml::contact_to_vcard(element);
  } else if (element.name == "Task") {
    (void)xml::task_calendar_from_item(element);
  } else if (element.name.ends_with("ResponseMessage")) {
    (void)xml::check_response_code(element);
  }
  for (const auto& child : element.children) read_items(child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto checkpoint = quillpost_ews::provider::decode_checkpoint(text)) {
    auto again = quillpost_ews::provider::encode_checkpoint(*checkpoint);
    if (!again) std::abort();
    auto read = quillpost_ews::provider::decode_checkpoint(*again);
    if (!read || read->folder != checkpoint->folder || read->state != checkpoint->state) std::abort();
  }
  if (auto checkpoint = quillpost_ews::provider::decode_bounded_checkpoint(text)) {
    auto again = quillpost_ews::provider::encode_bounded_checkpoint(*checkpoint);
    if (!again) std::abort();
    auto read = quillpost_ews::provider::decode_bounded_checkpoint(*again);
    if (!read || read->folder != checkpoint->folder || read->days != checkpoint->days ||
        read->cutoff != checkpoint->cutoff || read->token != checkpoint->token)
      std::abort();
  }
  (void)quillpost_ews::provider::read_sync_changes(text);
  (void)xml::response_messages(text, "GetItemResponseMessage");
  (void)quillpost_ews::provider::check_operation_response(text, "GetItem");
  auto envelope = xml::parse_soap_response(text);
  if (!envelope) return 0;
  read_items(*envelope);
  return 0;
}
